/*
 * Answers one incoming connection from greeting to close, and makes the settings changes that
 * greetings ask for. gruss_beantworten takes the partner id from the peer's key, refuses strangers
 * and other versions, then branches on the purpose: a sync hands the stream to the session
 * function in Dienst, the other purposes are answered here. The shared settings are changed under
 * speicher_sperre, and saving and reporting follow once that lock is released. No lock_guard is
 * held across a co_await.
 */
#include "dienst/gruss.h"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "dienst/arbeiter.h"
#include "dienst/zustandszugriffe.h"
#include "pfad/namen.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/system/pfade.h"
#include "proto/rahmen.h"

namespace fennik::dienst {

using plattform::laufzeit::mit_frist;
using proto::Grund;
using proto::Nachricht;

namespace {

void entfernen(std::vector<std::string>& liste, std::string_view id) {
  std::erase_if(liste, [&](const std::string& x) { return x == id; });
}

// Waits until the peer closes, at most `frist`; the outcome is not looked at.
asio::awaitable<void> schliessen_abwarten(netz::Verbindung& verbindung, std::chrono::steady_clock::duration frist) {
  (void)co_await mit_frist(frist, verbindung.geschlossen());
}

}  // namespace

// Takes an optional so that the result of ordner_finden can go straight in: no such folder and a
// folder without this member both give nullopt, and the caller needs one test.
std::optional<OrdnerEinst> mitglied_pruefen(std::optional<OrdnerEinst> ordner, std::string_view partner_id) {
  if (!ordner || std::find(ordner->partner.begin(), ordner->partner.end(), partner_id) == ordner->partner.end())
    return std::nullopt;
  return ordner;
}

bool einladung_eintragen(Dienst& dienst, const std::string& ordner_id, std::string_view name, std::string_view von) {
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    auto& s = dienst.speicher;
    const bool bekannt =
        std::any_of(s.ordner.begin(), s.ordner.end(), [&](const OrdnerEinst& o) { return o.id == ordner_id; }) ||
        std::any_of(s.einladungen.begin(), s.einladungen.end(),
                    [&](const Einladung& e) { return e.ordner == ordner_id; });
    // Returning here skips the save and the report, and tells the caller to show no second hint.
    if (bekannt) return false;
    s.einladungen.push_back(Einladung{ordner_id, std::string(name), std::string(von)});
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
  return true;
}

void absage_eintragen(Dienst& dienst, std::string_view ordner_id, std::string_view partner_id) {
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    auto& s = dienst.speicher;
    for (auto& o : s.ordner) {
      if (o.id != ordner_id) continue;
      entfernen(o.partner, partner_id);
      entfernen(o.einladen, partner_id);
      break;
    }
    // Folder id and sender both have to match, so one partner's refusal leaves an invitation from
    // another in place.
    std::erase_if(s.einladungen, [&](const Einladung& e) { return e.ordner == ordner_id && e.von == partner_id; });
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
}

void einladung_erledigen(Dienst& dienst, std::string_view ordner_id, std::string_view partner_id) {
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    for (auto& o : dienst.speicher.ordner) {
      if (o.id != ordner_id) continue;
      // Only the open invitation goes; the partner stays in o.partner and so remains a member.
      entfernen(o.einladen, partner_id);
      break;
    }
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
}

namespace {

// Holds references to locals of gruss_beantworten, so its coroutines have to be awaited there,
// while those locals live.
struct Antwort {
  netz::Verbindung& verbindung;
  plattform::quic::Strom& strom;
  Dienst& dienst;

  // Tail A: the answer, send half left open, then the wait for the close.
  asio::awaitable<void> ohne_ende(Nachricht n) {
    auto geschrieben = co_await proto::nachricht_schreiben(strom.senden, n);
    if (!geschrieben) co_return;
    co_await schliessen_abwarten(verbindung, SCHLIESS_FRIST);
  }
  // Tail B: the answer, send half finished, the wait, a report.
  asio::awaitable<void> mit_ende(Nachricht n) {
    auto geschrieben = co_await proto::nachricht_schreiben(strom.senden, n);
    if (!geschrieben) co_return;
    (void)strom.senden.beenden();
    co_await schliessen_abwarten(verbindung, SCHLIESS_FRIST);
    dienst.melder->aenderung_melden();
  }
};

Nachricht abgelehnt(Grund g) { return Nachricht::Abgelehnt{g}; }

// The partner calls again for a folder whose session with it this side still
// answers: that session is dead on its side. It ends here as lost (and saves
// what it did). True when there was one.
bool alte_sitzung_abloesen(OrdnerArbeiter& arbeiter, std::string_view partner_id) {
  // The connection is taken out under the lock and closed after it, so that the session that ends
  // can take the same lock to clear its entry. A session with another partner is left alone and
  // gives false.
  std::optional<netz::Verbindung> alt;
  {
    std::lock_guard sperre(arbeiter.beantwortet_sperre);
    if (arbeiter.beantwortet && arbeiter.beantwortet->partner == partner_id) alt = arbeiter.beantwortet->verbindung;
  }
  if (!alt) return false;
  alt->schliessen(0, "ende");
  return true;
}

}  // namespace

asio::awaitable<void> gruss_beantworten(std::shared_ptr<Dienst> dienst_ref, plattform::quic::Eingehend eingehend) {
  auto& dienst = *dienst_ref;
  auto verbunden = co_await eingehend.annehmen();
  if (!verbunden) co_return;
  auto verbindung = std::move(*verbunden);
  // The id comes from the key of the connection and not from the greeting, so the name the peer
  // sends has no say in who it is.
  const auto partner_id = plattform::quic::schluessel_hex(verbindung.gegenstelle());

  auto strom_r = co_await mit_frist(STROM_FRIST, verbindung.strom_annehmen());
  if (!strom_r) co_return;
  auto strom = std::move(*strom_r);
  // Not known yet: a greeting holds a few names, and a stranger gets no more room than that.
  auto erste = co_await mit_frist(GRUSS_FRIST, proto::nachricht_lesen(strom.empfangen, proto::KURZ_MAX));
  if (!erste) co_return;
  auto* gruss = erste->als<Nachricht::Gruss>();
  if (!gruss) co_return;  // "unerwartet": no answer at all

  // The lambda ends the lock before the next co_await. The answer is built once, for the branches
  // below that accept.
  Nachricht willkommen = [&] {
    std::lock_guard sperre(dienst.speicher_sperre);
    return Nachricht(Nachricht::Willkommen{dienst.speicher.name});
  }();
  Antwort antwort{verbindung, strom, dienst};

  // Comes before the version check, so a stranger learns only that it is not paired, whatever
  // version it sent.
  if (!partner_pruefen(dienst, partner_id)) {
    co_await antwort.ohne_ende(abgelehnt(Grund::NichtGekoppelt));
    co_return;
  }
  if (gruss->version != proto::PROTOKOLLVERSION) {
    co_await antwort.ohne_ende(abgelehnt(Grund::Version));
    co_return;
  }
  // Only a partner with the right version gets this far, so refused greetings are not noted here.
  kontakt_vermerken(dienst, partner_id, gruss->name);

  auto& anliegen = gruss->anliegen;
  if (anliegen.als<proto::Anliegen::Gruss>()) {
    co_await antwort.mit_ende(willkommen);
    co_return;
  }

  if (auto* abgleich = anliegen.als<proto::Anliegen::Abgleich>()) {
    const auto& ordner_id = abgleich->ordner;
    // A folder that does not exist and one the partner is no member of get the same answer, so the
    // partner cannot tell them apart.
    if (!mitglied_pruefen(ordner_finden(dienst, ordner_id), partner_id)) {
      co_await antwort.mit_ende(abgelehnt(Grund::OrdnerUnbekannt));
      co_return;
    }
    auto arbeiter = arbeiter_finden(dienst, ordner_id);
    if (!arbeiter) {
      co_await antwort.mit_ende(abgelehnt(Grund::OrdnerUnbekannt));
      co_return;
    }
    if (pause_pruefen(dienst, ordner_id)) {
      co_await antwort.mit_ende(abgelehnt(Grund::Pausiert));
      co_return;
    }
    // The worker's last known state and the disk are both asked, as the folder may have vanished
    // since that state was set.
    const bool fehlt = [&] {
      std::lock_guard sperre(arbeiter->stand_sperre);
      return arbeiter->stand.fehlt;
    }();
    if (fehlt || !plattform::system::ist_ordner(arbeiter->pfad)) {
      co_await antwort.mit_ende(abgelehnt(Grund::Pausiert));
      co_return;
    }
    if (!dienst.abgleich.beantworten) {
      co_await antwort.mit_ende(abgelehnt(Grund::Pausiert));
      co_return;
    }
    // Tries without waiting. Say partner A's session hangs and A calls again: the old connection
    // is closed, and the wait for the permit lasts up to 5 seconds. If the session belongs to B, A
    // gets Beschaeftigt at once.
    auto erlaubnis = arbeiter->sitzungssperre.versuchen();
    if (!erlaubnis && alte_sitzung_abloesen(*arbeiter, partner_id)) {
      auto erworben = co_await mit_frist(ABLOESE_FRIST, arbeiter->sitzungssperre.erwerben());
      if (erworben) erlaubnis.emplace(std::move(*erworben));
    }
    if (!erlaubnis) {
      co_await antwort.ohne_ende(abgelehnt(Grund::Beschaeftigt));
      co_return;
    }
    einladung_erledigen(dienst, ordner_id, partner_id);
    auto geschrieben = co_await proto::nachricht_schreiben(strom.senden, willkommen);
    if (!geschrieben) co_return;
    {
      // Entered so that a later greeting from the same partner can find this connection and close
      // it.
      std::lock_guard sperre(arbeiter->beantwortet_sperre);
      arbeiter->beantwortet = OrdnerArbeiter::Beantwortet{partner_id, verbindung};
    }
    // The sync session takes over the stream; it waits for the close itself.
    co_await dienst.abgleich.beantworten(dienst_ref, arbeiter, verbindung, strom, partner_id);
    {
      // The permit is still held here, and a new session makes its entry only after getting it, so
      // this cannot clear the entry of a successor.
      std::lock_guard sperre(arbeiter->beantwortet_sperre);
      if (arbeiter->beantwortet && arbeiter->beantwortet->partner == partner_id) arbeiter->beantwortet.reset();
    }
    dienst.melder->aenderung_melden();
    co_return;
  }

  if (auto* einladung = anliegen.als<proto::Anliegen::Einladung>()) {
    // An invalid folder id enters nothing, yet the partner gets the same welcome. The name comes
    // from the other side and is cleaned before it is stored or shown.
    if (ordner_id_gueltig(einladung->ordner)) {
      const auto name = pfad::name_bereinigen(einladung->name);
      if (einladung_eintragen(dienst, einladung->ordner, name, partner_id))
        dienst.melder->hinweis_melden(Hinweis{Hinweis::Einladung{partnername_lesen(dienst, partner_id), name}});
    }
    co_await antwort.mit_ende(willkommen);
    co_return;
  }

  if (auto* absage = anliegen.als<proto::Anliegen::Absage>()) {
    absage_eintragen(dienst, absage->ordner, partner_id);
    co_await antwort.mit_ende(willkommen);
    co_return;
  }

  // Entkoppelt.
  const auto name = partnername_lesen(dienst, partner_id);
  // The name was read beforehand because the partner's entry is gone by the time of the hint. The
  // pairing is removed only after the answer is written; if that fails, the settings lists stay as
  // they are.
  auto geschrieben = co_await proto::nachricht_schreiben(strom.senden, willkommen);
  if (!geschrieben) co_return;
  co_await schliessen_abwarten(verbindung, SCHLIESS_FRIST);
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    auto& s = dienst.speicher;
    std::erase_if(s.partner, [&](const Partner& p) { return p.id == partner_id; });
    std::erase_if(s.einladungen, [&](const Einladung& e) { return e.von == partner_id; });
    for (auto& o : s.ordner) {
      entfernen(o.partner, partner_id);
      entfernen(o.einladen, partner_id);
    }
  }
  einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
  dienst.melder->hinweis_melden(Hinweis{Hinweis::Entkoppelt{name}});
}

}  // namespace fennik::dienst

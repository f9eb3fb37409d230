/*
 * Drives the sync of one shared folder with its partners. A loop waits for a cancellation, a
 * wake-up or a timer and then runs one pass: a rescan, then the partners one after another. Each
 * attempt dials, greets, runs the session and returns an outcome that decides whether the same
 * partner is tried again. The permit from `sitzungssperre` is taken separately for the rescan and
 * for each attempt, so it is free during the pauses between them. The answering side enters the
 * same session function from a stream that is already open.
 */
#include "ordner/betreuen.h"

#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dienst/ansprechen.h"
#include "dienst/gruss.h"
#include "dienst/zustandszugriffe.h"
#include "ordner/auffrischen.h"
#include "ordner/sitzung.h"
#include "pfad/namen.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/schlafen.h"
#include "proto/rahmen.h"

namespace fennik::ordner {

namespace {

using dienst::Dienst;
using dienst::OrdnerArbeiter;

using proto::Nachricht;
using plattform::laufzeit::schlafen;

// Unerreichbar: the dial failed; Verloren: the session lost its connection.
enum class Ausgang : std::uint8_t { Erledigt, Beschaeftigt, Unerreichbar, Verloren };

// After a lost session: the partner is looked up anew and dialled again after
// 1, 2, then 3 s, at once when the network comes back, this many times.
constexpr int WIEDERHOLUNGEN_MAX = 20;

// An open connection has no close reason and gives false, and so does a close for a reason other
// than transport or timeout, so a deliberate close by the partner does not start the redial loop.
bool verloren(const netz::Verbindung& verbindung) {
  const auto grund = verbindung.schliessgrund();
  return grund && (grund->art == plattform::quic::SchliessGrund::Art::Transport ||
                   grund->art == plattform::quic::SchliessGrund::Art::Zeitablauf);
}

// A plain function: a coroutine may resume on another thread, and its
// thread_local would then be another thread's.
std::chrono::milliseconds zufallspause() {
  thread_local std::mt19937 zufall{std::random_device{}()};
  std::uniform_int_distribution<int> ms(500, 2999);
  return std::chrono::milliseconds(ms(zufall));
}

// The device-name look-up a sync session gets: author id → name.
Geraetename geraetenamen_fuer(std::shared_ptr<Dienst> dienst) {
  // The returned function owns a reference to the service, which therefore lives at least as long
  // as the function does.
  return [dienst = std::move(dienst)](std::string_view id) { return dienst::geraetename_lesen(*dienst, id); };
}

// One attempt at one member, with the permit held throughout.
asio::awaitable<Ausgang> versuchen(std::shared_ptr<Dienst> dienst, std::shared_ptr<OrdnerArbeiter> arbeiter,
                                   std::string partner_id, int versuch, Anrufhaken anrufhaken) {
  // Taken without waiting: if a rescan or another session holds the permit, the attempt ends as
  // Erledigt and is not repeated in this round. The permit sits in the coroutine frame and is
  // given back on each co_return.
  auto erlaubnis = arbeiter->sitzungssperre.versuchen();
  if (!erlaubnis) co_return Ausgang::Erledigt;
  if (anrufhaken) co_await anrufhaken(versuch, false);
  // No connection or no answer: the partner is not reachable now.
  const auto versucht = dienst->uhr();
  // Records the failed contact and yields Erledigt, which ends this partner's turn. The branches
  // that need another outcome call it for the record and ignore its value.
  const auto gescheitert = [&] {
    dienst::kontakt_fehlgeschlagen(*dienst, partner_id, versucht);
    return Ausgang::Erledigt;
  };
  auto verbindung = co_await dienst::partner_verbinden(dienst, partner_id);
  if (!verbindung) {
    gescheitert();
    co_return Ausgang::Unerreichbar;
  }
  auto strom = co_await verbindung->strom_oeffnen();
  if (!strom) co_return gescheitert();
  Nachricht::Gruss gruss;
  {
    // The lock covers the copy of the name and is released before the next co_await, after which
    // the coroutine could be on another thread.
    std::lock_guard sperre(dienst->speicher_sperre);
    gruss.name = dienst->speicher.name;
  }
  gruss.anliegen = proto::Anliegen::Abgleich{arbeiter->id};
  const Nachricht nachricht = std::move(gruss);
  if (!co_await proto::nachricht_schreiben(strom->senden, nachricht)) co_return gescheitert();
  auto antwort = co_await plattform::laufzeit::mit_frist(SYNC_ANTWORT_FRIST, proto::nachricht_lesen(strom->empfangen));
  if (!antwort) {
    // Silence on a connection that still stands ends the attempt without a failed contact; a lost
    // connection is recorded and leads to a redial.
    if (!verloren(*verbindung)) co_return Ausgang::Erledigt;
    gescheitert();
    co_return Ausgang::Verloren;
  }

  if (const auto* w = antwort->als<Nachricht::Willkommen>()) {
    dienst::kontakt_vermerken(*dienst, partner_id, w->name);
    Sitzungspartner partner{partner_id, pfad::name_bereinigen(w->name)};
    dienst::einladung_erledigen(*dienst, arbeiter->id, partner_id);
    if (anrufhaken) co_await anrufhaken(versuch, true);
    const auto geraetename = geraetenamen_fuer(dienst);
    auto ergebnis = co_await ordner_abgleichen(arbeiter, *verbindung, strom->senden, strom->empfangen,
                                               std::move(partner), geraetename, true);
    // Conflicts are reported even from a session that was not clean, as long as it gave a result.
    if (ergebnis) dienst::konflikte_melden(*dienst, *arbeiter, ergebnis->konflikte);
    // Both conditions are needed: a clean session whose connection drops afterwards is finished,
    // and an error on a standing connection is not cured by dialling again.
    if ((!ergebnis || !ergebnis->sauber) && verloren(*verbindung)) {
      dienst::kontakt_fehlgeschlagen(*dienst, partner_id, dienst->uhr());
      co_return Ausgang::Verloren;
    }
    co_return Ausgang::Erledigt;
  }
  if (const auto* a = antwort->als<Nachricht::Abgelehnt>()) {
    // A refusal still proves the partner reachable, so it counts as a contact, though without a
    // name.
    dienst::kontakt_vermerken(*dienst, partner_id, std::nullopt);
    {
      std::lock_guard sperre(arbeiter->stand_sperre);
      arbeiter->stand.partner[partner_id].problem = a->grund;
    }
    if (anrufhaken) co_await anrufhaken(versuch, true);
    verbindung->schliessen(0, "ende");
    co_return a->grund == proto::Grund::Beschaeftigt ? Ausgang::Beschaeftigt : Ausgang::Erledigt;
  }
  co_return Ausgang::Erledigt;
}

asio::awaitable<void> runde(std::shared_ptr<Dienst> dienst, std::shared_ptr<OrdnerArbeiter> arbeiter, bool geweckt,
                            Anrufhaken anrufhaken) {
  using namespace asio::experimental::awaitable_operators;
  if (dienst::pause_pruefen(*dienst, arbeiter->id)) co_return;
  if (anrufhaken) co_await anrufhaken(RUNDE_BEGINNT, false);
  std::optional<bool> geaendert;
  {
    // The permit must be gone before the partner loop, because `versuchen` takes it itself and
    // would otherwise end at once for each partner.
    auto erlaubnis = arbeiter->sitzungssperre.versuchen();
    if (!erlaubnis) co_return;
    geaendert = co_await manifest_auffrischen(arbeiter);
    // The test is whether the rescan gave a result, not whether that result is true. After a
    // failed rescan the shared flag stays set for a later round; otherwise it is cleared and
    // merged into this round's answer.
    if (geaendert && arbeiter->geaendert.exchange(false)) *geaendert = true;
  }
  dienst->melder->aenderung_melden();
  // A failed rescan ends the round, and so does a wake-up that found nothing changed. A tick
  // without changes goes on, which gives partners missed earlier another chance.
  if (!geaendert || (!*geaendert && geweckt)) co_return;

  auto einst = dienst::ordner_finden(*dienst, arbeiter->id);
  if (!einst) co_return;
  if (*geaendert) {
    // Until a clean sync with each, the folder is not up to date with it.
    std::lock_guard sperre(arbeiter->stand_sperre);
    for (const auto& partner_id : einst->partner) arbeiter->stand.partner[partner_id].ausstehend = true;
  }
  for (const auto& partner_id : einst->partner) {
    if (arbeiter->abschaltung.abgebrochen() || dienst::pause_pruefen(*dienst, arbeiter->id)) co_return;
    auto ausgang = co_await versuchen(dienst, arbeiter, partner_id, 0, anrufhaken);
    // One retry only: a second Beschaeftigt does not enter the loop below, whose first pass
    // requires Verloren.
    if (ausgang == Ausgang::Beschaeftigt) {
      co_await schlafen(zufallspause());
      ausgang = co_await versuchen(dienst, arbeiter, partner_id, 1, anrufhaken);
    }
    // A session that lost its connection goes on where it was as soon as
    // the partner can be reached again.
    auto pause = std::chrono::milliseconds(1000);
    // Entered only after a lost session, but once inside, Unerreichbar and Beschaeftigt keep it
    // going too; Erledigt ends it. The attempts are numbered 2 to 21.
    for (int n = 0; n < WIEDERHOLUNGEN_MAX && (ausgang == Ausgang::Verloren || (n > 0 && ausgang != Ausgang::Erledigt));
         ++n) {
      dienst->melder->aenderung_melden();
      // Whichever finishes first cancels the other, so a returning network cuts the pause short.
      co_await (schlafen(pause) || dienst->endpunkt.netz_zurueck());
      pause = std::min(pause + std::chrono::milliseconds(1000), std::chrono::milliseconds(3000));
      // Checked again because the folder may have been stopped or paused during the wait.
      if (arbeiter->abschaltung.abgebrochen() || dienst::pause_pruefen(*dienst, arbeiter->id)) co_return;
      ausgang = co_await versuchen(dienst, arbeiter, partner_id, 2 + n, anrufhaken);
    }
    dienst->melder->aenderung_melden();
  }
}

}  // namespace


// `strom` is a reference, so the caller must keep the stream alive until this coroutine ends. A
// lost connection is not retried here; redialling belongs to the dialling side.
asio::awaitable<void> abgleich_beantworten(std::shared_ptr<Dienst> dienst, std::shared_ptr<OrdnerArbeiter> arbeiter,
                                           netz::Verbindung verbindung, plattform::quic::Strom& strom,
                                           std::string partner_id) {
  Sitzungspartner partner{partner_id, dienst::partnername_lesen(*dienst, partner_id)};
  const auto geraetename = geraetenamen_fuer(dienst);
  auto ergebnis = co_await ordner_abgleichen(arbeiter, std::move(verbindung), strom.senden, strom.empfangen,
                                             std::move(partner), geraetename, false);
  if (ergebnis) dienst::konflikte_melden(*dienst, *arbeiter, ergebnis->konflikte);
}

namespace {

// One pass after an event: the pause after a wake-up, then the round.
// False when the task is to end (the service is gone or stopping).
asio::awaitable<bool> durchgang(std::weak_ptr<Dienst> schwach, std::shared_ptr<OrdnerArbeiter> arbeiter, bool geweckt,
                                Anrufhaken anrufhaken) {
  // The pause comes before the lock, so a sleeping task does not keep the service alive.
  if (geweckt) co_await schlafen(WECK_PAUSE);
  auto dienst = schwach.lock();
  if (!dienst || dienst->abschaltung.abgebrochen()) co_return false;
  co_await runde(std::move(dienst), std::move(arbeiter), geweckt, anrufhaken);
  co_return true;
}

asio::awaitable<void> betreuen(std::weak_ptr<Dienst> schwach, std::shared_ptr<OrdnerArbeiter> arbeiter,
                               Anrufhaken anrufhaken) {
  using namespace asio::experimental::awaitable_operators;
  plattform::laufzeit::Abbruch dienst_halt;
  // Copying the cancellation handle lets the loop wait on it while holding the service only
  // weakly.
  if (auto dienst = schwach.lock()) dienst_halt = dienst->abschaltung;
  asio::steady_timer takt(co_await asio::this_coro::executor);
  // Already due, so the first pass starts at once and counts as a tick: it syncs even when the
  // rescan finds nothing new.
  takt.expires_after(std::chrono::seconds(0));
  for (;;) {
    auto ereignis = co_await (arbeiter->abschaltung.warten() || dienst_halt.warten() || arbeiter->wecker.warten() ||
                              takt.async_wait(asio::use_awaitable));
    // The index follows the order of the operands: 0 and 1 are the cancellations, 2 the wake-up, 3
    // the timer.
    if (ereignis.index() <= 1) co_return;
    const bool geweckt = ereignis.index() == 2;
    // Only a tick sets a new deadline, so frequent wake-ups cannot push the regular sync back. The
    // interval counts from the start of the pass; after a pass of 70 s the next tick is due
    // immediately.
    if (!geweckt) takt.expires_after(ORDNER_TAKT);
    // Either cancellation cuts the pass short, a dial or a session with it:
    // quitting does not wait for a partner.
    auto ende = co_await (arbeiter->abschaltung.warten() || dienst_halt.warten() ||
                          durchgang(schwach, arbeiter, geweckt, anrufhaken));
    if (ende.index() <= 1 || !std::get<2>(ende)) co_return;
  }
}

}  // namespace

dienst::Abgleichhaken abgleichhaken(Anrufhaken anrufhaken) {
  dienst::Abgleichhaken haken;
  // The hook is copied into the coroutine's own parameter, so the running task does not depend on
  // this lambda.
  haken.betreuen = [anrufhaken](std::weak_ptr<Dienst> d, std::shared_ptr<OrdnerArbeiter> a) {
    return betreuen(std::move(d), std::move(a), anrufhaken);
  };
  haken.beantworten = abgleich_beantworten;
  return haken;
}

asio::awaitable<void> ordner_betreuen(std::weak_ptr<Dienst> schwach, std::shared_ptr<OrdnerArbeiter> arbeiter) {
  return betreuen(std::move(schwach), std::move(arbeiter), {});
}

}  // namespace fennik::ordner

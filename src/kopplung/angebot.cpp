/*
 * Runs the computer that shows the code. kopplung_anbieten replaces the pending offer, binds an
 * endpoint keyed by the code, starts kopplung_erwarten on its own strand and returns the code text
 * without waiting for a dialer. That task takes one connection at a time through
 * verbindung_behandeln, whose Ausgang decides whether to go on waiting, count a wrong code or end.
 * A cancel token kept in the VersuchPlatz slot races against the wait for a dialer, its handshake
 * and its handling.
 */
#include "kopplung/angebot.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "code/codeschluessel.h"
#include "kopplung/abschluss.h"
#include "dienst/zustandszugriffe.h"
#include "kopplung/bestaetigung.h"
#include "pfad/namen.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/schlafen.h"
#include "proto/rahmen.h"

namespace fennik::kopplung {

using namespace asio::experimental::awaitable_operators;
using plattform::laufzeit::Abbruch;
using plattform::laufzeit::mit_frist;
using plattform::quic::Schluessel;
using proto::Grund;
using proto::Nachricht;

namespace {

// How the handling of one incoming connection ended.
struct Ausgang {
  enum class Art : std::uint8_t { Weiter, FalscherCode, Ende, Gekoppelt };
  // Weiter is the default, so the early exits that return an empty Ausgang leave the offer open
  // and the wrong-code count as it was.
  Art art = Art::Weiter;
  EndeGrund grund = EndeGrund::Sonst;  // Ende
  std::string name;                    // Gekoppelt: the dialer's cleaned name
};

// One refusal frame, then time for the dialer to read it.
asio::awaitable<void> ablehnen(plattform::quic::SendeHaelfte& senden, Grund grund, Dauer pause) {
  const Nachricht abgelehnt = Nachricht::Abgelehnt{grund};
  (void)co_await proto::nachricht_schreiben(senden, abgelehnt);
  co_await plattform::laufzeit::schlafen(pause);
}

asio::awaitable<Ausgang> verbindung_behandeln(netz::Verbindung verbindung, std::shared_ptr<KoppelMelder> melder,
                                              std::shared_ptr<AntwortPlatz> antwort_sender, std::string pruefung,
                                              std::string eigener_name, Schluessel eigene_id, KoppelFristen fristen) {
  auto strom = co_await mit_frist(fristen.strom, verbindung.strom_annehmen());
  if (!strom) co_return Ausgang{};
  // Whoever dials the code endpoint is a stranger until its hallo passed.
  auto gelesen = co_await mit_frist(fristen.hallo, proto::nachricht_lesen(strom->empfangen, proto::KURZ_MAX));
  if (!gelesen) co_return Ausgang{};
  const auto* hallo = gelesen->als<Nachricht::Hallo>();
  if (!hallo) co_return Ausgang{};

  // Checked before the digits, so a dialer of another protocol version is told so and uses up none
  // of the wrong-code tries.
  if (hallo->version != proto::PROTOKOLLVERSION) {
    co_await ablehnen(strom->senden, Grund::Version, fristen.ablehnung_pause);
    co_return Ausgang{};
  }
  if (!code::pruefung_passt(pruefung, hallo->pruefung)) {
    co_await ablehnen(strom->senden, Grund::FalscherCode, fristen.ablehnung_pause);
    co_return Ausgang{Ausgang::Art::FalscherCode, EndeGrund::Sonst, {}};
  }
  if (hallo->art == proto::HalloArt::Senden) {
    co_await ablehnen(strom->senden, Grund::FalscheArt, fristen.ablehnung_pause);
    co_return Ausgang{};
  }

  std::string name = pfad::name_bereinigen(hallo->name);
  // Only now, with the digits matched, does the dialer learn this computer's name and lasting id;
  // the refusals above carry nothing but a Grund.
  const Nachricht angebot = Nachricht::KoppelAngebot{eigener_name, plattform::quic::schluessel_hex(eigene_id)};
  auto geschrieben = co_await proto::nachricht_schreiben(strom->senden, angebot);
  if (!geschrieben) co_return Ausgang{};

  if (verbindung.gegenstelle() == eigene_id) {
    // This computer typed its own code.  The dialer sees its own id in the
    // offer and gives up; nobody is asked, and the offer waits on.
    (void)strom->senden.beenden();
    co_await plattform::laufzeit::schlafen(fristen.ablehnung_pause);
    co_return Ausgang{};
  }

  auto bestaetigt =
      co_await kopplung_bestaetigen(melder, antwort_sender, name, strom->senden, strom->empfangen, fristen);
  // Ended, not reset: the own answer may still be on its way to the dialer.
  (void)strom->senden.beenden();
  // Once the question was put, the offer is over whatever the outcome: a no or a lost stream
  // becomes Ende, not Weiter, so one offer never asks the user twice.
  if (bestaetigt) co_return Ausgang{Ausgang::Art::Ende, *bestaetigt, {}};
  co_return Ausgang{Ausgang::Art::Gekoppelt, EndeGrund::Sonst, std::move(name)};
}

}  // namespace

asio::awaitable<Ergebnis<std::string>> kopplung_anbieten(std::shared_ptr<KoppelMelder> melder,
                                                         std::shared_ptr<AntwortPlatz> antwort_sender,
                                                         std::shared_ptr<dienst::Dienst> dienst,
                                                         std::shared_ptr<VersuchPlatz> versuch,
                                                         KoppelFristen fristen) {
  versuch_abbrechen(*versuch);

  const auto code = code::code_erzeugen();
  // The key depends on kennung alone, so the dialer can derive the same endpoint id from the typed
  // code; pruefung is left for the check of the hallo.
  const netz::Geheimschluessel schluessel(code::codeschluessel_ableiten(code.kennung).saat());
  const std::vector<std::string_view> protokolle{netz::ALPN_CODE};
  auto endpunkt = co_await netz::endpunkt_binden(schluessel, protokolle);
  if (!endpunkt) co_return std::move(endpunkt).fehler();
  (void)co_await mit_frist(fristen.online, endpunkt->online());

  Abbruch abbruch;
  std::optional<Abbruch> verdraengt;
  {
    // The awaits above let a second call fill the slot after the cancel at the top, hence the
    // swap. The displaced token is cancelled after this block, with the lock released.
    std::lock_guard sperre(versuch->sperre);
    verdraengt.swap(versuch->versuch);
    versuch->versuch = abbruch;
  }
  // Another offer made at the same time would otherwise wait unreachable
  // for its whole validity.
  if (verdraengt) verdraengt->abbrechen();

  // Copied out first: the arguments below are evaluated in no fixed order, and one of them moves
  // dienst away.
  const auto ausfuehrer = dienst->ausfuehrer;
  plattform::laufzeit::aufgabe_starten(asio::make_strand(ausfuehrer),
                                       kopplung_erwarten(std::move(melder), std::move(antwort_sender), code,
                                                         std::move(dienst), std::move(*endpunkt), abbruch, fristen),
                                       "kopplung_erwarten");
  co_return code::code_anzeigen(code);
}

asio::awaitable<void> kopplung_erwarten(std::shared_ptr<KoppelMelder> melder,
                                        std::shared_ptr<AntwortPlatz> antwort_sender, code::Verbindungscode code,
                                        std::shared_ptr<dienst::Dienst> dienst, netz::Endpunkt endpunkt,
                                        Abbruch abbruch, KoppelFristen fristen) {
  const std::string eigener_name = dienst::einstellungen_lesen(*dienst).name;
  // The id of the service's endpoint, not of the code endpoint, which closes with the offer: the
  // dialer stores this one for its partner.
  const Schluessel eigene_id = dienst->endpunkt.id();
  // Fixed once for the whole offer, so failed dialers do not extend it: with a validity of ten
  // minutes, a connection dropped at minute four leaves six. A confirmation already under way is
  // not cut short by it.
  const auto frist_ende = std::chrono::steady_clock::now() + fristen.gueltigkeit;
  std::uint32_t falsche_codes = 0;

  std::optional<KoppelErgebnis> ergebnis;
  while (!ergebnis) {
    const auto rest = frist_ende - std::chrono::steady_clock::now();
    if (rest <= Dauer::zero()) {
      ergebnis.emplace(EndeGrund::Abgelaufen);
      break;
    }
    auto annahme = mit_frist(rest, endpunkt.annehmen());
    auto ereignis = co_await (abbruch.warten() || std::move(annahme));
    if (ereignis.index() == 0) {
      ergebnis.emplace(EndeGrund::AbgebrochenHier);
      break;
    }
    auto angenommen = std::get<1>(std::move(ereignis));
    // The deadline passed, or the endpoint accepts nothing any more.
    if (!angenommen || !*angenommen) {
      ergebnis.emplace(EndeGrund::Abgelaufen);
      break;
    }

    auto handschlag = (**angenommen).annehmen();
    auto verbunden = co_await (abbruch.warten() || std::move(handschlag));
    if (verbunden.index() == 0) {
      ergebnis.emplace(EndeGrund::AbgebrochenHier);
      break;
    }
    auto verbindung = std::get<1>(std::move(verbunden));
    if (!verbindung) continue;

    // The handler gets its own copy of the connection, because the loop must still close it after
    // a cancel or a success and read the peer's key from it.
    auto behandlung =
        verbindung_behandeln(*verbindung, melder, antwort_sender, code.pruefung, eigener_name, eigene_id, fristen);
    auto behandelt = co_await (abbruch.warten() || std::move(behandlung));
    if (behandelt.index() == 0) {
      verbindung->schliessen(2, "abbruch");
      ergebnis.emplace(EndeGrund::AbgebrochenHier);
      break;
    }
    auto ausgang = std::get<1>(std::move(behandelt));
    switch (ausgang.art) {
      case Ausgang::Art::Weiter:
        break;
      case Ausgang::Art::FalscherCode:
        // Counts over all connections of this offer: the first and second wrong code make 1 and 2
        // and the loop goes on, the third makes 3 and ends it.
        if (++falsche_codes > 2) ergebnis.emplace(EndeGrund::ZuVieleVersuche);
        break;
      case Ausgang::Art::Ende:
        ergebnis.emplace(ausgang.grund);
        break;
      case Ausgang::Art::Gekoppelt: {
        // Both users agreed, so a cancel is no longer watched here. The pause lets the last answer
        // reach the dialer, since closing at once could discard data still in flight.
        co_await plattform::laufzeit::schlafen(fristen.ende_pause);
        verbindung->schliessen(0, "ende");
        // The dialer connects from its service endpoint: the key it proved is its identity.
        Gekoppelt peer{std::move(ausgang.name), verbindung->gegenstelle()};
        ergebnis.emplace(std::move(peer));
        break;
      }
    }
  }

  // The loop is left only with ergebnis filled, so the dereference holds. Reporting first spares
  // the shell the wait for the endpoint to close.
  kopplung_abschliessen(*melder, *dienst, std::move(*ergebnis));
  co_await endpunkt.schliessen();
}

}  // namespace fennik::kopplung

/*
 * Runs both sides of the greeting as coroutines over one control stream. The offering side reads a
 * hallo, checks it and either hands caller and stream on or refuses on that same stream; the
 * dialling side connects, greets and sorts the answer into a refusal or a usable call. Nothing is
 * shared between calls: connection and stream pass from step to step by reference or by move.
 */
#include "code/handschlag.h"

#include <utility>
#include <vector>

#include "code/verbindungscode.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/schlafen.h"
#include "proto/rahmen.h"

namespace fennik::code {

using plattform::laufzeit::mit_frist;
using proto::Grund;
using proto::Nachricht;

asio::awaitable<std::optional<Anrufer>> hallo_lesen(netz::Verbindung& verbindung, AnnahmeFristen fristen) {
  // The two limits run one after the other, not together: with ANNAHME_FRISTEN a slow caller can
  // hold this coroutine for about 15 + 15 = 30 seconds.
  auto annehmen = mit_frist(fristen.strom, verbindung.strom_annehmen());
  auto steuer = co_await std::move(annehmen);
  if (!steuer) co_return std::nullopt;
  auto lesen = mit_frist(fristen.hallo, proto::nachricht_lesen(steuer->empfangen, proto::KURZ_MAX));
  auto gelesen = co_await std::move(lesen);
  if (!gelesen) co_return std::nullopt;
  auto* hallo = gelesen->als<Nachricht::Hallo>();
  if (!hallo) co_return std::nullopt;
  co_return Anrufer{std::move(*steuer), std::move(*hallo)};
}

asio::awaitable<Begruessung> hallo_pruefen(netz::Verbindung& verbindung, std::string pruefung, proto::HalloArt art,
                                           AnnahmeFristen fristen) {
  auto gelesen = co_await hallo_lesen(verbindung, fristen);
  if (!gelesen) co_return Begruessung{};
  const auto& hallo = gelesen->hallo;
  // Refers into `gelesen`, which stays in the coroutine frame across the waits below and is moved
  // from only after the last refusal.
  auto& senden = gelesen->steuer.senden;
  // The order decides what is counted: a hallo with both a wrong version and wrong digits is
  // answered with Version and returns Weiter, so it costs the offer no attempt.
  if (hallo.version != proto::PROTOKOLLVERSION) {
    co_await ablehnung_senden(senden, Grund::Version, fristen.ablehnung_pause);
    co_return Begruessung{};
  }
  // Checked before the kind, so a caller with wrong digits is not told whether the kind would have
  // matched.
  if (!pruefung_passt(pruefung, hallo.pruefung)) {
    co_await ablehnung_senden(senden, Grund::FalscherCode, fristen.ablehnung_pause);
    co_return Begruessung{Begruessung::Art::FalscherCode, std::nullopt};
  }
  if (hallo.art != art) {
    co_await ablehnung_senden(senden, Grund::FalscheArt, fristen.ablehnung_pause);
    co_return Begruessung{};
  }
  co_return Begruessung{Begruessung::Art::Bestanden, std::move(gelesen)};
}

asio::awaitable<void> ablehnung_senden(plattform::quic::SendeHaelfte& senden, Grund grund, Dauer pause) {
  // The results of writing and finishing are dropped, because a caller that has gone needs no
  // refusal; the pause runs either way.
  const Nachricht ablehnung = Nachricht::Abgelehnt{grund};
  (void)co_await proto::nachricht_schreiben(senden, ablehnung);
  (void)senden.beenden();
  co_await plattform::laufzeit::schlafen(pause);
}

asio::awaitable<std::variant<Anruf, EndeGrund>> code_waehlen(netz::Endpunkt endpunkt, netz::Schluessel ziel,
                                                             Nachricht::Hallo hallo, std::size_t hoechstens,
                                                             WaehlFristen fristen) {
  std::vector<asio::ip::udp::endpoint> keine_hinweise;
  auto waehlen = mit_frist(fristen.waehlen, endpunkt.verbinden(ziel, std::move(keine_hinweise), netz::ALPN_CODE));
  auto verbindung = co_await std::move(waehlen);
  if (!verbindung) co_return EndeGrund::NichtGefunden;

  auto strom = co_await verbindung->strom_oeffnen();
  if (!strom) co_return EndeGrund::Verbindung;
  const Nachricht gruss = std::move(hallo);
  auto geschrieben = co_await proto::nachricht_schreiben(strom->senden, gruss);
  if (!geschrieben) co_return EndeGrund::Verbindung;

  auto lesen = mit_frist(fristen.antwort, proto::nachricht_lesen(strom->empfangen, hoechstens));
  auto antwort = co_await std::move(lesen);
  if (!antwort) co_return EndeGrund::Verbindung;
  // Only a refusal is singled out. Any other message counts as an answer, so whoever called must
  // still check that it is of the type expected.
  if (const auto* abgelehnt = antwort->als<Nachricht::Abgelehnt>()) co_return grund_uebersetzen(abgelehnt->grund);
  // The connection travels with its stream, so that it is not released when this coroutine ends.
  co_return Anruf{std::move(*verbindung), std::move(*strom), std::move(*antwort)};
}

}  // namespace fennik::code

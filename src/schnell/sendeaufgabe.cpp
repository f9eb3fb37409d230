#include "schnell/sendeaufgabe.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pfad/namen.h"
#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/schlafen.h"
#include "plattform/laufzeit/wecker.h"
#include "proto/rahmen.h"
#include "schnell/dateiinfos.h"
#include "schnell/dateiserver.h"
#include "schnell/fortschritt.h"

namespace fennik::schnell {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Dauer = std::chrono::steady_clock::duration;
using Zeitpunkt = std::chrono::steady_clock::time_point;
using plattform::laufzeit::schlafen;
using plattform::laufzeit::mit_frist;
using proto::Grund;
using proto::Nachricht;

constexpr auto STROM_FRIST = 15s;
constexpr auto HALLO_FRIST = 15s;
constexpr auto ANNAHME_FRIST = 900s;
constexpr auto TAKT = 300ms;
constexpr auto SCHLUSS_PAUSE = 200ms;
constexpr auto ABLEHNUNG_PAUSE = 300ms;
constexpr auto ABBRUCH_NACHLAUF = 1200ms;
constexpr std::uint32_t FEHLVERSUCHE_MAX = 2;
constexpr std::uint64_t ABBRUCH_CODE = 2;
// The receiver asks for one file at a time; a few more in flight cover a
// stream it has let go of that we have not seen end yet.
constexpr std::size_t DATEISERVER_MAX = 4;
constexpr auto SERVER_NACHLAUF = 5s;

struct Empfaenger {
  netz::Schluessel id;
  std::string name;
};

// The outcome of handling one connection.
struct Ausgang {
  enum class Art : std::uint8_t { FalscherCode, Weiter, Abgelehnt, Fertig, Unterbrochen, AbgebrochenDort };
  Art art = Art::Weiter;
  std::string name;
  // The receiver called again while its old connection was being served:
  // the new one takes over at once.
  std::optional<netz::Verbindung> abloesung = std::nullopt;
};

// What the outer loop keeps for the whole send.
struct Lage {
  std::shared_ptr<SendeSitzung> sitzung;
  std::shared_ptr<const SendeAngebot> angebot;
  SendeMelder melder;
  std::optional<Empfaenger> empfaenger;
  std::shared_ptr<BytesJeDatei> bytes_je_datei;
};

// The file servers of one connection: at most DATEISERVER_MAX at a time, so
// a receiver that opens streams and never reads holds a bounded amount of the
// send; they end with their connection.
struct Dateiserver {
  std::mutex sperre;
  std::size_t laufend = 0;  // under sperre
  plattform::laufzeit::Wecker weniger;

  std::size_t zahl() {
    std::lock_guard l(sperre);
    return laufend;
  }
  void dazu() {
    std::lock_guard l(sperre);
    ++laufend;
  }
  void weg() {
    {
      std::lock_guard l(sperre);
      --laufend;
    }
    weniger.wecken();
  }
};

asio::awaitable<void> warten_bis(Zeitpunkt zeit) {
  asio::steady_timer uhr(co_await asio::this_coro::executor, zeit);
  co_await uhr.async_wait(asio::use_awaitable);
}

void melden(const SendeMelder& melder, SendeEreignis ereignis) {
  if (melder) melder(std::move(ereignis));
}

SendeEreignis ende(EndeGrund grund, std::optional<std::string> name) {
  return SendeEreignis{SendeEreignis::Ende{grund, std::move(name)}};
}

std::optional<std::string> empfaengername(const Lage& lage) {
  if (!lage.empfaenger) return std::nullopt;
  return lage.empfaenger->name;
}

void leitung_setzen(SendeSitzung& sitzung, netz::Verbindung verbindung) {
  std::lock_guard sperre(sitzung.leitung_sperre);
  sitzung.leitung = std::move(verbindung);
}

Zaehlstand gesendet(const Lage& lage) {
  std::vector<std::uint64_t> kopie;
  {
    std::lock_guard sperre(lage.bytes_je_datei->sperre);
    kopie = lage.bytes_je_datei->bytes;
  }
  return gesendet_zaehlen(lage.angebot->dateien, kopie);
}

// While a receiver is served, anyone else who calls hears that the code is
// taken.
asio::awaitable<void> fremden_abweisen(netz::Verbindung verbindung) {
  auto steuer = co_await mit_frist(STROM_FRIST, verbindung.strom_annehmen());
  if (!steuer) co_return;
  auto gelesen = co_await mit_frist(HALLO_FRIST, proto::nachricht_lesen(steuer->empfangen));
  if (!gelesen) co_return;
  co_await ablehnung_senden(steuer->senden, Grund::SchonVergeben);
}

// The next connection of the served receiver: a receiver that calls again
// knows its old connection is dead before this side may notice.
asio::awaitable<std::optional<netz::Verbindung>> abloesung_abwarten(Lage& lage, netz::Verbindung& alt) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto eingang = co_await lage.sitzung->endpunkt.annehmen();
    if (!eingang) {
      // The endpoint is closed: the serving ends by itself.
      co_await alt.geschlossen();
      co_return std::nullopt;
    }
    auto neu = co_await eingang->annehmen();
    if (!neu) continue;
    if (lage.empfaenger && neu->gegenstelle() == lage.empfaenger->id) co_return std::move(*neu);
    plattform::laufzeit::aufgabe_starten(ex, fremden_abweisen(std::move(*neu)), "fremden_abweisen");
  }
}

// Serving one accepted receiver until fertig, a lost connection or an abort.
asio::awaitable<Ausgang> bedienen(Lage& lage, netz::Verbindung& verbindung, plattform::quic::Strom& steuer,
                                  const std::string& name) {
  const auto& angebot = lage.angebot;
  auto aktuelle_datei = std::make_shared<AktuelleDatei>();
  auto vorrat = std::make_shared<Vorrat>();
  Messung messung = Messung::beginnen(gesendet(lage).fertig, Uhr::now());
  const auto dateien_gesamt = static_cast<std::uint32_t>(angebot->dateien.size());
  auto ex = co_await asio::this_coro::executor;

  // The control stream is read by one operation for the whole serving phase,
  // so a frame that has begun to arrive is never lost to the other waits.
  auto steuer_lesen = [&]() -> asio::awaitable<Ergebnis<Nachricht>> {
    co_return co_await proto::nachricht_lesen(steuer.empfangen, proto::KURZ_MAX);
  };
  auto server = std::make_shared<Dateiserver>();
  auto stroeme_annehmen = [&]() -> asio::awaitable<void> {
    for (;;) {
      // Streams not taken yet wait in the connection, within its stream limit.
      while (server->zahl() >= DATEISERVER_MAX) co_await server->weniger.warten();
      auto strom = co_await verbindung.strom_annehmen();
      if (!strom) co_return;
      server->dazu();
      auto bedienen = [](plattform::quic::Strom s, std::shared_ptr<const SendeAngebot> a,
                         std::shared_ptr<BytesJeDatei> b, std::shared_ptr<AktuelleDatei> d,
                         std::shared_ptr<Vorrat> vr, std::shared_ptr<Dateiserver> z) -> asio::awaitable<void> {
        co_await hole_nr_bedienen(std::move(s.senden), std::move(s.empfangen), std::move(a), std::move(b),
                                  std::move(d), std::move(vr));
        z->weg();
      };
      // On the send task's own strand: the file server starts right here,
      // not after a hand-over to another thread.
      plattform::laufzeit::aufgabe_starten(
          ex, bedienen(std::move(*strom), angebot, lage.bytes_je_datei, aktuelle_datei, vorrat, server),
          "datei_bedienen");
    }
  };
  // Closing the connection fails every stream operation of its file servers;
  // they are awaited, so none outlives the serving of its connection.
  auto server_abwarten = [&]() -> asio::awaitable<void> {
    const Zeitpunkt bis = Uhr::now() + SERVER_NACHLAUF;
    while (server->zahl() > 0 && Uhr::now() < bis) (void)co_await mit_frist(SERVER_NACHLAUF, server->weniger.warten());
  };
  auto ticken = [&]() -> asio::awaitable<void> {
    asio::steady_timer uhr(ex);
    Zeitpunkt naechster = Uhr::now();
    for (;;) {
      uhr.expires_at(naechster);
      co_await uhr.async_wait(asio::use_awaitable);
      naechster += TAKT;
      const Zaehlstand stand = gesendet(lage);
      std::string datei;
      {
        std::lock_guard sperre(aktuelle_datei->sperre);
        datei = aktuelle_datei->pfad;
      }
      if (auto s = fortschritt_berechnen(messung, stand.fertig, angebot->gesamt, Uhr::now())) {
        Fortschritt f{stand.fertig, angebot->gesamt, stand.dateien_fertig, dateien_gesamt, std::move(datei),
                      s->rate, s->rest};
        melden(lage.melder, SendeEreignis{SendeEreignis::Laeuft{name, std::move(f)}});
      }
    }
  };

  auto ergebnis = co_await (steuer_lesen() || stroeme_annehmen() || ticken() || abloesung_abwarten(lage, verbindung));
  const bool fertig = ergebnis.index() == 0 && std::get<0>(ergebnis) && std::get<0>(ergebnis)->ist<Nachricht::Fertig>();

  if (fertig) {
    // Out of reach of a cancel: the send is complete, its one final report
    // is Fertig, and the connection ends with "ende".
    leitung_setzen(*lage.sitzung, {});
    Lieferstand l;
    {
      std::lock_guard sperre(lage.bytes_je_datei->sperre);
      l = geliefert_zaehlen(angebot->dateien, lage.bytes_je_datei->ausgang);
    }
    Fortschritt f{l.bytes, angebot->gesamt, l.dateien, dateien_gesamt, {}, 0, std::nullopt};
    melden(lage.melder, SendeEreignis{SendeEreignis::Fertig{name, std::move(f), l.nicht_lesbar}});
    co_await schlafen(SCHLUSS_PAUSE);
    verbindung.schliessen(0, "ende");
    co_await server_abwarten();
    co_return Ausgang{Ausgang::Art::Fertig, name};
  }
  const auto grund = verbindung.schliessgrund();
  // A receiver that comes back does so on a new connection: this one is done.
  verbindung.schliessen(0, "ende");
  co_await server_abwarten();
  if (grund && grund->vom_partner() && grund->code == ABBRUCH_CODE)
    co_return Ausgang{Ausgang::Art::AbgebrochenDort, name};
  Ausgang unterbrochen{Ausgang::Art::Unterbrochen, name};
  if (ergebnis.index() == 3) unterbrochen.abloesung = std::move(std::get<3>(ergebnis));
  co_return unterbrochen;
}

// Handling one connection: greeting, offer, answer, serving.
asio::awaitable<Ausgang> verbindung_behandeln(Lage& lage, netz::Verbindung& verbindung) {
  auto steuer = co_await mit_frist(STROM_FRIST, verbindung.strom_annehmen());
  if (!steuer) co_return Ausgang{};
  // Whoever dials the code endpoint is a stranger until its hallo passed.
  auto gelesen = co_await mit_frist(HALLO_FRIST, proto::nachricht_lesen(steuer->empfangen, proto::KURZ_MAX));
  if (!gelesen) co_return Ausgang{};
  const auto* hallo = gelesen->als<Nachricht::Hallo>();
  if (!hallo) co_return Ausgang{};

  if (hallo->version != proto::PROTOKOLLVERSION) {
    co_await ablehnung_senden(steuer->senden, Grund::Version);
    co_return Ausgang{};
  }
  if (!code::pruefung_passt(lage.angebot->code.pruefung, hallo->pruefung)) {
    co_await ablehnung_senden(steuer->senden, Grund::FalscherCode);
    co_return Ausgang{Ausgang::Art::FalscherCode, {}};
  }
  if (hallo->art != proto::HalloArt::Senden) {
    co_await ablehnung_senden(steuer->senden, Grund::FalscheArt);
    co_return Ausgang{};
  }
  const std::string name = pfad::name_bereinigen(hallo->name);
  const netz::Schluessel peer = verbindung.gegenstelle();
  if (lage.empfaenger && lage.empfaenger->id != peer) {
    co_await ablehnung_senden(steuer->senden, Grund::SchonVergeben);
    co_return Ausgang{};
  }
  const bool fortsetzen = hallo->fortsetzen;

  const Nachricht angebot =
      Nachricht::Angebot{lage.angebot->name, dateiinfos_bilden(lage.angebot->dateien), lage.angebot->gesamt};
  auto geschrieben = co_await proto::nachricht_schreiben(steuer->senden, angebot);
  if (!geschrieben) co_return Ausgang{};
  if (!fortsetzen) melden(lage.melder, SendeEreignis{SendeEreignis::Schaut{name}});

  auto antwort = co_await mit_frist(ANNAHME_FRIST, proto::nachricht_lesen(steuer->empfangen, proto::KURZ_MAX));
  const auto* annahme = antwort ? antwort->als<Nachricht::Annahme>() : nullptr;
  if (!annahme) {
    if (!lage.empfaenger) melden(lage.melder, SendeEreignis{SendeEreignis::Bereit{}});
    co_return Ausgang{};
  }
  if (!annahme->ja) co_return Ausgang{Ausgang::Art::Abgelehnt, name};

  lage.empfaenger = Empfaenger{peer, name};
  co_return co_await bedienen(lage, verbindung, *steuer, name);
}

}  // namespace

asio::awaitable<void> ablehnung_senden(plattform::quic::SendeHaelfte& senden, Grund grund) {
  const Nachricht ablehnung = Nachricht::Abgelehnt{grund};
  (void)co_await proto::nachricht_schreiben(senden, ablehnung);
  (void)senden.beenden();
  co_await schlafen(ABLEHNUNG_PAUSE);
}

namespace {

// The body of angebot_anbieten; `abgebrochen_geschlossen` tells whether a
// cancel closed a connection with 2 "abbruch".
asio::awaitable<std::optional<SendeEreignis>> anbieten(Dauer gueltigkeit, std::shared_ptr<SendeSitzung> sitzung,
                                                       std::shared_ptr<const SendeAngebot> angebot, SendeMelder melder,
                                                       bool& abgebrochen_geschlossen) {
  Zeitpunkt frist = Uhr::now() + gueltigkeit;
  Lage lage{sitzung, angebot, std::move(melder), std::nullopt,
            std::make_shared<BytesJeDatei>(angebot->dateien.size())};
  std::uint32_t fehlversuche = 0;
  auto& abbruch = sitzung->abbruchsignal;
  std::optional<netz::Verbindung> abloesung;  // the receiver's new connection, already accepted

  for (;;) {
    if (abbruch.abgebrochen()) co_return ende(EndeGrund::AbgebrochenHier, empfaengername(lage));
    netz::Verbindung verbindung;
    if (abloesung) {
      verbindung = std::move(*abloesung);
      abloesung.reset();
    } else {
      auto eingang = co_await (abbruch.warten() || sitzung->endpunkt.annehmen() || warten_bis(frist));
      // A cancel goes before a caller, a caller before the deadline.
      if (abbruch.abgebrochen()) co_return ende(EndeGrund::AbgebrochenHier, empfaengername(lage));
      if (eingang.index() != 1 || !std::get<1>(eingang)) co_return ende(EndeGrund::Abgelaufen, std::nullopt);

      auto handschlag = co_await (abbruch.warten() || std::get<1>(eingang)->annehmen());
      const bool verbunden = handschlag.index() == 1 && std::get<1>(handschlag);
      if (abbruch.abgebrochen()) {
        if (verbunden) {
          std::get<1>(handschlag)->schliessen(ABBRUCH_CODE, "abbruch");
          abgebrochen_geschlossen = true;
        }
        co_return ende(EndeGrund::AbgebrochenHier, empfaengername(lage));
      }
      if (!verbunden) continue;
      verbindung = std::move(*std::get<1>(handschlag));
    }

    leitung_setzen(*sitzung, verbindung);
    // A cancel that came before the connection was in reach of it.
    if (abbruch.abgebrochen()) {
      verbindung.schliessen(ABBRUCH_CODE, "abbruch");
      leitung_setzen(*sitzung, {});
      abgebrochen_geschlossen = true;
      co_return ende(EndeGrund::AbgebrochenHier, empfaengername(lage));
    }
    Ausgang ausgang = co_await verbindung_behandeln(lage, verbindung);
    leitung_setzen(*sitzung, {});

    // After Fertig nothing is left to cancel: no second final report.
    if (ausgang.art == Ausgang::Art::Fertig) co_return std::nullopt;
    if (abbruch.abgebrochen()) {
      // Closed by the cancel already, unless it came after leitung was emptied.
      verbindung.schliessen(ABBRUCH_CODE, "abbruch");
      abgebrochen_geschlossen = true;
      co_return ende(EndeGrund::AbgebrochenHier, empfaengername(lage));
    }

    switch (ausgang.art) {
      case Ausgang::Art::FalscherCode:
        if (++fehlversuche > FEHLVERSUCHE_MAX) co_return ende(EndeGrund::ZuVieleVersuche, std::nullopt);
        break;
      case Ausgang::Art::Weiter:
        break;
      case Ausgang::Art::Abgelehnt:
        co_return ende(EndeGrund::Abgelehnt, ausgang.name);
      case Ausgang::Art::Unterbrochen:
        melden(lage.melder, SendeEreignis{SendeEreignis::Unterbrochen{ausgang.name}});
        frist = Uhr::now() + gueltigkeit;
        abloesung = std::move(ausgang.abloesung);
        break;
      case Ausgang::Art::AbgebrochenDort:
        co_return ende(EndeGrund::AbgebrochenDort, ausgang.name);
      case Ausgang::Art::Fertig:
        co_return std::nullopt;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<SendeEreignis>> angebot_anbieten(Dauer gueltigkeit, std::shared_ptr<SendeSitzung> sitzung,
                                                               std::shared_ptr<const SendeAngebot> angebot,
                                                               SendeMelder melder) {
  bool geschlossen = false;
  co_return co_await anbieten(gueltigkeit, std::move(sitzung), std::move(angebot), std::move(melder), geschlossen);
}

asio::awaitable<void> sendeaufgabe_ausfuehren(Dauer gueltigkeit, std::shared_ptr<SendeSitzung> sitzung,
                                              std::shared_ptr<const SendeAngebot> angebot, SendeMelder melder) {
  bool abgebrochen_geschlossen = false;
  auto ergebnis = co_await anbieten(gueltigkeit, sitzung, std::move(angebot), melder, abgebrochen_geschlossen);
  if (ergebnis) melden(melder, std::move(*ergebnis));
  // An application close waits up to a second for written data to drain;
  // closing the endpoint before that would replace it by a bare transport
  // close, and the receiver would not learn of the abort.
  if (abgebrochen_geschlossen) co_await schlafen(ABBRUCH_NACHLAUF);
  co_await sitzung->endpunkt.schliessen();
}

}  // namespace fennik::schnell

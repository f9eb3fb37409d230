#include "schnell/empfangen.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/pool.h"
#include "plattform/laufzeit/wecker.h"
#include "proto/rahmen.h"
#include "schnell/ablage.h"
#include "uebertragung/uebertragung.h"

namespace fennik::schnell {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using plattform::laufzeit::auf_pool;
using plattform::laufzeit::mit_frist;
using proto::Nachricht;

namespace {

constexpr auto WAEHLFRIST = 30s;
constexpr auto ANTWORTFRIST = 30s;
constexpr auto SCHLUSSFRIST = 3s;
constexpr auto SCHLIESSBLICK = 1s;
constexpr std::uint32_t UNTERBRECHUNGEN_MAX = 20;
constexpr int WIEDERVERBINDUNGEN_MAX = 30;
// Finished files whose last file work (write, flush, rename) may run while
// the next file is fetched.
constexpr std::size_t NACHLAUF_MAX = 32;

EmpfangsEreignis ende(EndeGrund grund) { return {EmpfangsEreignis::Ende{grund}}; }

void schliessen(netz::Verbindung& v, std::uint64_t code, std::string_view grund) {
  if (v) v.schliessen(code, grund);
}

netz::Verbindung leitung_kopieren(EmpfangsSitzung& s) {
  std::lock_guard sperre(s.leitung_sperre);
  return s.leitung;
}

asio::awaitable<void> loeschen(const std::filesystem::path& ordner, const Ziel& ziel) {
  auto arbeit = [&] { teil_loeschen(ordner, ziel); };
  (void)co_await auf_pool(arbeit);
}

// One request on a new stream of `v`: hole_nr, then the file body.  The
// stream is released when this returns; the file work that is left comes
// back to the caller.
asio::awaitable<Ergebnis<uebertragung::Abschluss>> datei_anfordern(netz::Verbindung v, std::uint32_t nr,
                                                                   std::uint64_t angeboten,
                                                                   std::filesystem::path ordner, Ziel ziel,
                                                                   uebertragung::Stueckmelder fortschritt) {
  auto strom = co_await v.strom_oeffnen();
  if (!strom) co_return std::move(strom).fehler();
  const Nachricht anfrage = Nachricht::HoleNr{nr, ziel.ab};
  auto geschrieben = co_await proto::nachricht_schreiben(strom->senden, anfrage);
  if (!geschrieben) co_return std::move(geschrieben).fehler();
  auto holen = uebertragung::datei_holen(strom->empfangen, ordner, ziel.teil, teilpflege(ordner, ziel, angeboten),
                                         std::move(fortschritt));
  co_return co_await std::move(holen);
}

// The last file work of received files, on the blocking pool, at most
// NACHLAUF_MAX at a time; their outcomes are collected for the receive task.
class Nachlauf {
 public:
  struct Ausgang {
    std::size_t nr;
    std::uint64_t groesse;  // of the whole file, from the answer
    Ergebnis<> ergebnis;
  };

  asio::awaitable<void> starten(std::size_t nr, uebertragung::Abschluss arbeit) {
    while (laufend() >= NACHLAUF_MAX) co_await z_->wecker.warten();
    {
      std::lock_guard l(z_->m);
      ++z_->laufend;
    }
    asio::co_spawn(co_await asio::this_coro::executor, ausfuehren(z_, nr, std::move(arbeit)), asio::detached);
  }
  std::vector<Ausgang> ernten() {
    std::lock_guard l(z_->m);
    return std::exchange(z_->fertig, {});
  }
  // Until an outcome is there to collect, or nothing runs.
  asio::awaitable<void> eines_abwarten() {
    for (;;) {
      {
        std::lock_guard l(z_->m);
        if (!z_->fertig.empty() || z_->laufend == 0) co_return;
      }
      co_await z_->wecker.warten();
    }
  }
  asio::awaitable<void> alle_abwarten() {
    while (laufend() > 0) co_await z_->wecker.warten();
  }
  std::size_t laufend() {
    std::lock_guard l(z_->m);
    return z_->laufend;
  }

 private:
  struct Zustand {
    std::mutex m;
    std::size_t laufend = 0;
    std::vector<Ausgang> fertig;
    plattform::laufzeit::Wecker wecker;
  };
  static asio::awaitable<void> ausfuehren(std::shared_ptr<Zustand> z, std::size_t nr, uebertragung::Abschluss arbeit) {
    auto job = [&] { return arbeit.ausfuehren(); };
    Ergebnis<> r = co_await auf_pool(job);
    {
      std::lock_guard l(z->m);
      z->fertig.push_back(Ausgang{nr, arbeit.groesse(), std::move(r)});
      --z->laufend;
    }
    z->wecker.wecken();
  }
  std::shared_ptr<Zustand> z_ = std::make_shared<Zustand>();
};

// After a lost connection: sleeps 1, 2, then 3 s between attempts, each a
// fresh look-up of the sender (its address may have changed); a network that
// comes back ends the sleep, and a dial under way starts again at once. Then
// it says yes again and swaps in the new connection.
asio::awaitable<std::optional<EndeGrund>> verbindung_wiederherstellen(std::shared_ptr<EmpfangsSitzung> s) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::steady_clock::duration pause = 1s;
  bool sofort = false;  // the network came back during the last dial
  for (int versuche = 0; versuche < WIEDERVERBINDUNGEN_MAX;) {
    ++versuche;
    if (!sofort) {
      asio::steady_timer uhr(ex, pause);
      auto schlafen = s->abbruchsignal.warten() || uhr.async_wait(asio::use_awaitable) || s->endpunkt.netz_zurueck();
      (void)co_await std::move(schlafen);
      pause = std::min<std::chrono::steady_clock::duration>(pause + 1s, 3s);
    }
    sofort = false;
    if (s->abbruchsignal.abgebrochen()) co_return EndeGrund::AbgebrochenHier;

    auto rennen = s->abbruchsignal.warten() ||
                  angebot_holen(s->endpunkt, s->sender, s->pruefung, s->eigener_name, true) ||
                  s->endpunkt.netz_zurueck();
    auto ausgang = co_await std::move(rennen);
    if (s->abbruchsignal.abgebrochen()) co_return EndeGrund::AbgebrochenHier;
    if (ausgang.index() == 2) {
      sofort = true;
      continue;
    }
    auto geholt = std::move(std::get<1>(ausgang));
    if (const auto* grund = std::get_if<EndeGrund>(&geholt)) {
      if (*grund == EndeGrund::NichtGefunden || *grund == EndeGrund::Verbindung) continue;
      co_return *grund;
    }
    auto& neu = std::get<GeholtesAngebot>(geholt);
    const Nachricht ja = Nachricht::Annahme{true};
    auto geschrieben = co_await proto::nachricht_schreiben(neu.steuerstrom.senden, ja);
    if (!geschrieben) continue;
    {
      std::lock_guard sperre(s->leitung_sperre);
      s->leitung = neu.verbindung;
    }
    {
      auto erlaubnis = co_await s->steuerstrom_sperre.erwerben();
      s->steuerstrom = std::move(neu.steuerstrom);
    }
    co_return std::nullopt;
  }
  co_return EndeGrund::Verbindung;
}

asio::awaitable<EmpfangsEreignis> dateien_empfangen(std::filesystem::path ordner, std::shared_ptr<EmpfangsSitzung> s,
                                                    EmpfangsMelder melder) {
  // Acceptance.
  {
    auto erlaubnis = co_await s->steuerstrom_sperre.erwerben();
    const Nachricht ja = Nachricht::Annahme{true};
    auto geschrieben = co_await proto::nachricht_schreiben(s->steuerstrom.senden, ja);
    if (!geschrieben) co_return ende(EndeGrund::Verbindung);
  }

  const std::vector<proto::DateiInfo> dateien = s->dateien;
  auto waehlen = [&] { return ziele_waehlen(ordner, dateien); };
  auto gewaehlt = co_await auf_pool(waehlen);
  if (!gewaehlt) co_return ende(endegrund_ermitteln(gewaehlt.fehler()));
  auto ziele = std::move(*gewaehlt);

  Fortschritt f;
  f.gesamt = s->gesamt;
  f.dateien_gesamt = static_cast<std::uint32_t>(dateien.size());
  std::uint32_t uebersprungen = 0;
  std::uint32_t namen = 0;
  std::uint32_t beim_absender = 0;
  std::uint64_t gespeichert = 0;
  std::uint32_t unterbrechungen = 0;
  Messung messung = Messung::beginnen(0, Uhr::now());
  melder(EmpfangsEreignis{EmpfangsEreignis::Laeuft{f}});

  // Per file: its bytes within f.fertig, and whether it was asked for anew
  // after a digest mismatch.  Files are fetched one after another; the last
  // file work of a file may still run while the next one is fetched.
  struct Stand {
    std::uint64_t gezaehlt = 0;
    bool wiederholt = false;
    bool gemessen = true;  // the resume point in its Ziel is current
  };
  std::vector<Stand> stand(dateien.size());
  auto zaehlen = [&](std::size_t nr, std::uint64_t bytes) {
    f.fertig = f.fertig - stand[nr].gezaehlt + bytes;
    stand[nr].gezaehlt = bytes;
  };
  std::deque<std::size_t> offen;
  for (std::size_t nr = 0; nr < dateien.size(); ++nr) {
    if (ziele[nr]) {
      offen.push_back(nr);
    } else {
      ++uebersprungen;
      ++namen;
      zaehlen(nr, dateien[nr].groesse);
    }
  }
  Nachlauf nachlauf;
  auto ueberspringen = [&](std::size_t nr) -> asio::awaitable<void> {
    co_await loeschen(ordner, *ziele[nr]);
    ++uebersprungen;
    zaehlen(nr, dateien[nr].groesse);
  };
  // A local error ends the receive only for lack of access or space; any
  // other is the one file's, which is skipped.
  auto ortsfehler_beendet = [](const Fehler& fehler) {
    return fehler.hat_ioart(IoArt::KeinZugriff) || fehler.hat_ioart(IoArt::PlatteVoll);
  };
  // The end of a receive while file work may still run.
  auto beenden = [&](netz::Verbindung v, std::optional<std::size_t> nr, std::uint64_t code,
                     EndeGrund grund) -> asio::awaitable<EmpfangsEreignis> {
    co_await nachlauf.alle_abwarten();
    if (nr) co_await loeschen(ordner, *ziele[*nr]);
    if (code != 0) schliessen(v, code, "abbruch");
    co_return ende(grund);
  };

  for (;;) {
    for (auto& a : nachlauf.ernten()) {
      const std::size_t nr = a.nr;
      if (a.ergebnis) {
        zaehlen(nr, a.groesse);
        const std::uint64_t summe = f.gesamt + a.groesse;
        f.gesamt = summe > dateien[nr].groesse ? summe - dateien[nr].groesse : 0;
        ++f.dateien_fertig;
        gespeichert += a.groesse;
        continue;
      }
      const Fehler& fehler = a.ergebnis.fehler();
      if (fehler.als<uebertragung::Kaputt>() && !stand[nr].wiederholt) {
        // The mismatching partial file is gone: asked for again from 0.
        stand[nr].wiederholt = true;
        stand[nr].gemessen = false;
        zaehlen(nr, 0);
        offen.push_front(nr);
        continue;
      }
      if (ortsfehler_beendet(fehler)) co_return co_await beenden(leitung_kopieren(*s), nr, 2, endegrund_ermitteln(fehler));
      co_await ueberspringen(nr);
    }
    if (offen.empty()) {
      if (nachlauf.laufend() == 0) break;
      co_await nachlauf.eines_abwarten();
      continue;
    }

    const std::size_t nr = offen.front();
    offen.pop_front();
    Ziel& ziel = *ziele[nr];
    f.datei = dateien[nr].pfad;
    bool ueberspringen_jetzt = false;

    for (;;) {
      if (!stand[nr].gemessen) {
        auto messen = [&] { return teil_messen(ordner, ziel); };
        if (auto r = co_await auf_pool(messen); !r) {
          // A foreign file took the partial file's place meanwhile.
          ueberspringen_jetzt = true;
          break;
        }
      }
      stand[nr].gemessen = false;
      std::uint64_t aktuell = ziel.ab;
      zaehlen(nr, aktuell);
      netz::Verbindung v = leitung_kopieren(*s);

      uebertragung::Stueckmelder fortschritt = [&](std::uint64_t n) {
        aktuell += n;
        zaehlen(nr, aktuell);
        if (auto schaetzung = fortschritt_berechnen(messung, f.fertig, f.gesamt, Uhr::now())) {
          f.rate = schaetzung->rate;
          f.rest = schaetzung->rest;
          melder(EmpfangsEreignis{EmpfangsEreignis::Laeuft{f}});
        }
        if (s->nach_stueck) s->nach_stueck(f.fertig);
      };
      auto rennen = s->abbruchsignal.warten() ||
                    datei_anfordern(v, static_cast<std::uint32_t>(nr), dateien[nr].groesse, ordner, ziel,
                                    std::move(fortschritt));
      auto ausgang = co_await std::move(rennen);

      // The token is looked at before the request's own outcome.
      if (s->abbruchsignal.abgebrochen()) {
        // A connection swapped in after the cancel has not been closed yet.
        co_return co_await beenden(v, nr, 2, EndeGrund::AbgebrochenHier);
      }
      auto ergebnis = std::move(std::get<1>(ausgang));
      if (ergebnis) {
        co_await nachlauf.starten(nr, std::move(*ergebnis));
        break;
      }
      const Fehler& fehler = ergebnis.fehler();
      if (fehler.als<proto::Fehlt>()) {
        ++beim_absender;
        ueberspringen_jetzt = true;
        break;
      }
      if (ortsfehler_beendet(fehler)) co_return co_await beenden(v, nr, 2, endegrund_ermitteln(fehler));
      if (uebertragung::ist_ortsfehler(fehler)) {
        ueberspringen_jetzt = true;
        break;
      }
      if (!v.schliessgrund()) {
        // A stream can fail a moment before the sender's close reaches us:
        // give the close that moment before calling it an interruption.
        auto zu = mit_frist(SCHLIESSBLICK, v.geschlossen());
        (void)co_await std::move(zu);
      }
      if (auto grund = v.schliessgrund(); grund && grund->vom_partner() && grund->code == 2)
        co_return co_await beenden(v, nr, 0, EndeGrund::AbgebrochenDort);

      // An interruption: the partial file stays and is the resume point.
      ++unterbrechungen;
      if (unterbrechungen > UNTERBRECHUNGEN_MAX) co_return co_await beenden(v, std::nullopt, 2, EndeGrund::Verbindung);
      schliessen(v, 0, "ende");
      melder(EmpfangsEreignis{EmpfangsEreignis::Unterbrochen{}});
      auto wiederherstellen = verbindung_wiederherstellen(s);
      if (auto grund = co_await std::move(wiederherstellen)) co_return co_await beenden({}, nr, 0, *grund);
      messung.fertig_zuletzt = f.fertig;
      messung.zeit_zuletzt = Uhr::now();
    }
    if (ueberspringen_jetzt) co_await ueberspringen(nr);
  }

  // The end: fertig on the control stream, then the sender closes.
  {
    auto erlaubnis = co_await s->steuerstrom_sperre.erwerben();
    const Nachricht fertig = Nachricht::Fertig{};
    (void)co_await proto::nachricht_schreiben(s->steuerstrom.senden, fertig);
    (void)s->steuerstrom.senden.beenden();
  }
  netz::Verbindung v = leitung_kopieren(*s);
  if (v) {
    auto zu = mit_frist(SCHLUSSFRIST, v.geschlossen());
    (void)co_await std::move(zu);
  }
  schliessen(v, 0, "ende");
  f.fertig = f.gesamt;
  f.rest = 0;
  co_return EmpfangsEreignis{EmpfangsEreignis::Fertig{f, ordner, uebersprungen, namen, beim_absender, gespeichert}};
}

}  // namespace

asio::awaitable<std::variant<GeholtesAngebot, EndeGrund>> angebot_holen(netz::Endpunkt endpunkt,
                                                                         netz::Schluessel sender,
                                                                         std::string pruefung,
                                                                         std::string eigener_name, bool fortsetzen) {
  auto waehlen = mit_frist(WAEHLFRIST, endpunkt.verbinden(sender, {}, netz::ALPN_CODE));
  auto verbindung = co_await std::move(waehlen);
  if (!verbindung) co_return EndeGrund::NichtGefunden;

  auto strom = co_await verbindung->strom_oeffnen();
  if (!strom) co_return EndeGrund::Verbindung;

  Nachricht::Hallo hallo;
  hallo.version = proto::PROTOKOLLVERSION;
  hallo.art = proto::HalloArt::Senden;
  hallo.pruefung = std::move(pruefung);
  hallo.name = std::move(eigener_name);
  hallo.fortsetzen = fortsetzen;
  const Nachricht gruss = std::move(hallo);
  auto geschrieben = co_await proto::nachricht_schreiben(strom->senden, gruss);
  if (!geschrieben) co_return EndeGrund::Verbindung;

  auto lesen = mit_frist(ANTWORTFRIST, proto::nachricht_lesen(strom->empfangen));
  auto antwort = co_await std::move(lesen);
  if (!antwort) co_return EndeGrund::Verbindung;
  if (auto* abgelehnt = antwort->als<Nachricht::Abgelehnt>()) co_return grund_uebersetzen(abgelehnt->grund);
  auto* angebot = antwort->als<Nachricht::Angebot>();
  if (!angebot) co_return EndeGrund::Verbindung;
  co_return GeholtesAngebot{std::move(*verbindung), std::move(*strom), std::move(*angebot)};
}

EndeGrund grund_uebersetzen(proto::Grund grund) {
  switch (grund) {
    case proto::Grund::FalscherCode: return EndeGrund::FalscherCode;
    case proto::Grund::ZuVieleVersuche: return EndeGrund::ZuVieleVersuche;
    case proto::Grund::SchonVergeben: return EndeGrund::SchonVergeben;
    case proto::Grund::FalscheArt: return EndeGrund::FalscheArt;
    case proto::Grund::Version: return EndeGrund::Version;
    case proto::Grund::Abgelehnt: return EndeGrund::Abgelehnt;
    default: return EndeGrund::Sonst;
  }
}

void empfangssitzung_abbrechen(EmpfangsSitzung& sitzung) {
  sitzung.abbruchsignal.abbrechen();
  std::lock_guard sperre(sitzung.leitung_sperre);
  schliessen(sitzung.leitung, 2, "abbruch");
}

asio::awaitable<void> empfangsaufgabe_ausfuehren(std::shared_ptr<EmpfangsSitzung> sitzung,
                                                 std::filesystem::path ordner, EmpfangsMelder melder) {
  auto empfangen = dateien_empfangen(std::move(ordner), sitzung, melder);
  EmpfangsEreignis ergebnis = co_await std::move(empfangen);
  melder(std::move(ergebnis));
  auto schliessen = sitzung->endpunkt.schliessen();
  co_await std::move(schliessen);
}

EndeGrund endegrund_ermitteln(const Fehler& fehler) {
  if (fehler.hat_ioart(IoArt::KeinZugriff)) return EndeGrund::KeinZugriff;
  if (fehler.hat_ioart(IoArt::PlatteVoll)) return EndeGrund::PlatteVoll;
  return EndeGrund::Verbindung;
}

}  // namespace fennik::schnell

#include "schnell/empfangen.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pfad/namen.h"
#include "pfad/pfadregeln.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/pool.h"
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
constexpr std::string_view TEILENDUNG = ".fennik-teil";

EmpfangsEreignis ende(EndeGrund grund) { return {EmpfangsEreignis::Ende{grund}}; }

void schliessen(netz::Verbindung& v, std::uint64_t code, std::string_view grund) {
  if (v) v.schliessen(code, grund);
}

netz::Verbindung leitung_kopieren(EmpfangsSitzung& s) {
  std::lock_guard sperre(s.leitung_sperre);
  return s.leitung;
}

asio::awaitable<Ergebnis<>> loeschen(std::filesystem::path ordner, std::filesystem::path teil) {
  auto arbeit = [&] { teil_loeschen(ordner, teil); };
  co_return co_await auf_pool(arbeit);
}

// One request on a new stream of `v`: hole_nr, then the file body into the
// partial file.  The stream is released when this returns.
asio::awaitable<Ergebnis<>> datei_anfordern(netz::Verbindung v, std::uint32_t nr, std::uint64_t ab,
                                            std::filesystem::path ordner, std::filesystem::path teil,
                                            uebertragung::Stueckmelder fortschritt) {
  auto strom = co_await v.strom_oeffnen();
  if (!strom) co_return std::move(strom).fehler();
  const Nachricht anfrage = Nachricht::HoleNr{nr, ab};
  auto geschrieben = co_await proto::nachricht_schreiben(strom->senden, anfrage);
  if (!geschrieben) co_return geschrieben;
  auto empfangen = uebertragung::datei_empfangen(strom->empfangen, ordner, teil, std::move(fortschritt));
  co_return co_await std::move(empfangen);
}

// The targets of all offered files, relative to the folder, chosen before
// the first request: each top-level name of the offer gets one free name,
// everything below it follows.  None for a path that is refused.
std::vector<std::optional<std::filesystem::path>> ziele_waehlen(const std::filesystem::path& ordner,
                                                                const std::vector<proto::DateiInfo>& dateien) {
  std::vector<std::optional<std::filesystem::path>> ziele;
  ziele.reserve(dateien.size());
  pfad::VergebenePfade vergeben;
  std::map<std::string, std::filesystem::path> oben;
  for (const auto& d : dateien) {
    auto geprueft = pfad::pfad_pruefen(d.pfad);
    if (!geprueft || geprueft->empty()) {
      ziele.emplace_back();
      continue;
    }
    auto teil = geprueft->begin();
    const std::string name = teil->string();
    auto eintrag = oben.find(name);
    if (eintrag == oben.end()) {
      const auto frei = pfad::freien_pfad_finden(ordner, name, vergeben);
      vergeben.hinzufuegen(frei);
      eintrag = oben.emplace(name, frei.filename()).first;
    }
    std::filesystem::path ziel = eintrag->second;
    for (++teil; teil != geprueft->end(); ++teil) ziel /= *teil;
    ziele.emplace_back(std::move(ziel));
  }
  return ziele;
}

// After a lost connection: sleeps 0.5, 1, 2, 4, 8, then 10 s, dials again
// with fortsetzen, says yes again and swaps in the new connection.
asio::awaitable<std::optional<EndeGrund>> verbindung_wiederherstellen(std::shared_ptr<EmpfangsSitzung> s) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::steady_clock::duration pause = 500ms;
  for (int versuche = 0; versuche < WIEDERVERBINDUNGEN_MAX;) {
    ++versuche;
    asio::steady_timer uhr(ex, pause);
    auto schlafen = s->abbruchsignal.warten() || uhr.async_wait(asio::use_awaitable);
    (void)co_await std::move(schlafen);
    if (s->abbruchsignal.abgebrochen()) co_return EndeGrund::AbgebrochenHier;
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 10s);

    auto holen = angebot_holen(s->endpunkt, s->sender, s->pruefung, s->eigener_name, true);
    auto geholt = co_await std::move(holen);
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
  const auto ziele = std::move(*gewaehlt);

  Fortschritt f;
  f.gesamt = s->gesamt;
  f.dateien_gesamt = static_cast<std::uint32_t>(dateien.size());
  std::uint32_t uebersprungen = 0;
  std::uint32_t unterbrechungen = 0;
  Messung messung = Messung::beginnen(0, Uhr::now());
  melder(EmpfangsEreignis{EmpfangsEreignis::Laeuft{f}});

  for (std::size_t nr = 0; nr < dateien.size(); ++nr) {
    const proto::DateiInfo& datei = dateien[nr];
    if (!ziele[nr]) {
      ++uebersprungen;
      f.fertig += datei.groesse;
      continue;
    }
    const std::filesystem::path ziel = *ziele[nr];
    std::filesystem::path teil = ziel;
    teil += TEILENDUNG;
    const std::uint64_t basis = f.fertig;
    bool wiederholt = false;
    bool uebersprungen_jetzt = false;
    f.datei = datei.pfad;

    for (;;) {
      auto messen = [&] { return teil_laenge(ordner, teil); };
      auto laenge = co_await auf_pool(messen);
      const std::uint64_t ab = laenge ? *laenge : 0;
      std::uint64_t aktuell = ab;
      f.fertig = basis + ab;
      netz::Verbindung v = leitung_kopieren(*s);

      uebertragung::Stueckmelder fortschritt = [&](std::uint64_t n) {
        aktuell += n;
        f.fertig = basis + aktuell;
        if (auto schaetzung = fortschritt_berechnen(messung, f.fertig, f.gesamt, Uhr::now())) {
          f.rate = schaetzung->rate;
          f.rest = schaetzung->rest;
          melder(EmpfangsEreignis{EmpfangsEreignis::Laeuft{f}});
        }
        if (s->nach_stueck) s->nach_stueck(f.fertig);
      };
      auto rennen = s->abbruchsignal.warten() ||
                    datei_anfordern(v, static_cast<std::uint32_t>(nr), ab, ordner, teil, std::move(fortschritt));
      auto ausgang = co_await std::move(rennen);

      // The token is looked at before the request's own outcome.
      if (s->abbruchsignal.abgebrochen()) {
        auto weg = loeschen(ordner, teil);
        (void)co_await std::move(weg);
        // A connection swapped in after the cancel has not been closed yet.
        schliessen(v, 2, "abbruch");
        co_return ende(EndeGrund::AbgebrochenHier);
      }
      Ergebnis<> ergebnis = std::move(std::get<1>(ausgang));
      if (ergebnis) break;
      const Fehler& fehler = ergebnis.fehler();

      if (fehler.als<uebertragung::Kaputt>() && !wiederholt) {
        wiederholt = true;
        continue;
      }
      if (fehler.als<uebertragung::Kaputt>() || fehler.als<proto::Fehlt>()) {
        auto weg = loeschen(ordner, teil);
        (void)co_await std::move(weg);
        ++uebersprungen;
        f.fertig = basis + datei.groesse;
        uebersprungen_jetzt = true;
        break;
      }
      if (fehler.hat_ioart(IoArt::KeinZugriff) || fehler.hat_ioart(IoArt::PlatteVoll)) {
        auto weg = loeschen(ordner, teil);
        (void)co_await std::move(weg);
        schliessen(v, 2, "abbruch");
        co_return ende(endegrund_ermitteln(fehler));
      }
      if (!v.schliessgrund()) {
        // A stream can fail a moment before the sender's close reaches us:
        // give the close that moment before calling it an interruption.
        auto zu = mit_frist(SCHLIESSBLICK, v.geschlossen());
        (void)co_await std::move(zu);
      }
      if (auto grund = v.schliessgrund(); grund && grund->vom_partner() && grund->code == 2) {
        auto weg = loeschen(ordner, teil);
        (void)co_await std::move(weg);
        co_return ende(EndeGrund::AbgebrochenDort);
      }

      // An interruption: the partial file stays and is the resume point.
      ++unterbrechungen;
      if (unterbrechungen > UNTERBRECHUNGEN_MAX) {
        schliessen(v, 2, "abbruch");
        co_return ende(EndeGrund::Verbindung);
      }
      schliessen(v, 0, "ende");
      melder(EmpfangsEreignis{EmpfangsEreignis::Unterbrochen{}});
      auto wiederherstellen = verbindung_wiederherstellen(s);
      if (auto grund = co_await std::move(wiederherstellen)) {
        auto weg = loeschen(ordner, teil);
        (void)co_await std::move(weg);
        co_return ende(*grund);
      }
      messung.fertig_zuletzt = f.fertig;
      messung.zeit_zuletzt = Uhr::now();
    }
    if (uebersprungen_jetzt) continue;

    // Into place under a free name; nothing that is there is replaced.
    auto ablegen = [&] { return datei_ablegen(ordner, teil, ziel); };
    auto abgelegt = co_await auf_pool(ablegen);
    if (!abgelegt) co_return ende(endegrund_ermitteln(abgelegt.fehler()));
    const std::uint64_t summe = f.gesamt + abgelegt->groesse;
    f.gesamt = summe > datei.groesse ? summe - datei.groesse : 0;
    f.fertig = basis + abgelegt->groesse;
    ++f.dateien_fertig;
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
  co_return EmpfangsEreignis{EmpfangsEreignis::Fertig{f, ordner, uebersprungen}};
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

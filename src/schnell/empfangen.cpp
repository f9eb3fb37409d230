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

#include "code/handschlag.h"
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
  // The request is all we send: finished now, the server lets go of the
  // stream as soon as its answer is out, and no reset follows at the end.
  if (auto zu = strom->senden.beenden(); !zu) co_return std::move(zu).fehler();
  auto holen = uebertragung::datei_holen(strom->empfangen, ordner, ziel.teil, teilpflege(ordner, ziel, angeboten),
                                         std::move(fortschritt));
  co_return co_await std::move(holen);
}

// The last file work of received files, on the blocking pool, at most
// NACHLAUF_MAX at a time; their outcomes are collected for the receive task.
// A job goes straight to the pool and reports back by itself: the receive
// task is woken only when it waits for an outcome or for room.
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
    auto ex = co_await asio::this_coro::executor;
    // Built apart from any co_await: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    auto job = [z = z_, nr, arbeit = std::move(arbeit)]() mutable {
      auto abschliessen = [&] { return arbeit.ausfuehren(); };
      Ergebnis<> r = plattform::laufzeit::abgesichert(abschliessen);
      {
        std::lock_guard l(z->m);
        z->fertig.push_back(Ausgang{nr, arbeit.groesse(), std::move(r)});
        --z->laufend;
      }
      z->wecker.wecken();
    };
    plattform::laufzeit::im_pool_starten(ex, std::move(job));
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

// One accepted offer from the acceptance to its end, in steps.  Files are
// fetched one after another; the last file work of a file may still run
// while the next one is fetched.
class Empfang {
 public:
  Empfang(std::filesystem::path ordner, std::shared_ptr<EmpfangsSitzung> s, EmpfangsMelder melder)
      : ordner_(std::move(ordner)), s_(std::move(s)), melder_(std::move(melder)), dateien_(s_->dateien) {}

  asio::awaitable<EmpfangsEreignis> ausfuehren() {
    if (!co_await annahme_senden()) co_return ende(EndeGrund::Verbindung);
    if (auto grund = co_await ziele_bestimmen()) co_return ende(*grund);
    beginnen();
    for (;;) {
      if (auto e = co_await ernten()) co_return std::move(*e);
      if (offen_.empty()) {
        if (nachlauf_.laufend() == 0) break;
        co_await nachlauf_.eines_abwarten();
        continue;
      }
      const std::size_t nr = offen_.front();
      offen_.pop_front();
      if (auto e = co_await datei_holen(nr)) co_return std::move(*e);
    }
    co_return co_await abschliessen();
  }

 private:
  // Per file: its bytes within f_.fertig, and whether it was asked for anew
  // after a digest mismatch.
  struct Stand {
    std::uint64_t gezaehlt = 0;
    bool wiederholt = false;
    bool gemessen = true;  // the resume point in its Ziel is current
  };

  asio::awaitable<bool> annahme_senden() {
    auto erlaubnis = co_await s_->steuerstrom_sperre.erwerben();
    const Nachricht ja = Nachricht::Annahme{true};
    auto geschrieben = co_await proto::nachricht_schreiben(s_->steuerstrom.senden, ja);
    co_return static_cast<bool>(geschrieben);
  }

  asio::awaitable<std::optional<EndeGrund>> ziele_bestimmen() {
    auto waehlen = [&] { return ziele_waehlen(ordner_, dateien_); };
    auto gewaehlt = co_await auf_pool(waehlen);
    if (!gewaehlt) co_return endegrund_ermitteln(gewaehlt.fehler());
    ziele_ = std::move(*gewaehlt);
    co_return std::nullopt;
  }

  // The first report; paths refused here count as skipped from the start.
  void beginnen() {
    f_.gesamt = s_->gesamt;
    f_.dateien_gesamt = static_cast<std::uint32_t>(dateien_.size());
    messung_ = Messung::beginnen(0, Uhr::now());
    melder_(EmpfangsEreignis{EmpfangsEreignis::Laeuft{f_}});
    stand_.resize(dateien_.size());
    for (std::size_t nr = 0; nr < dateien_.size(); ++nr) {
      if (ziele_[nr]) {
        offen_.push_back(nr);
      } else {
        ++uebersprungen_;
        ++namen_;
        zaehlen(nr, dateien_[nr].groesse);
      }
    }
  }

  void zaehlen(std::size_t nr, std::uint64_t bytes) {
    f_.fertig = f_.fertig - stand_[nr].gezaehlt + bytes;
    stand_[nr].gezaehlt = bytes;
  }

  asio::awaitable<void> ueberspringen(std::size_t nr) {
    co_await loeschen(ordner_, *ziele_[nr]);
    ++uebersprungen_;
    zaehlen(nr, dateien_[nr].groesse);
  }

  // A local error ends the receive only for lack of access or space; any
  // other is the one file's, which is skipped.
  static bool ortsfehler_beendet(const Fehler& fehler) {
    return fehler.hat_ioart(IoArt::KeinZugriff) || fehler.hat_ioart(IoArt::PlatteVoll);
  }

  // The end of a receive while file work may still run.
  asio::awaitable<EmpfangsEreignis> beenden(netz::Verbindung v, std::optional<std::size_t> nr, std::uint64_t code,
                                            EndeGrund grund) {
    co_await nachlauf_.alle_abwarten();
    if (nr) co_await loeschen(ordner_, *ziele_[*nr]);
    if (code != 0) schliessen(v, code, "abbruch");
    co_return ende(grund);
  }

  // The outcomes of finished file work: counted, asked for again after a
  // digest mismatch, or skipped.
  asio::awaitable<std::optional<EmpfangsEreignis>> ernten() {
    for (auto& a : nachlauf_.ernten()) {
      const std::size_t nr = a.nr;
      if (a.ergebnis) {
        zaehlen(nr, a.groesse);
        const std::uint64_t summe = f_.gesamt + a.groesse;
        f_.gesamt = summe > dateien_[nr].groesse ? summe - dateien_[nr].groesse : 0;
        ++f_.dateien_fertig;
        gespeichert_ += a.groesse;
        continue;
      }
      const Fehler& fehler = a.ergebnis.fehler();
      if (fehler.als<uebertragung::Kaputt>() && !stand_[nr].wiederholt) {
        // The mismatching partial file is gone: asked for again from 0.
        stand_[nr].wiederholt = true;
        stand_[nr].gemessen = false;
        zaehlen(nr, 0);
        offen_.push_front(nr);
        continue;
      }
      if (ortsfehler_beendet(fehler))
        co_return co_await beenden(leitung_kopieren(*s_), nr, 2, endegrund_ermitteln(fehler));
      co_await ueberspringen(nr);
    }
    co_return std::nullopt;
  }

  // One file until its body is here and its file work started, or it is
  // skipped; over interruptions, each followed by a reconnect.
  asio::awaitable<std::optional<EmpfangsEreignis>> datei_holen(std::size_t nr) {
    Ziel& ziel = *ziele_[nr];
    f_.datei = dateien_[nr].pfad;
    bool ueberspringen_jetzt = false;

    for (;;) {
      if (!stand_[nr].gemessen) {
        auto messen = [&] { return teil_messen(ordner_, ziel); };
        if (auto r = co_await auf_pool(messen); !r) {
          // A foreign file took the partial file's place meanwhile.
          ueberspringen_jetzt = true;
          break;
        }
      }
      stand_[nr].gemessen = false;
      std::uint64_t aktuell = ziel.ab;
      zaehlen(nr, aktuell);
      netz::Verbindung v = leitung_kopieren(*s_);

      uebertragung::Stueckmelder fortschritt = [&](std::uint64_t n) {
        aktuell += n;
        zaehlen(nr, aktuell);
        if (auto schaetzung = fortschritt_berechnen(messung_, f_.fertig, f_.gesamt, Uhr::now())) {
          f_.rate = schaetzung->rate;
          f_.rest = schaetzung->rest;
          melder_(EmpfangsEreignis{EmpfangsEreignis::Laeuft{f_}});
        }
        if (s_->nach_stueck) s_->nach_stueck(f_.fertig);
      };
      auto rennen = s_->abbruchsignal.warten() ||
                    datei_anfordern(v, static_cast<std::uint32_t>(nr), dateien_[nr].groesse, ordner_, ziel,
                                    std::move(fortschritt));
      auto ausgang = co_await std::move(rennen);

      // The token is looked at before the request's own outcome.
      if (s_->abbruchsignal.abgebrochen()) {
        // A connection swapped in after the cancel has not been closed yet.
        co_return co_await beenden(v, nr, 2, EndeGrund::AbgebrochenHier);
      }
      auto ergebnis = std::move(std::get<1>(ausgang));
      if (ergebnis) {
        co_await nachlauf_.starten(nr, std::move(*ergebnis));
        break;
      }
      const Fehler& fehler = ergebnis.fehler();
      if (fehler.als<proto::Fehlt>()) {
        ++beim_absender_;
        ueberspringen_jetzt = true;
        break;
      }
      if (ortsfehler_beendet(fehler)) co_return co_await beenden(v, nr, 2, endegrund_ermitteln(fehler));
      if (uebertragung::ist_ortsfehler(fehler)) {
        ueberspringen_jetzt = true;
        break;
      }
      if (auto e = co_await unterbrochen(v, nr)) co_return std::move(*e);
    }
    if (ueberspringen_jetzt) co_await ueberspringen(nr);
    co_return std::nullopt;
  }

  // A request that failed on the stream: the sender's cancel, or an
  // interruption after which the connection is made again.  The partial
  // file stays and is the resume point.
  asio::awaitable<std::optional<EmpfangsEreignis>> unterbrochen(netz::Verbindung v, std::size_t nr) {
    if (!v.schliessgrund()) {
      // A stream can fail a moment before the sender's close reaches us:
      // give the close that moment before calling it an interruption.
      auto zu = mit_frist(SCHLIESSBLICK, v.geschlossen());
      (void)co_await std::move(zu);
    }
    if (auto grund = v.schliessgrund(); grund && grund->vom_partner() && grund->code == 2)
      co_return co_await beenden(v, nr, 0, EndeGrund::AbgebrochenDort);

    ++unterbrechungen_;
    if (unterbrechungen_ > UNTERBRECHUNGEN_MAX) co_return co_await beenden(v, std::nullopt, 2, EndeGrund::Verbindung);
    schliessen(v, 0, "ende");
    melder_(EmpfangsEreignis{EmpfangsEreignis::Unterbrochen{}});
    auto wiederherstellen = verbindung_wiederherstellen(s_);
    if (auto grund = co_await std::move(wiederherstellen)) co_return co_await beenden({}, nr, 0, *grund);
    messung_.fertig_zuletzt = f_.fertig;
    messung_.zeit_zuletzt = Uhr::now();
    co_return std::nullopt;
  }

  // The end: fertig on the control stream, then the sender closes.
  asio::awaitable<EmpfangsEreignis> abschliessen() {
    {
      auto erlaubnis = co_await s_->steuerstrom_sperre.erwerben();
      const Nachricht fertig = Nachricht::Fertig{};
      (void)co_await proto::nachricht_schreiben(s_->steuerstrom.senden, fertig);
      (void)s_->steuerstrom.senden.beenden();
    }
    netz::Verbindung v = leitung_kopieren(*s_);
    if (v) {
      auto zu = mit_frist(SCHLUSSFRIST, v.geschlossen());
      (void)co_await std::move(zu);
    }
    schliessen(v, 0, "ende");
    f_.fertig = f_.gesamt;
    f_.rest = 0;
    co_return EmpfangsEreignis{
        EmpfangsEreignis::Fertig{f_, ordner_, uebersprungen_, namen_, beim_absender_, gespeichert_}};
  }

  const std::filesystem::path ordner_;
  const std::shared_ptr<EmpfangsSitzung> s_;
  const EmpfangsMelder melder_;
  const std::vector<proto::DateiInfo> dateien_;  // as offered
  std::vector<std::optional<Ziel>> ziele_;
  std::vector<Stand> stand_;
  std::deque<std::size_t> offen_;
  Nachlauf nachlauf_;
  Fortschritt f_;
  Messung messung_;
  std::uint32_t uebersprungen_ = 0;
  std::uint32_t namen_ = 0;
  std::uint32_t beim_absender_ = 0;
  std::uint64_t gespeichert_ = 0;
  std::uint32_t unterbrechungen_ = 0;
};

}  // namespace

asio::awaitable<std::variant<GeholtesAngebot, EndeGrund>> angebot_holen(netz::Endpunkt endpunkt,
                                                                         netz::Schluessel sender,
                                                                         std::string pruefung,
                                                                         std::string eigener_name, bool fortsetzen) {
  Nachricht::Hallo hallo;
  hallo.version = proto::PROTOKOLLVERSION;
  hallo.art = proto::HalloArt::Senden;
  hallo.pruefung = std::move(pruefung);
  hallo.name = std::move(eigener_name);
  hallo.fortsetzen = fortsetzen;
  // The offer lists every file: it may be as long as a frame can be.
  auto waehlen = code::code_waehlen(std::move(endpunkt), sender, std::move(hallo), proto::NACHRICHT_MAX,
                                    code::WAEHL_FRISTEN);
  auto gewaehlt = co_await std::move(waehlen);
  if (auto* grund = std::get_if<EndeGrund>(&gewaehlt)) co_return *grund;
  auto& anruf = std::get<code::Anruf>(gewaehlt);
  auto* angebot = anruf.antwort.als<Nachricht::Angebot>();
  if (!angebot) co_return EndeGrund::Verbindung;
  co_return GeholtesAngebot{std::move(anruf.verbindung), std::move(anruf.steuer), std::move(*angebot)};
}

void empfangssitzung_abbrechen(EmpfangsSitzung& sitzung) {
  sitzung.abbruchsignal.abbrechen();
  std::lock_guard sperre(sitzung.leitung_sperre);
  schliessen(sitzung.leitung, 2, "abbruch");
}

asio::awaitable<void> empfangsaufgabe_ausfuehren(std::shared_ptr<EmpfangsSitzung> sitzung,
                                                 std::filesystem::path ordner, EmpfangsMelder melder) {
  Empfang empfang(std::move(ordner), sitzung, melder);
  EmpfangsEreignis ergebnis = co_await empfang.ausfuehren();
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

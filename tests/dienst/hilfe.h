#pragma once
// Real services for tests: each with its own data folder and endpoint on
// loopback, a recording notifier and a clock the test can move.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../geduld.h"
#include "dienst/dienst.h"
// The worker type, for the tests that use it.
#include "dienst/arbeiter.h"
// ---
#include "dienst/einstellungen.h"
#include "dienst/zustandszugriffe.h"
#include "ordner/betreuen.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/system/datendateien.h"

namespace fennik::dienst::test {

class AufzeichnenderMelder : public Melder {
 public:
  void aenderung_melden() override { ++aenderungen; }
  void hinweis_melden(Hinweis h) override {
    std::lock_guard sperre(m_);
    hinweise_.push_back(std::move(h));
    ++aenderungen;
  }
  std::vector<Hinweis> hinweise() {
    std::lock_guard sperre(m_);
    return hinweise_;
  }
  std::atomic<int> aenderungen{0};

 private:
  std::mutex m_;
  std::vector<Hinweis> hinweise_;
};

// A temporary folder, removed at the end.
class TempOrdner {
 public:
  TempOrdner() {
    std::string vorlage = (std::filesystem::temp_directory_path() / "fennik-test-XXXXXX").string();
    pfad_ = mkdtemp(vorlage.data());
  }
  ~TempOrdner() {
    std::error_code e;
    std::filesystem::remove_all(pfad_, e);
  }
  const std::filesystem::path& pfad() const { return pfad_; }

 private:
  std::filesystem::path pfad_;
};

using fennik::test::warten_bis;

// A clock that stands still at the real time of its making until a test
// moves it forward.
struct Testuhr {
  std::shared_ptr<std::atomic<std::int64_t>> zeit = std::make_shared<std::atomic<std::int64_t>>(jetzt_ms());
  Uhr uhr() const {
    return [z = zeit] { return z->load(); };
  }
  void vor(std::int64_t ms) { *zeit += ms; }
};

inline std::string settings_text(const Speicher& s) { return *speicher_schreiben(s); }

// One computer: a data folder, its service, its notifier.
struct Rechner {
  explicit Rechner(plattform::laufzeit::Laufzeit& lz, std::string name = "Rechner") : laufzeit(lz) {
    Speicher s;
    s.name = std::move(name);
    EXPECT_TRUE(einstellungen_schreiben(daten, settings_text(s)));
  }
  ~Rechner() { stoppen(); }

  // Starts the service on what the data folder holds now.
  void starten() {
    auto r = laufzeit.blockierend_ausfuehren(dienst_starten(daten, melder, StartOptionen{uhr.uhr(), haken, bindung}));
    ASSERT_TRUE(r) << r.fehler().beschreibung();
    dienst = *r;
    laufzeit.blockierend_ausfuehren(dienst->endpunkt.online());
  }
  void stoppen() {
    if (!dienst) return;
    dienst->abschaltung.abbrechen();
    laufzeit.blockierend_ausfuehren(dienst->endpunkt.schliessen());
    // Gone for good, so that the data folder is free for a new start.
    std::weak_ptr<Dienst> schwach = dienst;
    dienst.reset();
    EXPECT_TRUE(warten_bis([&] { return schwach.expired(); }));
  }
  std::string id() const { return plattform::quic::schluessel_hex(dienst->endpunkt.id()); }
  // How its endpoint is bound at the next start.
  plattform::quic::Bindeoptionen bindung;
  // Gives the computer a key before its first start, so that partners can
  // be written into settings; returns its id.
  std::string schluessel_setzen() {
    auto k = netz::Geheimschluessel::neu();
    const std::string text = plattform::quic::schluessel_hex(k.saat());
    EXPECT_TRUE(plattform::system::datei_sicher_schreiben(daten / "schluessel", text));
    return plattform::quic::schluessel_hex(k.oeffentlich());
  }
  // Changes the stored settings before the start.
  void einstellungen_aendern(const std::function<void(Speicher&)>& aenderung) {
    Speicher s = einstellungen_laden(daten);
    aenderung(s);
    ASSERT_TRUE(einstellungen_schreiben(daten, settings_text(s)));
  }
  // The settings on the disk, once the saves asked for so far are written.
  Speicher gespeichert() const {
    if (dienst) einstellungen_abwarten(*dienst);
    return einstellungen_laden(daten);
  }

  // Moves the data folder, before the first start, to `unter` below the
  // folder it lies in now (as ~/.local/share/fennik lies in a home folder).
  void daten_verlegen(const std::filesystem::path& unter) {
    const auto neu = ordner.pfad() / unter;
    std::filesystem::create_directories(neu);
    for (const char* name : {"einstellungen.json", "schluessel"})
      if (std::filesystem::exists(daten / name)) std::filesystem::rename(daten / name, neu / name);
    daten = neu;
  }

  plattform::laufzeit::Laufzeit& laufzeit;
  TempOrdner ordner;
  // The data folder: `ordner` itself unless moved below it.
  std::filesystem::path daten = ordner.pfad();
  std::shared_ptr<AufzeichnenderMelder> melder = std::make_shared<AufzeichnenderMelder>();
  Testuhr uhr;
  // What the folder sync adds; a test may change it before the start.
  Abgleichhaken haken = fennik::ordner::abgleichhaken();
  std::shared_ptr<Dienst> dienst;
};

}  // namespace fennik::dienst::test

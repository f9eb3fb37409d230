#pragma once
// Shared folders in tests: a fixture with one real service and helpers for
// folder settings, state files and wake-ups.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dienst/arbeiter.h"
#include "dienst/ordnerbefehle.h"
#include "hilfe.h"
#include "plattform/laufzeit/frist.h"

namespace fennik::dienst::test {

// A partner id that nobody answers: 64 lower-case hex characters.
inline std::string fremde_id(char ziffer) { return std::string(64, ziffer); }
// A folder id of the one valid form.
inline std::string ordner_id(char ziffer) { return std::string(24, ziffer); }

inline std::string datei_text(const std::filesystem::path& pfad) {
  std::ifstream ein(pfad, std::ios::binary);
  std::stringstream s;
  s << ein.rdbuf();
  return s.str();
}

inline void datei_anlegen(const std::filesystem::path& pfad, std::string_view inhalt = "x") {
  std::filesystem::create_directories(pfad.parent_path());
  std::ofstream(pfad, std::ios::binary) << inhalt;
}

class OrdnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FENNIK_NUR_LOOPBACK", "1", 1);
    ::setenv("FENNIK_ADRESSORDNER", adressen.pfad().c_str(), 1);
    laufzeit.starten();
  }

  // True when the signal was given, or is given within `frist`.
  bool geweckt(plattform::laufzeit::Wecker& wecker, std::chrono::milliseconds frist = fennik::test::GEDULD) {
    auto r = laufzeit.blockierend_ausfuehren(plattform::laufzeit::mit_frist(frist, wecker.warten()));
    return r.ok();
  }

  std::size_t ordner_mit_id(Rechner& r, std::string_view id) {
    const auto s = einstellungen_lesen(*r.dienst);
    return static_cast<std::size_t>(
        std::count_if(s.ordner.begin(), s.ordner.end(), [&](const OrdnerEinst& o) { return o.id == id; }));
  }

  void entfernen(Rechner& r, const std::string& id) {
    laufzeit.blockierend_ausfuehren(ordner_entfernen(r.dienst, id));
  }

  TempOrdner adressen;
  TempOrdner platz;  // the local folders of a test
  plattform::laufzeit::Laufzeit laufzeit{4, 2};
  Rechner a{laufzeit, "Anna"};
};

}  // namespace fennik::dienst::test

#include "dienst/datenordner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace fennik::dienst;

namespace {

// Sets or unsets one variable for the life of the object.
class Umgebung {
 public:
  Umgebung(const char* name, std::optional<std::string> wert) : name_(name) {
    if (const char* alt = std::getenv(name)) alt_ = alt;
    if (wert)
      ::setenv(name, wert->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~Umgebung() {
    if (alt_)
      ::setenv(name_, alt_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> alt_;
};

TEST(Datenordner, AusDerUmgebung) {
  using O = std::optional<std::string>;
  struct Fall {
    O lokal, xdg, home;
    fs::path erwartet;
  } faelle[] = {
      {"/l", "/x", "/h", fs::path("/l/de.qel.fennik")},
      // Empty or relative: as if unset, never below the working folder.
      {"", "/x", "/h", fs::path("/x/fennik")},
      {{}, "/x", "/h", fs::path("/x/fennik")},
      {{}, "", "/h", fs::path("/h/.local/share/fennik")},
      {{}, "daten", "/h", fs::path("/h/.local/share/fennik")},
      {"rel", "./x", "/h", fs::path("/h/.local/share/fennik")},
      {{}, {}, "/h", fs::path("/h/.local/share/fennik")},
      {{}, {}, "", fs::path("./fennik")},
      {{}, "", "haus", fs::path("./fennik")},
      {{}, {}, {}, fs::path("./fennik")},
  };
  for (const auto& f : faelle) {
    Umgebung a("LOCALAPPDATA", f.lokal), b("XDG_DATA_HOME", f.xdg), c("HOME", f.home);
    EXPECT_EQ(datenordner_ermitteln(), f.erwartet) << f.erwartet;
    // The purge asks the same resolver and gets none where the start would use ./fennik.
    const auto v = datenordner_aus_umgebung();
    EXPECT_EQ(v.value_or("./fennik"), f.erwartet);
    if (v) {
      EXPECT_TRUE(v->is_absolute());
    }
  }
}

unsigned rechte(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
}

TEST(Datenordner, AnlegenNurFuerDenEigentuemer) {
  std::string muster = (fs::path(::testing::TempDir()) / "daten-XXXXXX").string();
  ASSERT_NE(::mkdtemp(muster.data()), nullptr);
  const fs::path wurzel = muster;

  const fs::path neu = wurzel / "a" / "b" / "fennik";
  ASSERT_TRUE(datenordner_anlegen(neu));
  EXPECT_TRUE(fs::is_directory(neu / "ordner"));
  EXPECT_EQ(rechte(neu), 0700u);
  EXPECT_TRUE(datenordner_anlegen(neu));  // again: nothing to do

  // A folder that is there already keeps its rights.
  const fs::path alt = wurzel / "alt";
  fs::create_directory(alt);
  ASSERT_EQ(::chmod(alt.c_str(), 0755), 0);
  ASSERT_TRUE(datenordner_anlegen(alt));
  EXPECT_EQ(rechte(alt), 0755u);

  // A file where "ordner" should be.
  const fs::path kaputt = wurzel / "kaputt";
  fs::create_directory(kaputt);
  std::ofstream(kaputt / "ordner") << "x";
  auto r = datenordner_anlegen(kaputt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.fehler().ist_io());

  // A file on the way: its own kind, not "nicht gefunden".
  std::ofstream(wurzel / "datei") << "x";
  for (const auto& weg : {wurzel / "datei" / "fennik", wurzel / "datei" / "a" / "fennik"}) {
    auto f = datenordner_anlegen(weg);
    ASSERT_FALSE(f) << weg;
    EXPECT_TRUE(f.fehler().hat_ioart(fennik::IoArt::KeinOrdner)) << f.fehler().beschreibung();
  }

  fs::remove_all(wurzel);
}

}  // namespace

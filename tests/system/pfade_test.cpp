#include "plattform/system/pfade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace fennik::plattform::system;
using fennik::IoArt;

namespace {

class PfadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string muster = (fs::path(::testing::TempDir()) / "pfade-XXXXXX").string();
    ASSERT_NE(::mkdtemp(muster.data()), nullptr);
    // The temp folder itself may lie behind a link (/tmp on some systems).
    ordner_ = fs::canonical(muster);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ordner_, ec);
  }
  fs::path ordner_;
};

TEST(PfadVergleich, GanzeBestandteile) {
  struct Fall {
    const char* pfad;
    const char* anfang;
    bool beginnt;
  };
  const Fall faelle[] = {
      {"/a/b", "/a/b", true},        // equal
      {"/a/b/c", "/a/b", true},      // inner
      {"/a", "/a/b", false},         // outer
      {"/a/bc", "/a/b", false},      // sibling sharing a string prefix
      {"/a/b", "/a/bc", false},
      {"/a/b/", "/a/b", true},       // trailing separator
      {"/a/b", "/a/b/", true},
      {"/a//b/./c", "/a/b", true},   // repeated separators and "."
      {"/a/b/c", "/", true},         // the root begins every absolute path
      {"/", "/a", false},
      {"a/b", "/a", false},          // relative against absolute
      {"/a/b", "a", false},
      {"a/b", "a", true},
      {"/a/../b", "/b", false},      // ".." is taken as it stands
      {"/A/b", "/a", false},         // bytes, case matters
      {"", "", true},
      {"/a", "", false},             // the empty path begins only itself
      {"", "/a", false},
  };
  for (const Fall& f : faelle) {
    EXPECT_EQ(pfad_beginnt_mit(f.pfad, f.anfang), f.beginnt) << f.pfad << " / " << f.anfang;
    // Overlap is symmetric and holds when either begins the other.
    const bool umgekehrt = pfad_beginnt_mit(f.anfang, f.pfad);
    EXPECT_EQ(pfade_ueberlappen(f.pfad, f.anfang), f.beginnt || umgekehrt) << f.pfad << " / " << f.anfang;
    EXPECT_EQ(pfade_ueberlappen(f.anfang, f.pfad), f.beginnt || umgekehrt) << f.pfad << " / " << f.anfang;
  }
}

TEST_F(PfadeTest, KanonischLoestVerweiseAuf) {
  fs::create_directories(ordner_ / "echt" / "innen");
  fs::create_directory_symlink(ordner_ / "echt", ordner_ / "verweis");
  fs::create_directory(ordner_ / "echtheit");

  EXPECT_EQ(pfad_kanonisch(ordner_ / "verweis"), ordner_ / "echt");
  EXPECT_EQ(pfad_kanonisch(ordner_ / "verweis" / "innen"), ordner_ / "echt" / "innen");
  EXPECT_EQ(pfad_kanonisch(ordner_ / "echt" / "innen" / ".." / "." / "innen/"), ordner_ / "echt" / "innen");

  // A path that cannot be made canonical comes back unchanged.
  const fs::path fehlt = ordner_ / "verweis" / "fehlt" / "..";
  EXPECT_EQ(pfad_kanonisch(fehlt), fehlt);
  EXPECT_EQ(pfad_kanonisch(""), fs::path());

  // A relative path becomes absolute.
  const fs::path vorher = fs::current_path();
  fs::current_path(ordner_);
  EXPECT_EQ(pfad_kanonisch("verweis"), ordner_ / "echt");
  fs::current_path(vorher);

  // What the folder check relies on: a folder reached through a link overlaps
  // the folder it names and what lies in it, and a sibling with a longer name
  // does not.
  EXPECT_TRUE(pfade_ueberlappen(pfad_kanonisch(ordner_ / "verweis"), pfad_kanonisch(ordner_ / "echt" / "innen")));
  EXPECT_TRUE(pfade_ueberlappen(pfad_kanonisch(ordner_ / "echt"), pfad_kanonisch(ordner_ / "verweis")));
  EXPECT_FALSE(pfade_ueberlappen(pfad_kanonisch(ordner_ / "verweis"), pfad_kanonisch(ordner_ / "echtheit")));
}

TEST_F(PfadeTest, AttributeMitUndOhneVerweise) {
  fs::create_directory(ordner_ / "ordner");
  { std::ofstream(ordner_ / "datei") << "12345"; }
  fs::create_directory_symlink(ordner_ / "ordner", ordner_ / "zum_ordner");
  fs::create_symlink(ordner_ / "datei", ordner_ / "zur_datei");
  fs::create_symlink(ordner_ / "nichts", ordner_ / "kaputt");
  ASSERT_EQ(::mkfifo((ordner_ / "fifo").c_str(), 0600), 0);

  struct Fall {
    const char* name;
    std::optional<EintragsArt> gefolgt;  // none: fails with NichtGefunden
    std::optional<EintragsArt> selbst;
    std::uint64_t groesse;               // with links followed
  };
  const Fall faelle[] = {
      {"ordner", EintragsArt::Ordner, EintragsArt::Ordner, 0},
      {"datei", EintragsArt::Datei, EintragsArt::Datei, 5},
      {"zum_ordner", EintragsArt::Ordner, EintragsArt::Verweis, 0},
      {"zur_datei", EintragsArt::Datei, EintragsArt::Verweis, 5},
      {"kaputt", std::nullopt, EintragsArt::Verweis, 0},
      {"fifo", EintragsArt::Sonst, EintragsArt::Sonst, 0},
      {"fehlt", std::nullopt, std::nullopt, 0},
  };
  for (const Fall& f : faelle) {
    const fs::path p = ordner_ / f.name;
    auto gefolgt = attribute_lesen(p, Verweise::Folgen);
    auto selbst = attribute_lesen(p, Verweise::NichtFolgen);
    if (f.gefolgt) {
      ASSERT_TRUE(gefolgt) << f.name;
      EXPECT_EQ(gefolgt->art, *f.gefolgt) << f.name;
      EXPECT_EQ(gefolgt->groesse, f.groesse) << f.name;
    } else {
      ASSERT_FALSE(gefolgt) << f.name;
      EXPECT_TRUE(gefolgt.fehler().hat_ioart(IoArt::NichtGefunden)) << f.name;
      EXPECT_EQ(gefolgt.fehler().text(), p.string());
    }
    if (f.selbst) {
      ASSERT_TRUE(selbst) << f.name;
      EXPECT_EQ(selbst->art, *f.selbst) << f.name;
    } else {
      EXPECT_FALSE(selbst) << f.name;
    }
    EXPECT_EQ(ist_ordner(p), f.gefolgt == EintragsArt::Ordner) << f.name;
    EXPECT_EQ(eintrag_vorhanden(p), f.selbst.has_value()) << f.name;
  }

  // A path through a file is no folder and names nothing.
  EXPECT_FALSE(ist_ordner(ordner_ / "datei" / "x"));
  EXPECT_FALSE(eintrag_vorhanden(ordner_ / "datei" / "x"));
}

}  // namespace

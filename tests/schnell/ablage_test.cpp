// Placing received files: free names, never replacing, never through a link.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "schnell/ablage.h"

namespace fennik::schnell {
namespace {

namespace fs = std::filesystem;

struct Ordner {
  Ordner() {
    std::string v = (fs::temp_directory_path() / "fennik-ablage-XXXXXX").string();
    pfad = mkdtemp(v.data());
  }
  ~Ordner() { fs::remove_all(pfad); }
  fs::path pfad;
};

void schreiben(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
std::string lesen(const fs::path& p) {
  std::ifstream d(p, std::ios::binary);
  std::ostringstream s;
  s << d.rdbuf();
  return s.str();
}

TEST(Ablage, FreierNameUndNichtsErsetzt) {
  struct Fall {
    std::vector<std::string> vorhanden;
    std::string ziel;
    std::string erwartet;
  };
  const Fall faelle[] = {
      {{}, "bild.jpg", "bild.jpg"},
      {{"bild.jpg"}, "bild.jpg", "bild (2).jpg"},
      {{"bild.jpg", "bild (2).jpg"}, "bild.jpg", "bild (3).jpg"},
      {{}, "Urlaub/x/a.txt", "Urlaub/x/a.txt"},
      {{"Urlaub/x/a.txt"}, "Urlaub/x/a.txt", "Urlaub/x/a (2).txt"},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.ziel);
    Ordner o;
    for (const auto& v : fall.vorhanden) schreiben(o.pfad / v, "alt");
    const fs::path teil = fall.ziel + ".fennik-teil";
    schreiben(o.pfad / teil, "neu!");
    EXPECT_EQ(teil_laenge(o.pfad, teil), 4u);
    auto r = datei_ablegen(o.pfad, teil, fall.ziel);
    ASSERT_TRUE(r) << r.fehler().beschreibung();
    EXPECT_EQ(r->pfad, fs::path(fall.erwartet));
    EXPECT_EQ(r->groesse, 4u);
    EXPECT_EQ(lesen(o.pfad / fall.erwartet), "neu!");
    for (const auto& v : fall.vorhanden) EXPECT_EQ(lesen(o.pfad / v), "alt");
    EXPECT_FALSE(fs::exists(o.pfad / teil));
  }
}

TEST(Ablage, KeinVerweisWirdBenutzt) {
  Ordner o, draussen;
  // A link where a folder of the target should be.
  fs::create_directory_symlink(draussen.pfad, o.pfad / "Urlaub");
  schreiben(draussen.pfad / "a.txt.fennik-teil", "fremd");
  EXPECT_EQ(teil_laenge(o.pfad, "Urlaub/a.txt.fennik-teil"), 0u);
  auto r = datei_ablegen(o.pfad, "Urlaub/a.txt.fennik-teil", "Urlaub/a.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.fehler().hat_ioart(IoArt::KeinZugriff));
  teil_loeschen(o.pfad, "Urlaub/a.txt.fennik-teil");
  EXPECT_EQ(lesen(draussen.pfad / "a.txt.fennik-teil"), "fremd");
  EXPECT_FALSE(fs::exists(draussen.pfad / "a.txt"));

  // A partial file that is a link is no partial file; deleting it removes the link only.
  schreiben(draussen.pfad / "ziel", "fremd");
  fs::create_symlink(draussen.pfad / "ziel", o.pfad / "b.txt.fennik-teil");
  EXPECT_EQ(teil_laenge(o.pfad, "b.txt.fennik-teil"), 0u);
  EXPECT_FALSE(datei_ablegen(o.pfad, "b.txt.fennik-teil", "b.txt"));
  teil_loeschen(o.pfad, "b.txt.fennik-teil");
  EXPECT_FALSE(fs::exists(fs::symlink_status(o.pfad / "b.txt.fennik-teil")));
  EXPECT_EQ(lesen(draussen.pfad / "ziel"), "fremd");
}

TEST(Ablage, OhneTeildateiNichts) {
  Ordner o;
  EXPECT_EQ(teil_laenge(o.pfad, "x/y.fennik-teil"), 0u);
  teil_loeschen(o.pfad, "x/y.fennik-teil");
  EXPECT_FALSE(datei_ablegen(o.pfad, "y.fennik-teil", "y"));
}

}  // namespace
}  // namespace fennik::schnell

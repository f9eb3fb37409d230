// The files of a receive on disk: targets and partial files that never
// collide, free names, nothing replaced, never through a link.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "schnell/ablage.h"

namespace fennik::schnell {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, deleted with its content at the end of the scope. mkdtemp replaces
// the X's in the buffer itself, so it needs the writable v, and pfad copies the result before v
// goes away.
struct Ordner {
  Ordner() {
    std::string v = (fs::temp_directory_path() / "fennik-ablage-XXXXXX").string();
    pfad = mkdtemp(v.data());
  }
  ~Ordner() { fs::remove_all(pfad); }
  fs::path pfad;
};

// Sets no mark, so a file written by this counts as foreign under a partial name. The stream is a
// temporary, closed at the end of the statement, so the content can be read back at once.
void schreiben(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
// A partial file left by an earlier receive of `ziel`.
void eigener_teil(const fs::path& p, const std::string& ziel, const std::string& inhalt) {
  // The file has to exist before it can carry the attribute. The mark is the bare text of ziel
  // without a terminating zero, and the temporary folder's file system must support user
  // attributes.
  schreiben(p, inhalt);
  ASSERT_EQ(::setxattr(p.c_str(), "user.fennik.teil", ziel.data(), ziel.size(), 0), 0);
}
std::vector<proto::DateiInfo> angebot(const std::vector<std::string>& pfade) {
  std::vector<proto::DateiInfo> d;
  for (const auto& p : pfade) d.push_back(proto::DateiInfo{p, 1});
  return d;
}
// The file work after a body is complete, as the transfer runs it.
Ergebnis<> ablegen(const fs::path& ordner, const Ziel& z) {
  // The descriptor goes through geoeffnet and vollstaendig before it is closed, and only then is
  // the file placed. O_NOFOLLOW makes the open fail if the partial file is a link.
  auto pflege = teilpflege(ordner, z, 1);
  const fs::path teil = ordner / z.teil;
  const int fd = ::open(teil.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fehler::aus_errno(errno, teil.string());
  if (auto r = pflege.geoeffnet(fd, true); !r) return r;
  pflege.vollstaendig(fd);
  ::close(fd);
  // The folder comes from ziel but the name from teil, so this works only while both lie in the
  // same folder.
  const int dir = ::open((ordner / z.ziel.parent_path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto r = pflege.ablegen(dir, z.teil.filename().string());
  ::close(dir);
  return r;
}
// A missing file reads as an empty string, so comparing with expected content also fails when the
// file is not there.
std::string lesen(const fs::path& p) {
  std::ifstream d(p, std::ios::binary);
  std::ostringstream s;
  s << d.rdbuf();
  return s.str();
}

// A partial name is passed over if it is also an offered target, is already given out or belongs
// to a foreign file; the next try puts ~2 before the suffix. With "x.fennik-teil" and "x" offered,
// the usual name for x is itself a target, so x gets x~2.fennik-teil, whichever comes first in the
// offer.
TEST(Ablage, TeileSindNieEinZielOderFremd) {
  struct Fall {
    const char* name;
    std::vector<std::string> pfade;
    std::vector<std::string> fremd;  // files there already, not ours
    std::vector<std::string> teile;  // expected, one per offered path
  };
  const Fall faelle[] = {
      {"Teilname zuerst", {"x.fennik-teil", "x"}, {}, {"x.fennik-teil.fennik-teil", "x~2.fennik-teil"}},
      {"Teilname danach", {"x", "x.fennik-teil"}, {}, {"x~2.fennik-teil", "x.fennik-teil.fennik-teil"}},
      {"fremde Datei", {"x"}, {"x.fennik-teil"}, {"x~2.fennik-teil"}},
      {"zweimal angeboten", {"A/y", "A/y"}, {}, {"A/y.fennik-teil", "A/y~2.fennik-teil"}},
      {"im Ordner", {"A/x.fennik-teil", "A/x"}, {}, {"A/x.fennik-teil.fennik-teil", "A/x~2.fennik-teil"}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Ordner o;
    for (const auto& v : f.fremd) schreiben(o.pfad / v, "fremd");
    const auto ziele = ziele_waehlen(o.pfad, angebot(f.pfade));
    ASSERT_EQ(ziele.size(), f.teile.size());
    for (std::size_t i = 0; i < ziele.size(); ++i) {
      ASSERT_TRUE(ziele[i]);
      EXPECT_EQ(ziele[i]->teil, fs::path(f.teile[i]));
      EXPECT_EQ(ziele[i]->ab, 0u);
      EXPECT_FALSE(ziele[i]->eigen);
    }
    for (const auto& v : f.fremd) EXPECT_EQ(lesen(o.pfad / v), "fremd");
  }
}

// A path cannot be both a file and a folder, so the later of two such offers gets no target. After
// "a/f/g/h", a/f and a/f/g are folders, and both are refused as files. A backslash separates like
// a slash. Sharing only the first letters, as f and fg/h do, is no conflict, and neither is the
// same path twice.
TEST(Ablage, DateiUndPfadDarunterErsterGewinnt) {
  // Which of the two is placed must not depend on which finishes first.
  struct Fall {
    std::vector<std::string> pfade;
    std::vector<bool> ziel;  // expected, one per offered path
  };
  const Fall faelle[] = {
      {{"f", "f/g"}, {true, false}},
      {{"f/g", "f"}, {true, false}},
      {{"a/f", "a/f/g/h", "a/x"}, {true, false, true}},
      {{"a/f/g/h", "a/f", "a/f/g"}, {true, false, false}},
      {{"f\\g", "f"}, {true, false}},
      {{"f", "f"}, {true, true}},
      {{"f", "fg/h", "f.txt"}, {true, true, true}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfade.front() + " … " + f.pfade.back());
    Ordner o;
    const auto ziele = ziele_waehlen(o.pfad, angebot(f.pfade));
    ASSERT_EQ(ziele.size(), f.ziel.size());
    for (std::size_t i = 0; i < ziele.size(); ++i) EXPECT_EQ(ziele[i].has_value(), f.ziel[i]) << i;
  }
}

// The mark decides, not the name: x resumes at 5, the length of "12345", while y's partial file is
// marked "anders" and is left alone.
TEST(Ablage, NurDerEigeneTeilIstFortsetzungspunkt) {
  Ordner o;
  eigener_teil(o.pfad / "x.fennik-teil", "x", "12345");
  eigener_teil(o.pfad / "y.fennik-teil", "anders", "123");
  auto ziele = ziele_waehlen(o.pfad, angebot({"x", "y"}));
  ASSERT_TRUE(ziele[0] && ziele[1]);
  EXPECT_EQ(ziele[0]->teil, fs::path("x.fennik-teil"));
  EXPECT_EQ(ziele[0]->ab, 5u);
  EXPECT_TRUE(ziele[0]->eigen);
  // Marked for another target: not this one's.
  EXPECT_EQ(ziele[1]->teil, fs::path("y~2.fennik-teil"));
  EXPECT_EQ(ziele[1]->ab, 0u);

  // A foreign file is never removed; our own partial file is.
  teil_loeschen(o.pfad, Ziel{"y", "y.fennik-teil", 0, false, nullptr});
  EXPECT_TRUE(fs::exists(o.pfad / "y.fennik-teil"));
  teil_loeschen(o.pfad, *ziele[0]);
  EXPECT_FALSE(fs::exists(o.pfad / "x.fennik-teil"));
  // Measured anew: gone now.
  ASSERT_TRUE(teil_messen(o.pfad, *ziele[0]));
  // teil_messen updates the target it is given: ab falls from 5 to 0 and eigen from true to false.
  EXPECT_EQ(ziele[0]->ab, 0u);
  EXPECT_FALSE(ziele[0]->eigen);
  // A foreign file that turns up under the chosen name later is an error, not something to resume
  // or overwrite.
  schreiben(o.pfad / "x.fennik-teil", "fremd");
  auto r = teil_messen(o.pfad, *ziele[0]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.fehler().hat_ioart(IoArt::Vorhanden));
}

// The names have 251 bytes, and the suffix of 12 would make 263, beyond the 255 checked here. They
// differ only in their last character, so merely cutting them off would give both the same partial
// name; the attempt number must survive the shortening too.
TEST(Ablage, LangeNamenBekommenKurzeEindeutigeTeile) {
  const std::string lang(250, 'a');
  const std::string a = teilname(lang + "1", 1), b = teilname(lang + "2", 1);
  EXPECT_NE(a, b);
  for (const auto& t : {a, b, teilname(lang + "1", 2)}) {
    EXPECT_LE(t.size(), 255u);
    EXPECT_EQ(t.substr(t.size() - 12), ".fennik-teil");
  }
  EXPECT_NE(a, teilname(lang + "1", 2));
  EXPECT_EQ(teilname("kurz", 1), "kurz.fennik-teil");
  // On disk: the partial name can be made, and the file placed under its name.
  Ordner o;
  auto ziele = ziele_waehlen(o.pfad, angebot({lang + "1"}));
  ASSERT_TRUE(ziele[0]);
  schreiben(o.pfad / ziele[0]->teil, "neu!");
  ASSERT_TRUE(ablegen(o.pfad, *ziele[0]));
  EXPECT_EQ(lesen(o.pfad / (lang + "1")), "neu!");
}

// The number goes before the extension and counts up past names already taken: with bild.jpg and
// bild (2).jpg present, the file becomes bild (3).jpg. The target is built by hand, so the free
// name is found while placing, not by ziele_waehlen.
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
    const Ziel z{fall.ziel, fall.ziel + ".fennik-teil", 0, false, nullptr};
    schreiben(o.pfad / z.teil, "neu!");
    auto r = ablegen(o.pfad, z);
    ASSERT_TRUE(r) << r.fehler().beschreibung();
    EXPECT_EQ(lesen(o.pfad / fall.erwartet), "neu!");
    for (const auto& v : fall.vorhanden) EXPECT_EQ(lesen(o.pfad / v), "alt");
    EXPECT_FALSE(fs::exists(o.pfad / z.teil));
    // The finished file no longer carries the mark of a partial file.
    char wert[8];
    EXPECT_LT(::getxattr((o.pfad / fall.erwartet).c_str(), "user.fennik.teil", wert, sizeof wert), 0);
  }
}

TEST(Ablage, KeinVerweisWirdBenutzt) {
  Ordner o, draussen;
  // A link where a folder of the target should be.
  fs::create_directory_symlink(draussen.pfad, o.pfad / "Urlaub");
  eigener_teil(draussen.pfad / "a.txt.fennik-teil", "a.txt", "fremd");
  const Ziel z{"Urlaub/a.txt", "Urlaub/a.txt.fennik-teil", 0, true, nullptr};
  // A copy, because teil_messen may change its argument and the deletion below needs eigen still
  // true.
  Ziel gemessen = z;
  // Either an error or a resume point of 0 will do; what must not happen is resuming from the file
  // behind the link.
  EXPECT_FALSE(teil_messen(o.pfad, gemessen) && gemessen.ab > 0);
  teil_loeschen(o.pfad, z);
  EXPECT_EQ(lesen(draussen.pfad / "a.txt.fennik-teil"), "fremd");
  EXPECT_FALSE(fs::exists(draussen.pfad / "a.txt"));

  // A partial file that is a link is no partial file.
  schreiben(draussen.pfad / "ziel", "fremd");
  fs::create_symlink(draussen.pfad / "ziel", o.pfad / "b.txt.fennik-teil");
  // The link occupies the usual name, so the choice moves on to ~2. Even a target that claims the
  // link as its own must not delete the file it points to.
  auto ziele = ziele_waehlen(o.pfad, angebot({"b.txt"}));
  ASSERT_TRUE(ziele[0]);
  EXPECT_EQ(ziele[0]->teil, fs::path("b.txt~2.fennik-teil"));
  teil_loeschen(o.pfad, Ziel{"b.txt", "b.txt.fennik-teil", 0, true, nullptr});
  EXPECT_EQ(lesen(draussen.pfad / "ziel"), "fremd");
}

}  // namespace
}  // namespace fennik::schnell

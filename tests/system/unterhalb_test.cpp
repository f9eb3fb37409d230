/*
 * Tests opening, creating, renaming and deleting by paths relative to the descriptor of an open
 * root folder. The fixture puts a root and an outside folder next to each other and plants links
 * from one into the other, so that an escape would leave visible traces. The operations go through
 * the root's descriptor, while the outcome is checked through ordinary paths. Refused calls must
 * report the right kind of error and also leave both folders as they were.
 */
#include "plattform/system/unterhalb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fennik::plattform::system {
namespace {

namespace fs = std::filesystem;

class Unterhalb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string muster = (fs::path(::testing::TempDir()) / "unterhalb-XXXXXX").string();
    ASSERT_NE(::mkdtemp(muster.data()), nullptr);
    basis = muster;
    wurzel_pfad = basis / "wurzel";
    draussen = basis / "draussen";
    fs::create_directories(wurzel_pfad / "echt");
    fs::create_directories(draussen);
    schreiben(draussen / "opfer", "fremd");
    // One link leads to a folder and one to a file, so a link can be met both in the middle of a
    // path and as its last component.
    fs::create_directory_symlink(draussen, wurzel_pfad / "link");
    fs::create_symlink(draussen / "opfer", wurzel_pfad / "dateilink");
    auto w = wurzel_oeffnen(wurzel_pfad);
    ASSERT_TRUE(w) << w.fehler().beschreibung();
    wurzel = std::move(*w);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(basis, ec);
  }
  static void schreiben(const fs::path& p, const std::string& inhalt) { std::ofstream(p, std::ios::binary) << inhalt; }
  static std::string lesen(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path basis, wurzel_pfad, draussen;
  Deskriptor wurzel;
};

TEST_F(Unterhalb, NieDurchEinenVerweisNochHinaus) {
  struct Fall {
    const char* rel;
    IoArt art;
  };
  // The fourth path goes down one folder and up two, so it leaves the root although it begins
  // inside it. Absolute and empty paths count as malformed, not as denied.
  const Fall faelle[] = {
      {"link/neu", IoArt::KeinZugriff},     {"dateilink", IoArt::KeinZugriff},
      {"../draussen/neu", IoArt::KeinZugriff}, {"echt/../../draussen/neu", IoArt::KeinZugriff},
      {"/tmp/neu", IoArt::Ungueltig},        {"", IoArt::Ungueltig},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.rel);
    // With O_CREAT and no O_EXCL, a path that was followed would create a file outside or open the
    // victim for writing; the checks after the loop would notice a new entry.
    auto d = unterhalb_oeffnen(wurzel.fd(), f.rel, O_RDWR | O_CREAT);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.fehler().hat_ioart(f.art)) << d.fehler().beschreibung();
    // Joined to an empty path, the names below would be plain "tief" and "x", which are valid
    // inside the root and would succeed.
    if (*f.rel == '\0') continue;
    // The added component turns a link at the end of the path into one in the middle, which must
    // be refused as well.
    EXPECT_FALSE(ordner_unterhalb(wurzel.fd(), fs::path(f.rel) / "tief", true));
    EXPECT_FALSE(unterhalb_umbenennen(wurzel.fd(), "echt", fs::path(f.rel) / "x", false));
  }
  EXPECT_EQ(lesen(draussen / "opfer"), "fremd");
  EXPECT_EQ(std::distance(fs::directory_iterator(draussen), fs::directory_iterator{}), 1);
  // The folder was the source of each refused rename, so it must still be in its place.
  EXPECT_TRUE(fs::is_directory(wurzel_pfad / "echt"));
}

TEST_F(Unterhalb, OrdnerEntstehenUnterwegs) {
  // Without the create flag a missing folder is an error; the same path then succeeds with it.
  EXPECT_FALSE(ordner_unterhalb(wurzel.fd(), "a/b/c", false));
  auto d = ordner_unterhalb(wurzel.fd(), "a/b/c", true);
  ASSERT_TRUE(d) << d.fehler().beschreibung();
  EXPECT_TRUE(fs::is_directory(wurzel_pfad / "a/b/c"));
  // The returned descriptor stands for the innermost folder, so it can itself serve as the base of
  // the next call.
  auto f = unterhalb_oeffnen(d->fd(), "f", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(f);
  EXPECT_TRUE(fs::is_regular_file(wurzel_pfad / "a/b/c/f"));
  // Reaches the same file by the long path from the root; O_EXCL must then fail because it exists.
  auto nochmal = unterhalb_oeffnen(wurzel.fd(), "a/b/c/f", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_FALSE(nochmal);
  EXPECT_TRUE(nochmal.fehler().hat_ioart(IoArt::Vorhanden));
  // The root itself, with an empty path.
  EXPECT_TRUE(ordner_unterhalb(wurzel.fd(), "", false));
  // A folder is made below the root even when the root was given by a link.
  fs::create_directory_symlink(wurzel_pfad, basis / "gewaehlt");
  // The ban on links covers what lies below the root, not the path by which the root itself was
  // chosen.
  auto g = wurzel_oeffnen(basis / "gewaehlt");
  ASSERT_TRUE(g);
  EXPECT_TRUE(ordner_unterhalb(g->fd(), "x/y", true));
  EXPECT_TRUE(fs::is_directory(wurzel_pfad / "x/y"));
}

TEST_F(Unterhalb, UmbenennenErsetztNurWennGewollt) {
  schreiben(wurzel_pfad / "echt/a", "A");
  schreiben(wurzel_pfad / "b", "B");
  auto r = unterhalb_umbenennen(wurzel.fd(), "echt/a", "b", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.fehler().hat_ioart(IoArt::Vorhanden));
  EXPECT_EQ(lesen(wurzel_pfad / "b"), "B");
  // The content "A" travels from echt/a to c and then over b. Only the last step has to replace
  // something, and only there is the flag set.
  ASSERT_TRUE(unterhalb_umbenennen(wurzel.fd(), "echt/a", "c", false));
  EXPECT_EQ(lesen(wurzel_pfad / "c"), "A");
  ASSERT_TRUE(unterhalb_umbenennen(wurzel.fd(), "c", "b", true));
  EXPECT_EQ(lesen(wurzel_pfad / "b"), "A");
  // A link is moved and removed itself, its target stays.
  ASSERT_TRUE(unterhalb_umbenennen(wurzel.fd(), "dateilink", "echt/l", false));
  ASSERT_TRUE(unterhalb_loeschen(wurzel.fd(), "echt/l"));
  // symlink_status looks at the link itself; following it would ask about the target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wurzel_pfad / "echt/l")));
  EXPECT_EQ(lesen(draussen / "opfer"), "fremd");
  auto weg = unterhalb_loeschen(wurzel.fd(), "echt/l");
  ASSERT_FALSE(weg);
  EXPECT_TRUE(weg.fehler().hat_ioart(IoArt::NichtGefunden));
}

}  // namespace
}  // namespace fennik::plattform::system

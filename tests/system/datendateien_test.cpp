/*
 * Tests how data files are written, read back and set aside, on the real file system. Most cases
 * use a fixture that gives each test its own temporary folder and removes it afterwards. Up to the
 * last test, results are read back with plain streams and stat, so a fault in writing cannot be
 * hidden by a matching one in datei_lesen. The tests also watch the neighbouring path that
 * neu_pfad names, which must not be left behind after a successful write.
 */
#include "plattform/system/datendateien.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using fennik::plattform::system::datei_sicher_schreiben;
using fennik::plattform::system::neu_pfad;
using fennik::plattform::system::Zugriff;

namespace {

class DateiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a mutable string,
    // and ordner_ can be set only after the call.
    std::string muster = (fs::path(::testing::TempDir()) / "datei-XXXXXX").string();
    ASSERT_NE(::mkdtemp(muster.data()), nullptr);
    ordner_ = muster;
  }
  void TearDown() override {
    std::error_code ec;
    // OrdnerOhneSchreibrecht leaves the folder at mode 0555, in which an ordinary user could
    // delete nothing. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(ordner_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(ordner_, ec);
  }
  fs::path ordner_;
};

std::string lesen(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces are the end iterator. A missing file also reads as an empty string, so a test
  // for empty content must check separately that the file exists.
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is flushed and closed at the end of the statement, so the next line already
// sees the content.
void anlegen(const fs::path& p, const std::string& inhalt) { std::ofstream(p, std::ios::binary) << inhalt; }

unsigned rechte(const fs::path& p) {
  struct stat st {};
  // The mask leaves at most 0xFFF, so the value for a failed stat can equal no real mode and the
  // comparison fails.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// Only an extension in the last component is replaced: a dot in a folder name does not count, nor
// does the leading dot of a hidden file. With several extensions just the last one goes.
TEST(NeuPfad, ErsetztDieLetzteEndung) {
  struct Fall {
    const char* ziel;
    const char* neu;
  } faelle[] = {
      {"/d/einstellungen.json", "/d/einstellungen.neu"},
      {"/d/ordner/0123.json", "/d/ordner/0123.neu"},
      {"/d/ordner/0123.log.json", "/d/ordner/0123.log.neu"},
      {"/d/schluessel", "/d/schluessel.neu"},
      {"/d/.versteckt", "/d/.versteckt.neu"},
      {"/d.x/schluessel", "/d.x/schluessel.neu"},
      {"relativ.json", "relativ.neu"},
  };
  for (const auto& f : faelle) EXPECT_EQ(neu_pfad(f.ziel), fs::path(f.neu)) << f.ziel;
}

TEST_F(DateiTest, ErsetztGanzUndLaesstKeineNeuDateiZurueck) {
  const fs::path ziel = ordner_ / "a" / "b" / "einstellungen.json";  // parents missing
  ASSERT_TRUE(datei_sicher_schreiben(ziel, std::string(10000, 'x')));
  EXPECT_EQ(lesen(ziel), std::string(10000, 'x'));

  // A leftover of an earlier failed write is emptied and reused.
  anlegen(neu_pfad(ziel), std::string(20000, 'y'));
  // The leftover holds 20000 bytes and the new content 4, so without truncation a tail of y would
  // follow the text.
  ASSERT_TRUE(datei_sicher_schreiben(ziel, "kurz"));
  EXPECT_EQ(lesen(ziel), "kurz");

  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after the first letter.
  const std::string mit_null("a\0b", 3);
  ASSERT_TRUE(datei_sicher_schreiben(ziel, mit_null));
  EXPECT_EQ(lesen(ziel), mit_null);

  ASSERT_TRUE(datei_sicher_schreiben(ziel, ""));
  EXPECT_TRUE(fs::exists(ziel));
  EXPECT_EQ(fs::file_size(ziel), 0u);

  EXPECT_FALSE(fs::exists(neu_pfad(ziel)));
  // Exactly one entry also rules out a temporary file under some other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(ziel.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DateiTest, GeheimesNurFuerDenEigentuemer) {
  const fs::path ziel = ordner_ / "schluessel";
  anlegen(neu_pfad(ziel), "alt");
  // The mode given to open counts only when a file is created. A leftover that others can read
  // therefore shows that the rights are also tightened on an existing file.
  ASSERT_EQ(::chmod(neu_pfad(ziel).c_str(), 0644), 0);
  ASSERT_TRUE(datei_sicher_schreiben(ziel, "geheim", Zugriff::NurEigentuemer));
  EXPECT_EQ(lesen(ziel), "geheim");
  EXPECT_EQ(rechte(ziel), 0600u);
}

TEST_F(DateiTest, FehlerLassenDasZielUnveraendert) {
  // The parent path runs through a file.
  anlegen(ordner_ / "datei", "bleibt");
  auto r = datei_sicher_schreiben(ordner_ / "datei" / "x.json", "neu");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.fehler().ist_io());
  EXPECT_EQ(lesen(ordner_ / "datei"), "bleibt");

  // The rename fails: the target is a folder that is not empty.
  const fs::path ziel = ordner_ / "ziel.json";
  fs::create_directories(ziel / "inhalt");
  r = datei_sicher_schreiben(ziel, "neu");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.fehler().ist_io());
  EXPECT_TRUE(fs::is_directory(ziel / "inhalt"));

  // A path that names no file.
  r = datei_sicher_schreiben(ordner_ / "", "neu");
  // Appending an empty path leaves a trailing separator, so the file name is empty.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.fehler().ioart(), fennik::IoArt::Ungueltig);
}

TEST_F(DateiTest, OrdnerOhneSchreibrecht) {
  const fs::path ziel = ordner_ / "einstellungen.json";
  anlegen(ziel, "alt");
  // Mode 0555 forbids new entries in the folder but does not touch the rights of the file in it.
  // An implementation that overwrote the target in place could still succeed here.
  ASSERT_EQ(::chmod(ordner_.c_str(), 0555), 0);
  // Returns a bool instead of asserting, because a failure recorded in the forked child would
  // never reach the parent's test result.
  auto versuch = [&] {
    auto r = datei_sicher_schreiben(ziel, "neu");
    return !r && r.fehler().ioart() == fennik::IoArt::KeinZugriff;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(versuch());
  } else {
    // root may write anywhere: try it as an ordinary user in a child.
    pid_t kind = ::fork();
    ASSERT_GE(kind, 0);
    if (kind == 0) {
      // The group must change first: once the user id is given up, the process may no longer
      // change its group. _exit then ends the child without running the exit handlers it inherited
      // from the test program.
      bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && versuch();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(kind, &status, 0), kind);
    // The exit code has a meaning only after a normal exit, so a child killed by a signal counts
    // as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(lesen(ziel), "alt");
  EXPECT_FALSE(fs::exists(neu_pfad(ziel)));
}

}  // namespace

namespace fennik::plattform::system {
namespace {

TEST_F(DateiTest, LesenUndBeiseiteLegen) {
  const auto ziel = ordner_ / "a.json";
  EXPECT_TRUE(datei_lesen(ziel).fehler().hat_ioart(IoArt::NichtGefunden));
  ASSERT_TRUE(datei_sicher_schreiben(ziel, "eins"));
  EXPECT_EQ(*datei_lesen(ziel), "eins");
  // The limit cuts the content short instead of failing: 2 of the 4 bytes come back.
  EXPECT_EQ(*datei_lesen(ziel, 2), "ei");

  // Set aside twice: the second never replaces the first.
  auto erst = beiseite_legen(ziel, ".defekt");
  ASSERT_TRUE(erst);
  EXPECT_EQ(*erst, ordner_ / "a.json.defekt");
  ASSERT_TRUE(datei_sicher_schreiben(ziel, "zwei"));
  auto zweit = beiseite_legen(ziel, ".defekt");
  ASSERT_TRUE(zweit);
  // The plain suffix is tried first; when that name is taken, numbering starts at 2.
  EXPECT_EQ(*zweit, ordner_ / "a.json.defekt.2");
  EXPECT_EQ(*datei_lesen(ordner_ / "a.json.defekt"), "eins");
  EXPECT_EQ(*datei_lesen(ordner_ / "a.json.defekt.2"), "zwei");
  EXPECT_FALSE(beiseite_legen(ziel, ".defekt"));  // nothing left to move
}

}  // namespace
}  // namespace fennik::plattform::system

// The folder scan on real folders: what becomes an entry, a new version or a
// tombstone, and what a scan that did not see everything leaves alone.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "ohne_rechte.h"
#include "scan/scan.h"

namespace fennik::scan {
namespace {

namespace fs = std::filesystem;

const std::string ICH = "00aa11bb22cc33dd";

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string vorlage = (fs::temp_directory_path() / "fennik-scan-XXXXXX").string();
    platz = ::mkdtemp(vorlage.data());
    wurzel = platz / "r";
    fs::create_directories(wurzel);
  }
  void TearDown() override {
    std::error_code e;
    for (auto& p : fs::recursive_directory_iterator(platz, fs::directory_options::skip_permission_denied, e))
      if (p.is_directory(e)) fs::permissions(p.path(), fs::perms::owner_all, e);
    fs::remove_all(platz, e);
  }
  // A file dated an hour back, old enough to be hashed.
  void schreiben(const std::string& rel, std::string_view inhalt, std::chrono::seconds alter = std::chrono::hours(1)) {
    const auto p = wurzel / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << inhalt;
    fs::last_write_time(p, fs::file_time_type::clock::now() - alter);
  }
  std::optional<ScanErgebnis> scannen() { return ordner_scannen(wurzel, manifest, ICH); }

  fs::path platz, wurzel;
  Eintraege manifest;
};

std::string hex_von(std::string_view inhalt) {
  return plattform::blake3::pruefsumme_hex(plattform::blake3::hash_berechnen(inhalt));
}

TEST_F(Scan, EinEintragDurchSeinLeben) {
  schreiben("a.txt", "eins");
  schreiben("bleibt", "");
  auto r = scannen();
  ASSERT_TRUE(r);
  std::sort(r->neu.begin(), r->neu.end());
  EXPECT_EQ(r->neu, (std::vector<std::string>{"a.txt", "bleibt"}));
  const auto& e = manifest.at("a.txt");
  EXPECT_EQ(e.pfad, "a.txt");
  EXPECT_EQ(e.groesse, 4u);
  EXPECT_EQ(e.hash, hex_von("eins"));
  EXPECT_EQ(e.version, (proto::Versionsvektor{{ICH, 1}}));
  EXPECT_EQ(e.autor, ICH);
  struct stat st {};
  ASSERT_EQ(::stat((wurzel / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(e.geaendert, zeit_ms(st.st_mtim));

  // Unchanged: nothing; touched with the same content: time only.
  r = scannen();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->neu.empty() && r->geaendert.empty() && r->geloescht.empty());
  const auto zeit = e.geaendert;
  schreiben("a.txt", "eins", std::chrono::hours(2));
  r = scannen();
  EXPECT_TRUE(r->geaendert.empty());
  EXPECT_EQ(manifest.at("a.txt").version, (proto::Versionsvektor{{ICH, 1}}));
  EXPECT_LT(manifest.at("a.txt").geaendert, zeit);

  schreiben("a.txt", "zwei!");
  r = scannen();
  EXPECT_EQ(r->geaendert, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(manifest.at("a.txt").version, (proto::Versionsvektor{{ICH, 2}}));

  // Gone: a tombstone; back again: live with one more increment.
  fs::remove(wurzel / "a.txt");
  r = scannen();
  EXPECT_EQ(r->geloescht, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(manifest.at("a.txt").hash);
  EXPECT_EQ(manifest.at("a.txt").groesse, 0u);
  EXPECT_EQ(manifest.at("a.txt").version, (proto::Versionsvektor{{ICH, 3}}));
  r = scannen();
  EXPECT_TRUE(r->geloescht.empty());
  schreiben("a.txt", "drei");
  r = scannen();
  EXPECT_EQ(r->neu, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(manifest.at("a.txt").version, (proto::Versionsvektor{{ICH, 4}}));
}

TEST_F(Scan, NurGewoehnlicheDateienMitErlaubtenNamen) {
  schreiben("gut/b.txt", "b");
  for (const char* name : {"desktop.ini", "x.tmp", ".fennik-teile/a.teil", "CON.txt", "a:b", "leer ", "\xff\xfe.txt",
                           "y.tmp/drin.txt"})
    schreiben(name, "n");
  fs::create_symlink(wurzel / "gut/b.txt", wurzel / "verweis.txt");
  fs::create_directory_symlink(wurzel / "gut", wurzel / "verweis_ordner");
  ASSERT_EQ(::mkfifo((wurzel / "fifo").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un adresse{};
  adresse.sun_family = AF_UNIX;
  const auto sockpfad = (wurzel / "sock").string();
  std::snprintf(adresse.sun_path, sizeof adresse.sun_path, "%s", sockpfad.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse), 0);

  auto r = scannen();
  ::close(s);
  ASSERT_TRUE(r);
  std::vector<std::string> pfade;
  for (const auto& [p, e] : manifest) pfade.push_back(p);
  EXPECT_EQ(pfade, std::vector<std::string>{"gut/b.txt"});
}

TEST_F(Scan, ZuFrischWartetZukunftNicht) {
  schreiben("frisch.txt", "f", std::chrono::seconds(0));
  schreiben("zukunft.txt", "z", std::chrono::seconds(-3600));
  auto r = scannen();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->zu_frisch, std::vector<std::string>{"frisch.txt"});
  EXPECT_FALSE(manifest.contains("frisch.txt"));
  EXPECT_EQ(r->neu, std::vector<std::string>{"zukunft.txt"});
}

TEST_F(Scan, WurzelDieFehltOderLeerIst) {
  schreiben("a.txt", "a");
  ASSERT_TRUE(scannen());
  const auto vorher = manifest;

  // A link as root, a missing root, a root that is a file: missing.
  fs::create_directory_symlink(wurzel, platz / "link");
  EXPECT_FALSE(ordner_scannen(platz / "link", manifest, ICH));
  EXPECT_FALSE(ordner_scannen(platz / "nicht_da", manifest, ICH));
  EXPECT_FALSE(ordner_scannen(wurzel / "a.txt", manifest, ICH));

  // Emptied while live files are known (an unmounted drive looks so):
  // missing too, no tombstones.
  fs::remove(wurzel / "a.txt");
  EXPECT_FALSE(scannen());
  EXPECT_EQ(manifest, vorher);

  // A root holding anything at all is scanned; deletions then count.
  schreiben("desktop.ini", "x");
  auto r = scannen();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->geloescht, std::vector<std::string>{"a.txt"});
  // Empty with only tombstones known: nothing to guard.
  fs::remove(wurzel / "desktop.ini");
  EXPECT_TRUE(scannen());
}

TEST_F(Scan, UnlesbarerOrdnerLoeschtNichts) {
  schreiben("zu/x.txt", "x");
  schreiben("zu/tief/y.txt", "y");
  schreiben("offen/z.txt", "z");
  ASSERT_TRUE(scannen());
  fs::permissions(wurzel / "zu", fs::perms::none);
  fs::remove(wurzel / "offen/z.txt");
  {
    test::OhneRechte ohne;
    auto r = scannen();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->geloescht, std::vector<std::string>{"offen/z.txt"});
    EXPECT_TRUE(manifest.at("zu/x.txt").hash);
    EXPECT_TRUE(manifest.at("zu/tief/y.txt").hash);

    // A root that cannot be listed counts as missing.
    fs::permissions(wurzel, fs::perms::none);
    EXPECT_FALSE(scannen());
    fs::permissions(wurzel, fs::perms::owner_all);
  }
  EXPECT_TRUE(manifest.at("zu/x.txt").hash);
}

TEST(Version, ZaehltUndBleibtAmEnde) {
  proto::Versionsvektor v;
  version_erhoehen(v, "a");
  version_erhoehen(v, "a");
  EXPECT_EQ(v, (proto::Versionsvektor{{"a", 2}}));
  v["b"] = std::numeric_limits<std::uint64_t>::max();
  version_erhoehen(v, "b");
  EXPECT_EQ(v.at("b"), std::numeric_limits<std::uint64_t>::max());
}

TEST(Zeit, AufMillisekundenGegenNullGeschnitten) {
  struct Fall {
    timespec t;
    std::int64_t ms;
  };
  const Fall faelle[] = {
      {{0, 0}, 0},     {{1, 999999999}, 1999}, {{-1, 500000000}, -500},
      {{-2, 1}, -1999}, {{0, 999999}, 0},
  };
  for (const auto& f : faelle) EXPECT_EQ(zeit_ms(f.t), f.ms) << f.t.tv_sec << " " << f.t.tv_nsec;
}


// A folder left out (the data folder inside a shared home folder): neither
// it nor anything below it is listed; an entry from before becomes a tombstone.
TEST_F(Scan, AusgenommenerOrdnerFehlt) {
  schreiben("a.txt", "a");
  schreiben("daten/schluessel", "geheim");
  schreiben("daten/ordner/x.json", "{}");
  schreiben("datenweiter/z.txt", "z");
  manifest["daten/schluessel"] = proto::Eintrag{"daten/schluessel", 6, 1, hex_von("geheim"), {{ICH, 1}}, ICH};
  const std::optional<std::string> daten = "daten";
  auto r = ordner_scannen(wurzel, manifest, ICH, daten);
  ASSERT_TRUE(r);
  std::vector<std::string> pfade;
  for (const auto& [p, e] : manifest) pfade.push_back(p);
  EXPECT_EQ(pfade, (std::vector<std::string>{"a.txt", "daten/schluessel", "datenweiter/z.txt"}));
  EXPECT_FALSE(manifest.at("daten/schluessel").hash);
  EXPECT_EQ(r->geloescht, std::vector<std::string>{"daten/schluessel"});
  // A root that lies in the data folder is not scanned at all.
  Eintraege leer;
  EXPECT_FALSE(ordner_scannen(wurzel, leer, ICH, std::string()));
  EXPECT_TRUE(leer.empty());
}

// A chain of 2,040 folders: longer than a path the system takes in one go.
// Every file in it is found and hashed, each folder opened once.
TEST_F(Scan, TiefeKetteWirdGanzGelesen) {
  constexpr int TIEFE = 2040;
  const auto alt = [](int fd, const char* name) {
    const struct timespec zeiten[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(fd, name, zeiten, AT_SYMLINK_NOFOLLOW), 0);
  };
  const auto anlegen = [&](int fd, const char* name, std::string_view inhalt) {
    const int d = ::openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(d, 0);
    ASSERT_EQ(::write(d, inhalt.data(), inhalt.size()), static_cast<ssize_t>(inhalt.size()));
    ::close(d);
    alt(fd, name);
  };
  std::vector<int> fds{::open(wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::string pfad;
  for (int i = 0; i < TIEFE; ++i) {
    ASSERT_EQ(::mkdirat(fds.back(), "kette", 0755), 0);
    fds.push_back(::openat(fds.back(), "kette", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    pfad += "kette/";
    if (i == TIEFE / 2) anlegen(fds.back(), "mitte.txt", "mitte");
    // Far more open folders than a process may have: keep only a few.
    if (fds.size() > 8) {
      ::close(fds[fds.size() - 8]);
      fds[fds.size() - 8] = -1;
    }
  }
  anlegen(fds.back(), "unten.txt", "unten");
  schreiben("oben.txt", "oben");
  for (int fd : fds)
    if (fd >= 0) ::close(fd);

  auto r = scannen();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->gesperrt.empty());
  ASSERT_EQ(manifest.size(), 3u);
  const std::string unten = pfad + "unten.txt";
  ASSERT_TRUE(manifest.count(unten));
  EXPECT_EQ(manifest.at(unten).hash, hex_von("unten"));
  std::string mitte;
  for (int i = 0; i <= TIEFE / 2; ++i) mitte += "kette/";
  EXPECT_EQ(manifest.at(mitte + "mitte.txt").hash, hex_von("mitte"));

  // Nothing changed: the rescan changes nothing.
  const auto vorher = manifest;
  r = scannen();
  ASSERT_TRUE(r);
  EXPECT_EQ(manifest, vorher);

  // fs::remove_all cannot take paths this long: from the bottom up, by folder.
  int fd = ::open(wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < TIEFE; ++i) {
    const int unter = ::openat(fd, "kette", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = unter;
  }
  for (int i = 0; i < TIEFE; ++i) {
    (void)::unlinkat(fd, "unten.txt", 0);
    (void)::unlinkat(fd, "mitte.txt", 0);
    const int oben = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = oben;
    ASSERT_EQ(::unlinkat(fd, "kette", AT_REMOVEDIR), 0);
  }
  ::close(fd);
}

}  // namespace
}  // namespace fennik::scan

/*
 * Builds small trees of files, folders, links and pipes in a temporary folder, passes chosen paths
 * to dateiliste_bauen and checks the list that comes back. In an entry, pfad is the name offered
 * to others, while quelle, and wurzel joined with unter, lead to the file on disk; the tests
 * compare the two sides separately because renaming and repair of bytes touch only the first.
 * Expected lists are written in full and in order, so a change of the walking order fails here as
 * well. An empty list counts as success; an unreadable or missing item fails the whole call.
 */
#include "pfad/dateiliste.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fennik::pfad {
namespace {

namespace fs = std::filesystem;

class Dateiliste : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template has to be a writable string;
    // afterwards it holds the real folder name.
    std::string muster = (fs::temp_directory_path() / "fennik-dateiliste-XXXXXX").string();
    ASSERT_NE(::mkdtemp(muster.data()), nullptr);
    wurzel_ = muster;
    // mkdtemp creates the folder for its owner alone. UnlesbaresScheitertGanz looks at it as
    // another user, who has to get through this folder to reach the one that is really locked.
    fs::permissions(wurzel_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code egal;
    // A test may leave a folder without any permissions, which remove_all could not empty. The
    // iterator hands out a folder before descending into it, so the rights are back in time. Links
    // are left alone because changing permissions through one would change its target.
    for (const auto& e : fs::recursive_directory_iterator(wurzel_, egal))
      if (e.is_directory(egal) && !e.is_symlink(egal)) fs::permissions(e.path(), fs::perms::owner_all, egal);
    fs::remove_all(wurzel_, egal);
  }

  fs::path datei(const fs::path& relativ, std::size_t groesse = 0) {
    const auto p = wurzel_ / relativ;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the file has its full size on
    // disk before the path is returned.
    std::ofstream(p, std::ios::binary) << std::string(groesse, 'x');
    return p;
  }
  fs::path ordner(const fs::path& relativ) {
    const auto p = wurzel_ / relativ;
    fs::create_directories(p);
    return p;
  }
  // The target is stored as given and need not exist, which is how the tests make links that lead
  // nowhere.
  fs::path verweis(const fs::path& relativ, const fs::path& ziel) {
    const auto p = wurzel_ / relativ;
    fs::create_directories(p.parent_path());
    fs::create_symlink(ziel, p);
    return p;
  }

  static std::vector<std::string> pfade(const std::vector<Angebotsdatei>& liste) {
    std::vector<std::string> aus;
    for (const auto& d : liste) aus.push_back(d.pfad);
    return aus;
  }

  fs::path wurzel_;
};

// Files are created out of order on purpose, so the expected order can only come from
// dateiliste_bauen and not from the order of creation.
TEST_F(Dateiliste, OrdnerWirdInDerFestenReihenfolgeDurchlaufen) {
  datei("A/b.txt", 2);
  datei("A/a.txt", 1);
  datei("A/X/x1", 3);
  datei("A/Y/y1", 4);
  datei("A/Y/C");
  datei("A/Y/a");
  datei("A/Y/b");
  datei("A/Y/tief/unten/z", 5);
  // Folders without files leave no trace in the list, however deep they are nested.
  ordner("A/leer/auch_leer");
  datei("A/halb.fennik-teil", 9);
  // A folder with the suffix is left out together with its content, although "drin" itself has an
  // ordinary name.
  datei("A/teile.fennik-teil/drin", 9);
  datei("A/.fennik-teil", 6);  // exactly the suffix, 12 bytes: left out too
  // Links met on the way are skipped whatever they lead to: a file, a folder or nothing. Following
  // the second one would list x1 twice.
  verweis("A/zeigt_auf_datei", wurzel_ / "A/a.txt");
  verweis("A/zeigt_auf_ordner", wurzel_ / "A/X");
  verweis("A/ins_leere", wurzel_ / "gibt_es_nicht");

  auto liste = dateiliste_bauen({wurzel_ / "A"});
  ASSERT_TRUE(liste) << liste.fehler().beschreibung();
  // A folder's own files come before its subfolders, sorted by byte value, so "C" (0x43) precedes
  // "a" (0x61). The subfolders follow in descending order: Y with everything beneath it, including
  // tief, and then X.
  EXPECT_THAT(pfade(*liste), ::testing::ElementsAre("A/a.txt", "A/b.txt", "A/Y/C", "A/Y/a", "A/Y/b", "A/Y/y1",
                                                    "A/Y/tief/unten/z", "A/X/x1"));
  const std::vector<std::uint64_t> groessen = {1, 2, 0, 0, 0, 4, 5, 3};
  for (std::size_t i = 0; i < liste->size(); ++i) EXPECT_EQ((*liste)[i].groesse, groessen[i]) << i;
  EXPECT_EQ((*liste)[0].quelle, wurzel_ / "A" / "a.txt");
  EXPECT_EQ((*liste)[6].quelle, wurzel_ / "A" / "Y" / "tief" / "unten" / "z");
}

// Many chosen items of one name, in every spelling of case, with numbered
// names chosen in between: each gets the first number still free.
TEST_F(Dateiliste, VieleGleicheNamen) {
  // Three files on disk are enough, since the same path may be chosen repeatedly and still gets an
  // entry of its own each time.
  datei("1/a.txt");
  datei("2/A.TXT");
  datei("3/a (5).txt");
  std::vector<fs::path> gewaehlt;
  std::vector<std::string> erwartet;
  for (int i = 1; i <= 3000; ++i) {
    if (i == 4) {
      gewaehlt.push_back(wurzel_ / "3/a (5).txt");
      erwartet.push_back("a (5).txt");
    }
    gewaehlt.push_back(wurzel_ / (i % 2 ? "1/a.txt" : "2/A.TXT"));
    // The numbers 1 to 4 go to the first four items, but "a (5).txt" was chosen just before the
    // fourth and holds 5. Item 5 therefore becomes "a (6).txt", and from there on the number stays
    // one ahead, up to "A (3001).TXT" for item 3000. Spelling follows the item, while the counting
    // ignores case.
    const int n = i < 5 ? i : i + 1;
    const std::string stamm = i % 2 ? "a" : "A";
    const std::string endung = i % 2 ? ".txt" : ".TXT";
    erwartet.push_back(n == 1 ? stamm + endung : stamm + " (" + std::to_string(n) + ")" + endung);
  }
  auto liste = dateiliste_bauen(gewaehlt);
  ASSERT_TRUE(liste) << liste.fehler().beschreibung();
  EXPECT_EQ(pfade(*liste), erwartet);
}

// Where each file is served from: beneath the folder holding the chosen
// item, by the names on the way, and which file it was when listed.
TEST_F(Dateiliste, JedeDateiKenntIhreWurzelUndIhrenInode) {
  datei("A/Y/y1", 4);
  datei("b.txt", 1);
  // The trailing slash on "A/" must not change the result: the root is still the folder above A,
  // and unter still begins with "A".
  auto liste = dateiliste_bauen({wurzel_ / "A/", wurzel_ / "b.txt"});
  ASSERT_TRUE(liste) << liste.fehler().beschreibung();
  ASSERT_EQ(liste->size(), 2u);
  const std::pair<fs::path, fs::path> erwartet[] = {{wurzel_, "A/Y/y1"}, {wurzel_, "b.txt"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& d = (*liste)[i];
    EXPECT_EQ(d.wurzel, erwartet[i].first) << i;
    EXPECT_EQ(d.unter, erwartet[i].second) << i;
    struct stat st {};
    // Reading device and inode through wurzel / unter also proves that the two parts joined lead
    // to the listed file.
    ASSERT_EQ(::lstat((d.wurzel / d.unter).c_str(), &st), 0);
    EXPECT_EQ(d.geraet, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(d.inode, static_cast<std::uint64_t>(st.st_ino));
  }
  // A chosen path with no name of its own is its own root.
  auto wurzel = dateiliste_bauen({wurzel_ / "A" / "Y" / ".."});
  ASSERT_TRUE(wurzel);
  ASSERT_EQ(wurzel->size(), 1u);
  // Paths compare by their text, so this also demands that ".." is kept and not resolved to the
  // folder A.
  EXPECT_EQ((*wurzel)[0].wurzel, wurzel_ / "A" / "Y" / "..");
  EXPECT_EQ((*wurzel)[0].unter, fs::path("Y/y1"));
}

TEST_F(Dateiliste, ObersteNamenWerdenEindeutig) {
  struct Fall {
    std::vector<fs::path> gewaehlt;  // relative to the temp folder, in order
    std::vector<std::string> erwartet;
  };
  datei("1/a.txt");
  datei("2/a.txt");
  datei("3/a (2).txt");
  datei("1/Bericht.PDF");
  datei("2/bericht.pdf");
  datei("1/Fotos/bild.jpg");
  datei("2/Fotos/bild.jpg");
  datei("1/.profile");
  datei("2/.profile");
  datei("1/archiv.tar.gz");
  datei("2/archiv.tar.gz");
  verweis("4/a.txt", wurzel_ / "1/a.txt");
  datei("1/eigen.fennik-teil");
  // Numbers go before the last ending ("archiv.tar (2).gz"), after the whole name if its only dot
  // leads (".profile (2)"), and on a folder rather than on the files in it. In the second row "a
  // (2).txt" is already taken by a chosen item, so the third one moves on to 3. The last row shows
  // that a file with the suffix is kept if it was chosen directly.
  const Fall faelle[] = {
      {{"1/a.txt", "2/a.txt"}, {"a.txt", "a (2).txt"}},
      {{"1/a.txt", "3/a (2).txt", "2/a.txt"}, {"a.txt", "a (2).txt", "a (3).txt"}},
      {{"1/Bericht.PDF", "2/bericht.pdf"}, {"Bericht.PDF", "bericht (2).pdf"}},
      {{"1/Fotos", "2/Fotos/"}, {"Fotos/bild.jpg", "Fotos (2)/bild.jpg"}},
      {{"1/.profile", "2/.profile"}, {".profile", ".profile (2)"}},
      {{"1/archiv.tar.gz", "2/archiv.tar.gz"}, {"archiv.tar.gz", "archiv.tar (2).gz"}},
      {{"1/a.txt", "1/a.txt"}, {"a.txt", "a (2).txt"}},
      {{"4/a.txt", "1/a.txt"}, {"a (2).txt"}},  // the link keeps its name reserved
      {{"1/eigen.fennik-teil"}, {"eigen.fennik-teil"}},
  };
  for (const auto& f : faelle) {
    std::vector<fs::path> gewaehlt;
    for (const auto& g : f.gewaehlt) gewaehlt.push_back(wurzel_ / g);
    auto liste = dateiliste_bauen(gewaehlt);
    ASSERT_TRUE(liste) << liste.fehler().beschreibung();
    EXPECT_EQ(pfade(*liste), f.erwartet) << f.gewaehlt.front();
  }

  // A path that names no last component (a root, or one ending in "..") is
  // offered as "Laufwerk".
  datei("L/f");
  // L/x has to exist for "L/x/.." to resolve; being empty, it adds no entry.
  ordner("L/x");
  auto ohne_namen = dateiliste_bauen({wurzel_ / "L/x/..", wurzel_ / "L/x/.."});
  ASSERT_TRUE(ohne_namen) << ohne_namen.fehler().beschreibung();
  EXPECT_EQ(pfade(*ohne_namen), (std::vector<std::string>{"Laufwerk/f", "Laufwerk (2)/f"}));

  auto zweimal = dateiliste_bauen({wurzel_ / "1/a.txt", wurzel_ / "1/a.txt"});
  ASSERT_TRUE(zweimal);
  // Only the offered names differ; both entries read the same file.
  EXPECT_EQ((*zweimal)[0].quelle, (*zweimal)[1].quelle);
}

TEST_F(Dateiliste, NichtsZuSenden) {
  ordner("nur_leere/a/b");
  ordner("nur_leere/c");
  verweis("nur_links/x", wurzel_ / "nur_leere");
  // The link is not followed, so it makes no difference whether its target exists.
  verweis("nur_links/y", "/etc/hostname");
  datei("nur_teile/f.fennik-teil", 3);
  verweis("link_gewaehlt", wurzel_ / "nur_teile");
  // A pipe is neither a regular file nor a folder. It is passed over without an error.
  ASSERT_EQ(::mkfifo((wurzel_ / "rohr").c_str(), 0600), 0);

  for (const char* g : {"nur_leere", "nur_links", "nur_teile", "link_gewaehlt", "rohr"}) {
    auto liste = dateiliste_bauen({wurzel_ / g});
    ASSERT_TRUE(liste) << g << ": " << liste.fehler().beschreibung();
    EXPECT_TRUE(liste->empty()) << g;
  }
  auto keine = dateiliste_bauen({});
  ASSERT_TRUE(keine);
  EXPECT_TRUE(keine->empty());
}

TEST_F(Dateiliste, GrosseDateiUndFremdeBytes) {
  const auto gross = datei("O/gross.bin");
  // 5 GiB is more than 32 bits can hold: cut to 32 bits, the size would come out as 1 GiB.
  ASSERT_EQ(::truncate(gross.c_str(), 5LL << 30), 0);  // sparse, costs no space
  // 0xff and 0xfe cannot occur in UTF-8 and count as one broken piece each; 0xe2 0x82 is the start
  // of a three-byte character and counts as one piece together. The literal is split before "e"
  // because the escape would otherwise take it as a further hex digit.
  const std::string roh = "kaputt\xff\xfe" "e\xe2\x82.txt";
  datei(fs::path("O") / roh, 7);

  auto liste = dateiliste_bauen({wurzel_ / "O"});
  ASSERT_TRUE(liste) << liste.fehler().beschreibung();
  ASSERT_EQ(liste->size(), 2u);
  EXPECT_EQ((*liste)[0].pfad, "O/gross.bin");
  EXPECT_EQ((*liste)[0].groesse, 5ULL << 30);
  // One replacement per broken piece; the file is still read by its real name.
  EXPECT_EQ((*liste)[1].pfad, "O/kaputt\uFFFD\uFFFDe\uFFFD.txt");
  EXPECT_EQ((*liste)[1].quelle, wurzel_ / "O" / roh);
  EXPECT_EQ((*liste)[1].groesse, 7u);
}

TEST_F(Dateiliste, UnlesbaresScheitertGanz) {
  datei("da.txt");
  // The first item is readable, yet one missing item is enough for no list at all.
  auto fehlt = dateiliste_bauen({wurzel_ / "da.txt", wurzel_ / "weg.txt"});
  ASSERT_FALSE(fehlt);
  EXPECT_TRUE(fehlt.fehler().hat_ioart(IoArt::NichtGefunden)) << fehlt.fehler().beschreibung();

  datei("B/gut.txt");
  datei("B/C/D/geheim/x.txt");
  fs::permissions(wurzel_ / "B/C/D/geheim", fs::perms::none);
  const auto b = wurzel_ / "B";
  // Root reads every folder: look as nobody, in a child process of its own.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        auto liste = dateiliste_bauen({b});
        std::_Exit(!liste && liste.fehler().hat_ioart(IoArt::KeinZugriff) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fennik::pfad

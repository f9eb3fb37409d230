/*
 * Starts the service on temporary data folders and checks what a start leaves there: key file,
 * settings, device name and the hold on the folder. The fixture's starten() runs the start to its
 * end on laufzeit and keeps the service in gestartet for TearDown to shut down. A test that starts
 * twice on one folder calls TearDown itself, clears gestartet and waits until a weak_ptr expires,
 * since the first service holds the folder while it lives.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "dienst/datenordner.h"
#include "pfad/namen.h"
#include "hilfe.h"

namespace fennik::dienst::test {
namespace {

// A missing file reads as "", the same as an empty one.
std::string lesen(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts a service on `datenordner` in a process of its own; its exit code.
int dienst_in_prozess(const std::filesystem::path& datenordner) {
  // Named strings, because argv points into them until posix_spawn has returned.
  const std::string hilfe = FENNIK_DIENST_HILFE, ordner = datenordner.string();
  char* argv[] = {const_cast<char*>(hilfe.c_str()), const_cast<char*>(ordner.c_str()), nullptr};
  pid_t kind = 0;
  if (::posix_spawn(&kind, hilfe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit code and gives -1, so a crash can't pass for the refused
  // start that a test expects as 1.
  if (::waitpid(kind, &status, 0) != kind || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void schreiben(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    // setenv in one test lasts for the whole process, so both names are cleared before each test.
    unsetenv("COMPUTERNAME");
    unsetenv("HOSTNAME");
    laufzeit.starten();
  }
  Ergebnis<std::shared_ptr<Dienst>> starten(const std::filesystem::path& ordner) {
    auto r = laufzeit.blockierend_ausfuehren(dienst_starten(ordner, melder));
    if (r) gestartet.push_back(*r);
    return r;
  }
  void TearDown() override {
    for (auto& d : gestartet) {
      d->abschaltung.abbrechen();
      laufzeit.blockierend_ausfuehren(d->endpunkt.schliessen());
    }
  }
  // Declared first, hence destroyed last: the services in gestartet are let go while it still
  // exists.
  plattform::laufzeit::Laufzeit laufzeit{3, 2};
  std::shared_ptr<AufzeichnenderMelder> melder = std::make_shared<AufzeichnenderMelder>();
  std::vector<std::shared_ptr<Dienst>> gestartet;
  TempOrdner tmp;
};

TEST_F(Start, ErsterStartLegtOrdnerSchluesselUndEinstellungenAn) {
  setenv("COMPUTERNAME", "  Büro\tPC  ", 1);
  const auto daten = tmp.pfad() / "neu" / "fennik";
  auto d = starten(daten);
  ASSERT_TRUE(d) << d.fehler().beschreibung();

  EXPECT_TRUE(std::filesystem::is_directory(daten / "ordner"));
  const auto schluessel = lesen(daten / "schluessel");
  EXPECT_TRUE(std::regex_match(schluessel, std::regex("[0-9a-f]{64}"))) << schluessel;
  // The mask drops the set-uid, set-gid and sticky bits, leaving exactly 0600 to compare for the
  // key and 0700 for the folder.
  EXPECT_EQ((std::filesystem::status(daten / "schluessel").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(daten).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  EXPECT_EQ((*d)->speicher.name, "BüroPC");
  // Read from disk: the first start has saved the name, not just set it in memory.
  EXPECT_EQ(einstellungen_laden(daten).name, "BüroPC");
  const auto id = plattform::quic::schluessel_hex((*d)->endpunkt.id());
  EXPECT_EQ((*d)->eigene_id, id.substr(0, 16));
}

TEST_F(Start, VorhandenerSchluesselInGrossbuchstabenMitZeilenende) {
  const std::string hex = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  std::filesystem::create_directories(tmp.pfad());
  schreiben(tmp.pfad() / "schluessel", hex + "\n");
  std::string id;
  std::weak_ptr<Dienst> erster;
  {
    // The block lets go of `a`; held on, it would keep the service alive and erster would never
    // expire.
    auto a = starten(tmp.pfad());
    ASSERT_TRUE(a) << a.fehler().beschreibung();
    EXPECT_EQ(lesen(tmp.pfad() / "schluessel"), hex + "\n");
    id = (*a)->eigene_id;
    erster = *a;
  }
  TearDown();
  gestartet.clear();
  // The first service lets go of the data folder when it ends.
  ASSERT_TRUE(warten_bis([&] { return erster.expired(); }));
  auto b = starten(tmp.pfad());
  ASSERT_TRUE(b);
  // The same id shows that the key came from the file, in capitals and with a line end, and wasn't
  // made anew.
  EXPECT_EQ((*b)->eigene_id, id);
}

TEST_F(Start, SchluesselDateiFaelle) {
  struct Fall {
    const char* name;
    std::string inhalt;
    bool startet;
    bool neuer_schluessel;
  };
  // Parentheses matter: braces would take 64 as a character and give the two characters "@a".
  const std::string gut(64, 'a');
  // Wrong length or broken UTF-8 means the file is replaced by a new key; 64 characters that
  // aren't all hex digits stop the start and leave the file alone. Blanks at the ends don't count:
  // the last case has 68 bytes but 64 digits.
  const Fall faelle[] = {
      {"63 Ziffern", std::string(63, 'a'), true, true},
      {"65 Ziffern", std::string(65, 'a'), true, true},
      {"kein UTF-8", "\xff" + std::string(63, 'a'), true, true},
      {"64 Zeichen mit g", std::string(63, 'a') + "g", false, false},
      {"64 Zeichen mit +", "+" + std::string(63, 'a'), false, false},
      {"gut mit Leerraum", "  " + gut + " \n", true, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    TempOrdner ordner;
    schreiben(ordner.pfad() / "schluessel", f.inhalt);
    auto d = starten(ordner.pfad());
    ASSERT_EQ(static_cast<bool>(d), f.startet);
    const auto jetzt = lesen(ordner.pfad() / "schluessel");
    if (f.neuer_schluessel) {
      EXPECT_NE(jetzt, f.inhalt);
      EXPECT_EQ(jetzt.size(), 64u);
      // The old file is kept aside, never lost.
      EXPECT_EQ(lesen(ordner.pfad() / "schluessel.alt"), f.inhalt);
    } else {
      EXPECT_EQ(jetzt, f.inhalt);
    }
  }
}

TEST_F(Start, UnlesbareSchluesselDateiStopptDenStart) {
  // A folder where the key file should be: it exists but cannot be read.
  std::filesystem::create_directories(tmp.pfad() / "schluessel");
  auto d = starten(tmp.pfad());
  EXPECT_FALSE(d);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.pfad() / "schluessel"));
}

TEST_F(Start, Geraetename) {
  char roh[256] = {};
  ASSERT_EQ(::gethostname(roh, sizeof roh - 1), 0);
  const std::string rechner = pfad::name_bereinigen(roh);
  struct Fall {
    const char* gespeichert;
    const char* computername;
    const char* hostname;
    const char* erwartet;
  };
  // The saved name wins and keeps its blanks, unless it is empty or all blank; then COMPUTERNAME,
  // HOSTNAME and the host name follow in turn. A COMPUTERNAME that is set but empty ends the
  // search: the fourth case gives "?", not "host".
  const Fall faelle[] = {
      {"", "Laptop", "host", "Laptop"},
      {"   ", nullptr, "host", "host"},
      {"", nullptr, nullptr, rechner.c_str()},
      {"", "", "host", "?"},
      {" Mein PC ", "Laptop", nullptr, " Mein PC "},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.erwartet);
    unsetenv("COMPUTERNAME");
    unsetenv("HOSTNAME");
    if (f.computername) setenv("COMPUTERNAME", f.computername, 1);
    if (f.hostname) setenv("HOSTNAME", f.hostname, 1);
    TempOrdner ordner;
    Speicher s;
    s.name = f.gespeichert;
    ASSERT_TRUE(einstellungen_schreiben(ordner.pfad(), *speicher_schreiben(s)));
    auto d = starten(ordner.pfad());
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->speicher.name, f.erwartet);
  }
}

TEST_F(Start, UnlesbareEinstellungenGebenVorgabenUndBleibenErhalten) {
  setenv("HOSTNAME", "host", 1);
  schreiben(tmp.pfad() / "einstellungen.json", "{kaputt");
  auto d = starten(tmp.pfad());
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->speicher.name, "host");
  EXPECT_EQ(lesen(tmp.pfad() / "einstellungen.json.defekt"), "{kaputt");
}

// One service per data folder: a second start on the folder fails with a
// clear error, in this process and in another; once the first service has
// ended, the folder is free again.
TEST_F(Start, EinDienstJeDatenordner) {
  std::weak_ptr<Dienst> erster;
  {
    auto d = starten(tmp.pfad());
    ASSERT_TRUE(d) << d.fehler().beschreibung();
    erster = *d;
  }
  auto zweiter = starten(tmp.pfad());
  // gestartet still owns the first service, though `d` is gone.
  ASSERT_FALSE(zweiter);
  EXPECT_NE(zweiter.fehler().beschreibung().find("wird schon von einem anderen Dienst benutzt"), std::string::npos)
      << zweiter.fehler().beschreibung();
  EXPECT_EQ(dienst_in_prozess(tmp.pfad()), 1);

  TearDown();
  gestartet.clear();
  ASSERT_TRUE(warten_bis([&] { return erster.expired(); }));
  EXPECT_EQ(dienst_in_prozess(tmp.pfad()), 0);
  auto wieder = starten(tmp.pfad());
  EXPECT_TRUE(wieder) << wieder.fehler().beschreibung();
}

TEST_F(Start, VieleGleichzeitigeSpeichernHinterlassenDieLetzteAenderung) {
  auto d = starten(tmp.pfad());
  ASSERT_TRUE(d);
  auto& dienst = **d;
  std::vector<std::thread> threads;
  std::atomic<int> zaehler{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        {
          std::lock_guard sperre(dienst.speicher_sperre);
          // Counting under the lock makes the order of numbers the order of writes, so 8 threads
          // with 50 rounds end at "Name 400"; counted outside, 399 could overwrite 400.
          dienst.speicher.name = "Name " + std::to_string(++zaehler);
        }
        einstellungen_speichern(dienst);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Saves may still be under way after the join; the file is read only once they're done.
  einstellungen_abwarten(dienst);
  EXPECT_EQ(einstellungen_laden(tmp.pfad()).name, "Name 400");
}

}  // namespace
}  // namespace fennik::dienst::test

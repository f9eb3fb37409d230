// Two real services keep a folder in sync: stories from the user's side.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "../scan/ohne_rechte.h"
#include "dienst/ansicht.h"
#include "scan/scan.h"
#include "abgleich.h"

namespace {
// The file systems here store every name the path rules let through.  One
// that does not (a shorter name limit, an encoding it refuses) is played at
// the system call: a rename onto this name fails as such a file system fails it.
std::atomic<const char*> unspeicherbar{nullptr};
}  // namespace

extern "C" int renameat(int altordner, const char* alt, int neuordner, const char* neu) noexcept {
  const char* name = unspeicherbar.load();
  if (name && std::strcmp(neu, name) == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, altordner, alt, neuordner, neu, 0));
}

namespace fennik::dienst::test {
namespace {

using std::chrono::minutes;

TEST_F(Abgleich, AenderungKommtAn) {
  schreiben(wurzel_a / "doku" / "brief.txt", "Liebe Berta");
  schreiben(wurzel_a / "leer.txt", "");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "doku" / "brief.txt") == "Liebe Berta"; }));
  ASSERT_TRUE(warten_bis([&] { return einig(); }));
  EXPECT_EQ(inhalt(wurzel_b / "leer.txt"), "");
  // The partner's time, to the millisecond.
  auto ms = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return scan::zeit_ms(st.st_mtim);
  };
  EXPECT_EQ(ms(wurzel_b / "doku" / "brief.txt"), ms(wurzel_a / "doku" / "brief.txt"));
  EXPECT_FALSE(fs::exists(wurzel_b / ".fennik-teile"));

  // An edit: the watcher wakes Anna's folder, the change travels.
  schreiben(wurzel_a / "doku" / "brief.txt", "Liebe Berta, hallo!", minutes(5));
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "doku" / "brief.txt") == "Liebe Berta, hallo!"; }));
  ASSERT_TRUE(warten_bis([&] { return einig(); }));
  const auto log = verlauf(b);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].art, AktivitaetArt::Geaendert);
  EXPECT_EQ(log[0].pfad, "doku/brief.txt");
  EXPECT_EQ(log[0].wer, "Anna");
  EXPECT_TRUE(verlauf(a).empty());  // only what sessions did to the local folder
  auto w = arbeiter(b);
  std::lock_guard sperre(w->stand_sperre);
  EXPECT_TRUE(w->stand.partner[id_a].letzter_abgleich);
  EXPECT_EQ(w->stand.dateien, 2u);
}

// The end of a session hands its saves to the pool; a stop of the service
// right after it still leaves them on the disk.
TEST_F(Abgleich, ZustandUeberlebtDenHaltGleichNachDerSitzung) {
  schreiben(wurzel_a / "brief.txt", "Liebe Berta");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "brief.txt") == "Liebe Berta" && einig(); }));
  ASSERT_EQ(verlauf(b).size(), 1u);
  // Kept past the stop: what it holds then is what the disk must hold.
  auto w = arbeiter(b);
  b.stoppen();

  const auto datei = manifestdatei_fuer(b.daten, ORDNER);
  std::lock_guard m(w->manifest_sperre);
  std::lock_guard s(w->stand_sperre);
  EXPECT_EQ(w->manifest.count("brief.txt"), 1u);
  EXPECT_EQ(manifestdatei_laden(datei), w->manifest);
  EXPECT_EQ(verlaufdatei_laden(verlaufdatei_fuer(datei)), w->stand.verlauf);
}

TEST_F(Abgleich, BeideAendernDieNeuereGewinnt) {
  schreiben(wurzel_a / "plan.txt", "alt");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "plan.txt") == "alt" && einig(); }));

  beide_aendern("plan.txt", "Annas Plan", "Bertas neuerer Plan");
  ASSERT_TRUE(warten_bis(
      [&] { return kopien_von_anna(wurzel_a).size() == 1 && kopien_von_anna(wurzel_b).size() == 1 && einig(); }));
  EXPECT_EQ(inhalt(wurzel_a / "plan.txt"), "Bertas neuerer Plan");
  EXPECT_EQ(inhalt(wurzel_b / "plan.txt"), "Bertas neuerer Plan");
  EXPECT_EQ(inhalt(wurzel_a / kopien_von_anna(wurzel_a)[0]), "Annas Plan");
  EXPECT_EQ(kopien_von_anna(wurzel_a), kopien_von_anna(wurzel_b));
  EXPECT_EQ(namen_in(wurzel_a).size(), 2u);
  // Anna made the copy: her hint, her log line.
  const auto hinweise = a.melder->hinweise();
  ASSERT_EQ(hinweise.size(), 1u);
  EXPECT_EQ(hinweise[0], (Hinweis{Hinweis::Konflikt{"Geteilt", "plan.txt"}}));
  EXPECT_TRUE(b.melder->hinweise().empty());
  EXPECT_EQ(verlauf(a).back().art, AktivitaetArt::Konflikt);
}

TEST_F(Abgleich, KonfliktMitLangemNamenWirdGeloest) {
  // 244 bytes: with the addition the copy's name would pass 255.
  std::string lang;
  for (int i = 0; i < 120; ++i) lang += "\xC3\xA4";
  lang += ".txt";
  schreiben(wurzel_a / lang, "alt");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / lang) == "alt" && einig(); }));

  beide_aendern(lang, "Anna", "Berta neuer");
  ASSERT_TRUE(warten_bis(
      [&] { return kopien_von_anna(wurzel_a).size() == 1 && kopien_von_anna(wurzel_b).size() == 1 && einig(); }));
  EXPECT_EQ(inhalt(wurzel_a / lang), "Berta neuer");
  EXPECT_EQ(inhalt(wurzel_b / lang), "Berta neuer");
  const auto kopie = kopien_von_anna(wurzel_a)[0];
  EXPECT_LE(kopie.size(), 255u);
  EXPECT_TRUE(kopie.ends_with(").txt")) << kopie;
  EXPECT_EQ(inhalt(wurzel_b / kopie), "Anna");
  auto w = arbeiter(a);
  std::lock_guard sperre(w->stand_sperre);
  EXPECT_TRUE(w->stand.gesperrt.empty());
  EXPECT_TRUE(w->stand.blockiert.empty());
}

TEST_F(Abgleich, DateiGegenOrdnerGleichenNamens) {
  // Anna has a file where Berta has a folder: the file is kept under a
  // conflict name, the folder comes over, and nothing stays half fetched.
  schreiben(wurzel_a / "x", "Annas Datei");
  schreiben(wurzel_a / "bleibt.txt", "b");
  schreiben(wurzel_b / "x" / "y.txt", "in Bertas Ordner");
  starten();
  ASSERT_TRUE(warten_bis([&] {
    return inhalt(wurzel_a / "x" / "y.txt") == "in Bertas Ordner" && inhalt(wurzel_b / "bleibt.txt") &&
           kopien_von_anna(wurzel_a).size() == 1 && kopien_von_anna(wurzel_b).size() == 1 && einig() &&
           blockiert(b).empty();
  }));
  EXPECT_EQ(inhalt(wurzel_a / kopien_von_anna(wurzel_a)[0]), "Annas Datei");
  EXPECT_EQ(inhalt(wurzel_b / kopien_von_anna(wurzel_a)[0]), "Annas Datei");
  EXPECT_EQ(inhalt(wurzel_b / "x" / "y.txt"), "in Bertas Ordner");
  EXPECT_FALSE(fs::exists(wurzel_a / ".fennik-teile"));
  EXPECT_FALSE(fs::exists(wurzel_b / ".fennik-teile"));
  EXPECT_TRUE(blockiert(a).empty());
  const auto log = verlauf(a);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const Aktivitaet& x) {
    return x.art == AktivitaetArt::Konflikt && x.pfad == "x";
  }));
}

TEST_F(Abgleich, UnmoeglicherSchrittWirdGezeigtBisErGeht) {
  // A link on Anna's side where Berta has a folder: Berta's file cannot come.
  schreiben(wurzel_b / "v" / "y.txt", "y");
  schreiben(wurzel_b / "gut.txt", "g");
  fs::create_directory_symlink(platz.pfad(), wurzel_a / "v");
  starten();
  const std::vector<Blockiert> erwartet{{"v/y.txt", "weg_versperrt", id_b}};
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_a / "gut.txt") && blockiert(a) == erwartet; }));
  auto log = verlauf(a);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Aktivitaet& x) {
              return x.art == AktivitaetArt::Blockiert && x.pfad == "v/y.txt";
            }),
            1);
  const auto json = ansicht_json(ansicht_bauen(*a.dienst));
  EXPECT_NE(json.find(R"("blockiert":[{"pfad":"v/y.txt","grund":"weg_versperrt"}])"), std::string::npos) << json;
  // A later round neither logs it again nor loses it.
  arbeiter(a)->wecker.wecken();
  arbeiter(b)->wecker.wecken();
  schreiben(wurzel_b / "noch.txt", "n");
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_a / "noch.txt").has_value(); }));
  EXPECT_EQ(blockiert(a), erwartet);
  log = verlauf(a);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const Aktivitaet& x) { return x.art == AktivitaetArt::Blockiert; }),
            1);

  // The link goes: the file comes and the step is no longer listed.
  fs::remove(wurzel_a / "v");
  arbeiter(a)->geaendert = true;
  arbeiter(a)->wecker.wecken();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_a / "v" / "y.txt") == "y" && blockiert(a).empty(); }));
}

TEST_F(Abgleich, NameDenDieseSeiteNichtSpeichernKannWirdGezeigtBisErGeht) {
  struct Grenze {
    Grenze() { unspeicherbar = "sehr-langer-name.txt"; }
    ~Grenze() { unspeicherbar = nullptr; }
  };
  std::optional<Grenze> grenze{std::in_place};
  schreiben(wurzel_b / "ecke" / "sehr-langer-name.txt", "lang");
  schreiben(wurzel_b / "gut.txt", "g");
  starten();
  const std::vector<Blockiert> erwartet{{"ecke/sehr-langer-name.txt", "name_nicht_speicherbar", id_b}};
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_a / "gut.txt") && blockiert(a) == erwartet; }));
  auto zaehlen = [&] {
    const auto log = verlauf(a);
    return std::count_if(log.begin(), log.end(), [](const Aktivitaet& x) {
      return x.art == AktivitaetArt::Blockiert && x.pfad == "ecke/sehr-langer-name.txt";
    });
  };
  EXPECT_EQ(zaehlen(), 1);
  const auto json = ansicht_json(ansicht_bauen(*a.dienst));
  EXPECT_NE(json.find(R"("gesperrt":[],"blockiert":[{"pfad":"ecke/sehr-langer-name.txt","grund":"name_nicht_speicherbar"}])"),
            std::string::npos)
      << json;
  // Another round: still shown, logged once.
  schreiben(wurzel_b / "noch.txt", "n");
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_a / "noch.txt").has_value(); }));
  EXPECT_EQ(blockiert(a), erwartet);
  EXPECT_EQ(zaehlen(), 1);

  // The name fits again (the folder on another drive, say): the file comes, the step goes.
  grenze.reset();
  arbeiter(a)->geaendert = true;
  arbeiter(a)->wecker.wecken();
  ASSERT_TRUE(warten_bis(
      [&] { return inhalt(wurzel_a / "ecke" / "sehr-langer-name.txt") == "lang" && blockiert(a).empty() && einig(); }));
  EXPECT_FALSE(fs::exists(wurzel_a / ".fennik-teile"));
}

TEST_F(Abgleich, NamenDieNichtAbgeglichenWerdenSindGezaehlt) {
  schreiben(wurzel_a / "gut.txt", "g");
  schreiben(wurzel_a / "aux.c", "x");
  schreiben(wurzel_a / "a:b.txt", "x");
  schreiben(wurzel_a / "unter" / "ende.", "x");
  schreiben(wurzel_a / "sch|lecht" / "drin.txt", "x");
  fs::create_symlink("gut.txt", wurzel_a / "verweis");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "gut.txt") && einig(); }));
  auto w = arbeiter(a);
  std::vector<std::string> beispiele;
  {
    std::lock_guard sperre(w->stand_sperre);
    EXPECT_EQ(w->stand.ausgelassen, 5u);
    beispiele = w->stand.ausgelassen_beispiele;
  }
  std::sort(beispiele.begin(), beispiele.end());
  EXPECT_EQ(beispiele, (std::vector<std::string>{"a:b.txt", "aux.c", "sch|lecht", "unter/ende.", "verweis"}));
  EXPECT_EQ(namen_in(wurzel_b), std::vector<std::string>{"gut.txt"});
  const auto json = ansicht_json(ansicht_bauen(*a.dienst));
  EXPECT_NE(json.find(R"("ausgelassen":{"anzahl":5,)"), std::string::npos) << json;
}

TEST_F(Abgleich, AenderungSchlaegtLoeschung) {
  schreiben(wurzel_a / "liste.txt", "eins");
  schreiben(wurzel_a / "bleibt.txt", "x");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "liste.txt") == "eins" && einig(); }));

  ordnerpause_setzen(*a.dienst, ORDNER, true);
  ordnerpause_setzen(*b.dienst, ORDNER, true);
  fs::remove(wurzel_a / "liste.txt");
  schreiben(wurzel_b / "liste.txt", "eins und zwei", minutes(3));
  ordnerpause_setzen(*a.dienst, ORDNER, false);
  ordnerpause_setzen(*b.dienst, ORDNER, false);

  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_a / "liste.txt") == "eins und zwei" && einig(); }));
  EXPECT_EQ(inhalt(wurzel_b / "liste.txt"), "eins und zwei");
  EXPECT_TRUE(namen_in(papierkorb()).empty());
}

TEST_F(Abgleich, LoeschungLandetImPapierkorb) {
  schreiben(wurzel_a / "alt" / "tief" / "weg.txt", "weg damit");
  schreiben(wurzel_a / "bleibt.txt", "x");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "alt" / "tief" / "weg.txt") && einig(); }));

  fs::remove_all(wurzel_a / "alt");
  ASSERT_TRUE(warten_bis([&] { return !fs::exists(wurzel_b / "alt") && einig(); }));
  EXPECT_EQ(namen_in(papierkorb()), std::vector<std::string>{"weg.txt"});
  EXPECT_EQ(inhalt(papierkorb() / "weg.txt"), "weg damit");
  const auto info = datei_text(xdg.pfad() / "Trash" / "info" / "weg.txt.trashinfo");
  EXPECT_NE(info.find((wurzel_b / "alt" / "tief" / "weg.txt").string()), std::string::npos) << info;
  EXPECT_TRUE(inhalt(wurzel_b / "bleibt.txt"));
  EXPECT_EQ(verlauf(b)[0].art, AktivitaetArt::Geloescht);
}

TEST_F(Abgleich, GleicherInhaltWirdKopiert) {
  const std::string gross(3 << 20, 'g');
  schreiben(wurzel_a / "eins.bin", gross);
  schreiben(wurzel_a / "zwei.bin", gross);
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "zwei.bin") == gross && einig(); }));
  EXPECT_EQ(inhalt(wurzel_b / "eins.bin"), gross);
}

// Many files of few contents (one of them empty), in an order where the
// same content comes again while the one before may still be put in place:
// each arrives whole, under its own name.
TEST_F(Abgleich, VieleGleicheInhalteKommenAlleAn) {
  const std::string inhalte[] = {"", "eins", std::string(300 << 10, 'z')};
  std::vector<std::pair<fs::path, std::string>> dateien;
  for (int i = 0; i < 30; ++i) {
    const auto& text = inhalte[i % 3 == 2 ? 2 : i % 2];
    dateien.emplace_back(fs::path("o" + std::to_string(i % 4)) / ("d" + std::to_string(i)), text);
    schreiben(wurzel_a / dateien.back().first, text);
  }
  starten();
  ASSERT_TRUE(warten_bis([&] {
    for (const auto& [p, text] : dateien)
      if (inhalt(wurzel_b / p) != text) return false;
    return einig();
  }));
  EXPECT_FALSE(fs::exists(wurzel_b / ".fennik-teile"));
}

TEST_F(Abgleich, LeereWurzelLoeschtNichts) {
  schreiben(wurzel_a / "a.txt", "a");
  schreiben(wurzel_a / "b" / "c.txt", "c");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "b" / "c.txt") && einig(); }));

  // Looks like a drive that is not mounted: the folder counts as missing.
  fs::remove_all(wurzel_a / "a.txt");
  fs::remove_all(wurzel_a / "b");
  auto wa = arbeiter(a);
  ASSERT_TRUE(warten_bis([&] {
    std::lock_guard sperre(wa->stand_sperre);
    return wa->stand.fehlt;
  }));
  EXPECT_TRUE(inhalt(wurzel_b / "a.txt"));
  EXPECT_TRUE(inhalt(wurzel_b / "b" / "c.txt"));
  for (const auto& [p, h] : stand_von(a)) EXPECT_FALSE(h.empty()) << p;
}

// Root's overrides of file permissions are dropped before the services'
// threads start, so that a folder of mode 000 cannot be listed.
class Unlesbar : public Abgleich {
 protected:
  void SetUp() override {
    ohne.emplace();
    Abgleich::SetUp();
  }
  void TearDown() override {
    std::error_code e;
    fs::permissions(wurzel_a / "zu", fs::perms::owner_all, e);
  }
  std::optional<fennik::test::OhneRechte> ohne;
};

TEST_F(Unlesbar, UnterordnerOhneRechteLoeschtNichts) {
  schreiben(wurzel_a / "zu" / "x.txt", "x");
  schreiben(wurzel_a / "offen.txt", "o");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "zu" / "x.txt") && einig(); }));

  fs::permissions(wurzel_a / "zu", fs::perms::none);
  schreiben(wurzel_a / "neu.txt", "n");
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "neu.txt") && einig(); }));
  EXPECT_EQ(inhalt(wurzel_b / "zu" / "x.txt"), "x");
  EXPECT_FALSE(stand_von(b).at("zu/x.txt").empty());
}

}  // namespace
}  // namespace fennik::dienst::test

namespace fennik::dienst::test {
namespace {

struct Gleichzeitig {
  // [Anna, Berta][attempt]
  std::atomic<int> angerufen[2][2] = {};
  std::atomic<int> beantwortet[2][2] = {};
  std::atomic<bool> abgewiesen[2][2] = {};
  std::atomic<int> sitzungen[2] = {};  // answered by that side
  // The side's first round has made both its attempts: any later round
  // waits at its start until the test is over.
  std::atomic<bool> runde_vorbei[2] = {};
  std::atomic<bool> ende{false};
  // The folder tasks start only once both sides are online and unpaused.
  std::atomic<bool> los{false};
  // Per side: its folder worker and its partner's id.
  std::shared_ptr<OrdnerArbeiter> arbeiter[2];
  std::string partner[2];
  std::mutex sperre;

  std::shared_ptr<OrdnerArbeiter> von(int seite) {
    std::lock_guard s(sperre);
    return arbeiter[seite];
  }
  std::optional<proto::Grund>& problem(OrdnerArbeiter& w, int seite) { return w.stand.partner[partner[seite]].problem; }

  asio::awaitable<void> anruf(int seite, int versuch, bool antwort) {
    const int andere = 1 - seite;
    const std::function<bool()> beide_angerufen = [this, andere] { return angerufen[andere][0] > 0; };
    const std::function<bool()> beide_beantwortet = [this, andere] { return beantwortet[andere][0] > 0; };
    const std::function<bool()> anna_haelt = [this] { return angerufen[0][1] > 0; };
    const std::function<bool()> berta_fertig = [this] {
      auto w = von(1);
      return beantwortet[1][1] > 0 && w && w->sitzungssperre.versuchen().has_value();
    };
    const std::function<bool()> test_vorbei = [this] { return ende.load(); };
    auto w = von(seite);
    if (!w) co_return;
    // A round on top of the first (its start-up tick and the wake-up of the
    // unpause are both due) waits here, without the permit, until the test
    // is over: no other session comes between, and the partner finds the
    // folder free.
    if (versuch == fennik::ordner::RUNDE_BEGINNT) {
      if (runde_vorbei[seite]) (void)co_await abwarten(test_vorbei);
      co_return;
    }
    if (antwort) {
      {
        std::lock_guard s(w->stand_sperre);
        abgewiesen[seite][versuch] = problem(*w, seite) == proto::Grund::Beschaeftigt;
      }
      if (beantwortet[seite][versuch]++ > 0) co_return;
      if (versuch == 1) runde_vorbei[seite] = true;
      // Attempt 0: the permit stays taken until the other side's answer is in too.
      if (versuch == 0) (void)co_await abwarten(beide_beantwortet);
      co_return;
    }
    {
      std::lock_guard s(w->stand_sperre);
      problem(*w, seite).reset();
    }
    if (angerufen[seite][versuch]++ > 0) co_return;
    if (versuch == 0) {
      (void)co_await abwarten(beide_angerufen);
    } else if (seite == 1) {
      // Berta's retry comes while Anna's retry holds her permit.
      (void)co_await abwarten(anna_haelt);
    } else {
      (void)co_await abwarten(berta_fertig);
    }
  }
};

// The folder task, started once the test lets it.
asio::awaitable<void> spaeter_betreuen(std::shared_ptr<Gleichzeitig> z,
                                       std::function<asio::awaitable<void>(std::weak_ptr<Dienst>,
                                                                           std::shared_ptr<OrdnerArbeiter>)>
                                           betreuen,
                                       std::weak_ptr<Dienst> d, std::shared_ptr<OrdnerArbeiter> w) {
  // Named: a temporary inside a co_await expression is not safe with this compiler.
  const std::function<bool()> los = [z] { return z->los.load(); };
  (void)co_await abwarten(los);
  co_await betreuen(std::move(d), std::move(w));
}

// Both folder tasks call at once, each holding its own permit until both
// answers are in: both are told "beschaeftigt" and try once more.  Anna's
// retry holds her permit until Berta's retry was refused too, so exactly
// one session follows, Anna's.  The tasks start after the unpause, so each
// first finds its start-up tick and a wake-up due together: the second
// round that makes must not stand in the way.
TEST_F(Abgleich, BeideRufenGleichzeitigAn) {
  schreiben(wurzel_a / "von_anna.txt", "A");
  schreiben(wurzel_b / "von_berta.txt", "B");
  auto z = std::make_shared<Gleichzeitig>();
  struct Ende {
    std::shared_ptr<Gleichzeitig> z;
    ~Ende() { z->ende = true; }
  } ende{z};
  z->partner[0] = id_b;
  z->partner[1] = id_a;
  for (int i = 0; i < 2; ++i) {
    auto& r = i == 0 ? a : b;
    r.haken = fennik::ordner::abgleichhaken([z, i](int versuch, bool antwort) { return z->anruf(i, versuch, antwort); });
    r.haken.betreuen = [z, echt = r.haken.betreuen](std::weak_ptr<Dienst> d, std::shared_ptr<OrdnerArbeiter> w) {
      return spaeter_betreuen(z, echt, std::move(d), std::move(w));
    };
    r.haken.beantworten = [z, i](std::shared_ptr<Dienst> d, std::shared_ptr<OrdnerArbeiter> w,
                                 netz::Verbindung v, plattform::quic::Strom& s, std::string p) {
      ++z->sitzungen[i];
      return fennik::ordner::abgleich_beantworten(std::move(d), std::move(w), std::move(v), s, std::move(p));
    };
  }
  // Both online before either calls.
  starten(true);
  {
    std::lock_guard s(z->sperre);
    z->arbeiter[0] = arbeiter(a);
    z->arbeiter[1] = arbeiter(b);
  }
  ASSERT_TRUE(warten_bis([&] { return online_pruefen(*a.dienst, id_b) && online_pruefen(*b.dienst, id_a); }));
  ordnerpause_setzen(*a.dienst, ORDNER, false);
  ordnerpause_setzen(*b.dienst, ORDNER, false);
  z->los = true;

  ASSERT_TRUE(warten_bis([&] {
    return inhalt(wurzel_a / "von_berta.txt") && inhalt(wurzel_b / "von_anna.txt") && einig() &&
           z->beantwortet[0][1] > 0;
  }));
  for (int seite = 0; seite < 2; ++seite) {
    for (int versuch = 0; versuch < 2; ++versuch) {
      EXPECT_EQ(z->angerufen[seite][versuch], 1) << seite << versuch;
      EXPECT_EQ(z->beantwortet[seite][versuch], 1) << seite << versuch;
    }
  }
  EXPECT_TRUE(z->abgewiesen[0][0]);
  EXPECT_TRUE(z->abgewiesen[1][0]);
  EXPECT_TRUE(z->abgewiesen[1][1]);
  EXPECT_FALSE(z->abgewiesen[0][1]);
  EXPECT_EQ(z->sitzungen[0], 0);
  EXPECT_EQ(z->sitzungen[1], 1);
}

}  // namespace
}  // namespace fennik::dienst::test

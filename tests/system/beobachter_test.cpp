#include "plattform/system/beobachter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "tests/auslassen.h"

namespace fs = std::filesystem;
using fennik::Ergebnis;
using fennik::Fehler;
using fennik::IoArt;
using fennik::plattform::system::Aenderung;
using fennik::plattform::system::Aenderungsbehandler;
using fennik::plattform::system::Beobachter;

namespace {

// A bound for waiting on events, generous enough for a loaded machine; no test
// relies on how fast events come.
constexpr auto GRENZE = std::chrono::seconds(60);

// Collects what the watcher reports.  Declared before the watcher, so that it
// outlives it.
class Sammler {
 public:
  Aenderungsbehandler behandler() {
    return [this](Ergebnis<Aenderung> e) { aufnehmen(std::move(e)); };
  }

  bool warten_auf(const fs::path& p) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, GRENZE, [&] { return std::find(pfade_.begin(), pfade_.end(), p) != pfade_.end(); });
  }
  bool warten_auf_fehler() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, GRENZE, [&] { return !fehler_.empty(); });
  }
  bool gesehen(const fs::path& p) {
    std::lock_guard l(m_);
    return std::find(pfade_.begin(), pfade_.end(), p) != pfade_.end();
  }
  std::vector<Fehler> fehler() {
    std::lock_guard l(m_);
    return fehler_;
  }
  int aufrufe() {
    std::lock_guard l(m_);
    return aufrufe_;
  }

  // Runs before each report is taken in, on the watcher's thread.
  std::function<void()> vorher;

 private:
  void aufnehmen(Ergebnis<Aenderung> e) {
    if (vorher) vorher();
    std::lock_guard l(m_);
    ++aufrufe_;
    if (e) {
      for (auto& p : e->pfade) pfade_.push_back(std::move(p));
    } else {
      fehler_.push_back(std::move(e).fehler());
    }
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<fs::path> pfade_;
  std::vector<Fehler> fehler_;
  int aufrufe_ = 0;
};

void schreiben(const fs::path& p, const std::string& inhalt = "x") { std::ofstream(p, std::ios::app) << inhalt; }

class BeobachterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string muster = (fs::path(::testing::TempDir()) / "beobachter-XXXXXX").string();
    ASSERT_NE(::mkdtemp(muster.data()), nullptr);
    temp_ = muster;
    wurzel_ = temp_ / "wurzel";
    draussen_ = temp_ / "draussen";
    fs::create_directories(wurzel_);
    fs::create_directories(draussen_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }

  Beobachter starten(Sammler& s, const fs::path& wurzel) {
    auto b = Beobachter::starten(wurzel, s.behandler());
    EXPECT_TRUE(b) << (b ? "" : b.fehler().beschreibung());
    return b ? std::move(b).wert() : Beobachter();
  }

  // Events of one watcher arrive in order: once a marker made after `p` has
  // been seen, `p` will not come any more.  `gemeldet_als` is the root as the
  // watcher was given it.
  void nicht_gemeldet(Sammler& s, const fs::path& p, const fs::path& gemeldet_als = {}) {
    const std::string name = "marke" + std::to_string(++marken_);
    schreiben(wurzel_ / name);
    ASSERT_TRUE(s.warten_auf((gemeldet_als.empty() ? wurzel_ : gemeldet_als) / name));
    EXPECT_FALSE(s.gesehen(p)) << p;
  }

  fs::path temp_, wurzel_, draussen_;
  int marken_ = 0;
};

TEST_F(BeobachterTest, StartOhneOrdnerScheitert) {
  schreiben(temp_ / "datei");
  // A file is no folder: its own kind, not "nicht gefunden".
  const std::pair<fs::path, IoArt> faelle[] = {
      {temp_ / "fehlt", IoArt::NichtGefunden}, {temp_ / "datei", IoArt::KeinOrdner}, {fs::path(), IoArt::NichtGefunden}};
  for (const auto& [p, art] : faelle) {
    Sammler s;
    auto b = Beobachter::starten(p, s.behandler());
    ASSERT_FALSE(b) << p;
    EXPECT_TRUE(b.fehler().hat_ioart(art)) << b.fehler().beschreibung();
  }
}

TEST_F(BeobachterTest, AenderungenImBaum) {
  fs::create_directories(wurzel_ / "alt" / "tief");
  schreiben(wurzel_ / "vorhanden");
  Sammler s;
  Beobachter b = starten(s, wurzel_);
  EXPECT_EQ(b.ordner_anzahl(), 3u);

  // A file changed, in the root and in a folder that was there at the start.
  schreiben(wurzel_ / "vorhanden");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "vorhanden"));
  schreiben(wurzel_ / "alt" / "tief" / "f");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "alt" / "tief" / "f"));

  // A folder made after the start, then a file in it.
  fs::create_directory(wurzel_ / "neu");
  // Reported only after its watch was added: what follows comes from that watch.
  EXPECT_TRUE(s.warten_auf(wurzel_ / "neu"));
  schreiben(wurzel_ / "neu" / "f");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "neu" / "f"));

  // A tree made and filled in one go, faster than watches can be added.
  fs::create_directories(wurzel_ / "a" / "b" / "c");
  schreiben(wurzel_ / "a" / "b" / "c" / "f");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "a" / "b" / "c" / "f"));
  schreiben(wurzel_ / "a" / "b" / "c" / "g");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "a" / "b" / "c" / "g"));
  EXPECT_EQ(b.ordner_anzahl(), 7u);

  // Removal of a file and of a whole tree; the tree's watches go with it.
  fs::remove(wurzel_ / "vorhanden");
  fs::remove_all(wurzel_ / "a");
  nicht_gemeldet(s, wurzel_ / "gibt_es_nicht");
  EXPECT_TRUE(s.gesehen(wurzel_ / "a"));
  EXPECT_EQ(b.ordner_anzahl(), 4u);
  EXPECT_TRUE(s.fehler().empty());
}

TEST_F(BeobachterTest, VerschobeneOrdner) {
  Sammler s;
  Beobachter b = starten(s, wurzel_);

  // Moved in with content: everything inside is reported, and then watched.
  fs::create_directories(draussen_ / "paket" / "innen");
  schreiben(draussen_ / "paket" / "innen" / "f");
  fs::rename(draussen_ / "paket", wurzel_ / "paket");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "paket" / "innen" / "f"));
  schreiben(wurzel_ / "paket" / "innen" / "g");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "paket" / "innen" / "g"));
  EXPECT_EQ(b.ordner_anzahl(), 3u);

  // Renamed inside the tree: changes are reported under the new name only.
  fs::rename(wurzel_ / "paket", wurzel_ / "umbenannt");
  schreiben(wurzel_ / "umbenannt" / "innen" / "h");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "umbenannt" / "innen" / "h"));
  EXPECT_FALSE(s.gesehen(wurzel_ / "paket" / "innen" / "h"));
  EXPECT_EQ(b.ordner_anzahl(), 3u);

  // Moved out: reported, no longer watched.
  fs::rename(wurzel_ / "umbenannt", draussen_ / "weg");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "umbenannt"));
  schreiben(draussen_ / "weg" / "innen" / "i");
  nicht_gemeldet(s, wurzel_ / "umbenannt" / "innen" / "i");
  EXPECT_EQ(b.ordner_anzahl(), 1u);
  EXPECT_TRUE(s.fehler().empty());
}

TEST_F(BeobachterTest, Verweise) {
  // The root may be a link; paths keep the root as it was given.
  fs::create_directory_symlink(wurzel_, temp_ / "zur_wurzel");
  // A link below the root is reported but not followed.
  fs::create_directory_symlink(draussen_, wurzel_ / "nach_draussen");
  Sammler s;
  Beobachter b = starten(s, temp_ / "zur_wurzel");
  EXPECT_EQ(b.ordner_anzahl(), 1u);

  schreiben(wurzel_ / "f");
  EXPECT_TRUE(s.warten_auf(temp_ / "zur_wurzel" / "f"));
  schreiben(draussen_ / "g");
  nicht_gemeldet(s, temp_ / "zur_wurzel" / "nach_draussen" / "g", temp_ / "zur_wurzel");
}

TEST_F(BeobachterTest, WurzelEntfernt) {
  Sammler s;
  Beobachter b = starten(s, wurzel_);
  fs::remove(wurzel_);
  ASSERT_TRUE(s.warten_auf_fehler());
  EXPECT_TRUE(s.gesehen(wurzel_));
  EXPECT_EQ(b.ordner_anzahl(), 0u);
  // Nothing is watched any more, not even a new folder of the same name.
  fs::create_directory(wurzel_);
  schreiben(wurzel_ / "f");
  b = Beobachter();
  EXPECT_FALSE(s.gesehen(wurzel_ / "f"));
  EXPECT_EQ(s.fehler().size(), 1u);
}

TEST_F(BeobachterTest, FallenlassenWartetAufDenBehandlerUndEndetIhn) {
  Sammler s;
  std::mutex m;
  std::condition_variable cv;
  bool im_behandler = false, frei = false;
  std::atomic<bool> vorbei{false};
  std::atomic<int> spaet{0};
  s.vorher = [&] {
    if (vorbei) ++spaet;
    std::unique_lock l(m);
    im_behandler = true;
    cv.notify_all();
    cv.wait(l, [&] { return frei; });
  };
  std::optional<Beobachter> b = starten(s, wurzel_);

  schreiben(wurzel_ / "eins");
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, GRENZE, [&] { return im_behandler; }));
  }
  // More changes queue up while the handler is held.
  for (int i = 0; i < 20; ++i) schreiben(wurzel_ / ("mehr" + std::to_string(i)));

  std::thread fallen([&] {
    b.reset();
    vorbei = true;
  });
  // The drop cannot end while the handler runs.
  EXPECT_FALSE(vorbei);
  {
    std::lock_guard l(m);
    frei = true;
    cv.notify_all();
  }
  fallen.join();
  EXPECT_TRUE(vorbei);
  // The queued changes may still reach the handler before the drop begins;
  // none may after it ended.
  EXPECT_GE(s.aufrufe(), 1);
  EXPECT_EQ(spaet, 0);
}

TEST_F(BeobachterTest, FallenlassenImEigenenBehandler) {
  // The handler's thread may outlive this test by a moment: all it touches is
  // owned by the handler.
  struct Stand {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Beobachter> b;
    bool fallen_gelassen = false;
  };
  auto st = std::make_shared<Stand>();
  std::unique_lock l(st->m);
  auto b = Beobachter::starten(wurzel_, [st](Ergebnis<Aenderung>) {
    std::lock_guard l(st->m);
    st->b.reset();
    st->fallen_gelassen = true;
    st->cv.notify_all();
  });
  ASSERT_TRUE(b);
  st->b = std::move(b).wert();
  l.unlock();
  schreiben(wurzel_ / "f");
  l.lock();
  EXPECT_TRUE(st->cv.wait_for(l, GRENZE, [&] { return st->fallen_gelassen; }));
}

TEST_F(BeobachterTest, UeberlaufMeldetDieWurzel) {
  int hoechstens = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> hoechstens;
  if (hoechstens <= 0 || hoechstens > (1 << 18)) FENNIK_AUSLASSEN() << "inotify queue limit " << hoechstens;

  Sammler s;
  std::mutex m;
  std::condition_variable cv;
  bool im_behandler = false, frei = false;
  s.vorher = [&] {
    std::unique_lock l(m);
    im_behandler = true;
    cv.notify_all();
    cv.wait(l, [&] { return frei; });
  };
  schreiben(wurzel_ / "x");
  schreiben(wurzel_ / "y");
  Beobachter b = starten(s, wurzel_);

  schreiben(wurzel_ / "erst");
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, GRENZE, [&] { return im_behandler; }));
  }
  // Alternate between two files: the kernel folds only repeats of the same event.
  const fs::path x = wurzel_ / "x", y = wurzel_ / "y";
  for (int i = 0; i < 2 * hoechstens + 64; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (i % 2 ? x : y).c_str(), nullptr, 0), 0);
  }
  // Made while the queue is full: its event is lost, its watch must not be.
  fs::create_directory(wurzel_ / "spaet");
  {
    std::lock_guard l(m);
    frei = true;
    cv.notify_all();
  }
  EXPECT_TRUE(s.warten_auf(wurzel_));
  schreiben(wurzel_ / "spaet" / "f");
  EXPECT_TRUE(s.warten_auf(wurzel_ / "spaet" / "f"));
  EXPECT_EQ(b.ordner_anzahl(), 2u);
}

// Runs `pruefen` in a child process with its own user namespace, whose inotify
// watch limit is `grenze`; the machine's limits stay untouched.  The child
// ends 0 when all held, 77 when it could not set the limit.
int mit_watch_grenze(int grenze, const std::function<bool()>& pruefen) {
  const pid_t kind = ::fork();
  if (kind < 0) return -1;
  if (kind == 0) {
    const uid_t uid = ::geteuid();
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1\n";
    std::ofstream grenz_datei("/proc/sys/user/max_inotify_watches");
    grenz_datei << grenze << '\n';
    grenz_datei.close();
    if (!grenz_datei) ::_exit(77);
    ::_exit(pruefen() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(kind, &status, 0) != kind || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(BeobachterTest, WatchGrenzeErreicht) {
  for (const char* name : {"a", "b", "c", "d"}) fs::create_directory(wurzel_ / name);
  const fs::path wurzel = wurzel_, draussen = draussen_;
  const int ergebnis = mit_watch_grenze(3, [&] {
    bool gut = true;
    auto pruefe = [&](bool bedingung, const char* was) {
      if (!bedingung) {
        std::fprintf(stderr, "fehlgeschlagen: %s\n", was);
        gut = false;
      }
    };
    Sammler s;
    auto b = Beobachter::starten(wurzel, s.behandler());
    pruefe(b.ok(), "Start trotz Grenze");
    if (!b) return false;
    // What could be watched is watched; one error says the rest is not.
    pruefe(b->ordner_anzahl() == 3, "drei Ordner beobachtet");
    pruefe(s.warten_auf_fehler(), "Fehler gemeldet");
    schreiben(wurzel / "f");
    pruefe(s.warten_auf(wurzel / "f"), "Wurzel weiter beobachtet");
    // A new folder beyond the limit is still reported, with what is in it.
    fs::create_directory(draussen / "neu");
    schreiben(draussen / "neu" / "g");
    fs::rename(draussen / "neu", wurzel / "neu");
    pruefe(s.warten_auf(wurzel / "neu" / "g"), "neuer Ordner gemeldet");
    auto fehler = s.fehler();
    pruefe(fehler.size() == 1, "nur ein Fehler");
    pruefe(!fehler.empty() && fehler[0].hat_ioart(IoArt::PlatteVoll), "Grenze als Ursache");
    // A second watcher cannot watch even its root.
    Sammler s2;
    auto b2 = Beobachter::starten(draussen, s2.behandler());
    pruefe(!b2.ok() && b2.fehler().hat_ioart(IoArt::PlatteVoll), "zweiter Start scheitert");
    return gut;
  });
  if (ergebnis == 77) FENNIK_AUSLASSEN() << "no user namespace to lower the watch limit in";
  EXPECT_EQ(ergebnis, 0);
}

}  // namespace

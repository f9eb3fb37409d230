// The real window under Xvfb: WebKitGTK with the embedded page, the bridge,
// the icon, hiding on close, a second start, quitting; and the switches of
// the program file.  Every test starts an X server of its own.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../dienst/hilfe.h"
#include "main/programm.h"
#include "main/verteiler.h"
#include "plattform/schale/autostart.h"
#include "plattform/schale/einzelinstanz.h"
#include "plattform/schale/fensterschale.h"

// GTK and WebKit keep their process-wide objects to the end on purpose.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace fennik::test {

// Windows of the X server titled "Fennik" that are mapped and viewable (xfenster.cpp).
int sichtbare_fenster(const std::string& anzeige);

namespace {

namespace fs = std::filesystem;
using dienst::test::TempOrdner;
using dienst::test::warten_bis;

// An X server for this test, on a display number it chose itself.
class XServer {
 public:
  XServer() {
    int rohr[2];
    if (::pipe(rohr) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(rohr[0]);
      const std::string fd = std::to_string(rohr[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(rohr[1]);
    char puffer[32] = {};
    std::size_t n = 0;
    while (n < sizeof puffer - 1) {
      const ssize_t r = ::read(rohr[0], puffer + n, sizeof puffer - 1 - n);
      if (r <= 0) break;
      n += static_cast<std::size_t>(r);
      if (puffer[n - 1] == '\n') break;
    }
    ::close(rohr[0]);
    if (n) anzeige_ = ":" + std::string(puffer, puffer + n - 1);
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& anzeige() const { return anzeige_; }

 private:
  pid_t pid_ = -1;
  std::string anzeige_;
};

// A started program file; its exit code, at most `frist` away.
struct Kind {
  pid_t pid = -1;
  std::optional<int> warten(std::chrono::seconds frist = std::chrono::seconds(60)) {
    const auto ende = std::chrono::steady_clock::now() + frist;
    while (std::chrono::steady_clock::now() < ende) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  ~Kind() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Kind starten(std::vector<std::string> args) {
  Kind k;
  k.pid = ::fork();
  if (k.pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(FENNIK_PROGRAMM));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(FENNIK_PROGRAMM, argv.data());
    ::_exit(127);
  }
  return k;
}

class Umgebung : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.anzeige().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.anzeige().c_str(), 1);
    ::setenv("XDG_DATA_HOME", daten.pfad().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", konfig.pfad().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", laufzeit.pfad().c_str(), 1);
    ::setenv("FENNIK_ADRESSORDNER", adressen.pfad().c_str(), 1);
    // No GPU here: the page is drawn without accelerated compositing.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  XServer x;
  TempOrdner daten, konfig, laufzeit, adressen;
};

// Forwards to the window shell and records the page's calls and what the
// program asks of the shell.
class Beobachter final : public plattform::schale::Schale {
 public:
  explicit Beobachter(std::unique_ptr<plattform::schale::Schale> echt) : echt_(std::move(echt)) {}
  void handler_setzen(plattform::schale::Handler h) override {
    auto befehl = h.befehl;
    h.befehl = [this, befehl](const std::string& name, std::string args, plattform::schale::Antwortweg antwort) {
      {
        std::lock_guard s(m);
        befehle.push_back(name);
      }
      return befehl(name, std::move(args), [this, name, antwort](bool ok, std::string text) {
        {
          std::lock_guard s(m);
          antworten.push_back(name + (ok ? " ok " : " fehler ") + text);
        }
        antwort(ok, std::move(text));
      });
    };
    echt_->handler_setzen(std::move(h));
  }
  Ergebnis<> fenster_bauen(bool u) override { return echt_->fenster_bauen(u); }
  Ergebnis<> tray_bauen(const plattform::schale::TrayMenue& m) override { return echt_->tray_bauen(m); }
  int laufen() override { return echt_->laufen(); }
  void ereignis_senden(std::string_view n, std::string t) override { echt_->ereignis_senden(n, std::move(t)); }
  void benachrichtigen(std::string t, std::string b) override {
    {
      std::lock_guard s(m);
      benachrichtigt.push_back(t);
    }
    echt_->benachrichtigen(std::move(t), std::move(b));
  }
  std::optional<bool> fenster_sichtbar() override { return echt_->fenster_sichtbar(); }
  void beenden(int c) override { echt_->beenden(c); }
  void im_hauptthread(std::function<void()> a) override { echt_->im_hauptthread(std::move(a)); }
  void fenster_zeigen() override {
    ++hervorgeholt;
    echt_->fenster_zeigen();
  }
  void traymenue_setzen(const plattform::schale::TrayMenue& m) override { echt_->traymenue_setzen(m); }
  bool kopieren(const std::string& t) override { return echt_->kopieren(t); }
  bool ordner_oeffnen(const fs::path& p) override { return echt_->ordner_oeffnen(p); }
  bool datei_zeigen(const fs::path& p) override { return echt_->datei_zeigen(p); }
  std::optional<std::vector<fs::path>> dateien_waehlen(bool o) override { return echt_->dateien_waehlen(o); }
  std::optional<fs::path> ordner_waehlen(std::optional<fs::path> s) override { return echt_->ordner_waehlen(s); }

  // Runs `f` on the main loop and waits for its result.
  template <class F>
  auto dort(F f) {
    using T = decltype(f());
    auto v = std::make_shared<std::promise<T>>();
    auto z = v->get_future();
    echt_->im_hauptthread([v, f] { v->set_value(f()); });
    return z.get();
  }

  std::mutex m;
  std::vector<std::string> befehle, antworten, benachrichtigt;
  std::atomic<int> hervorgeholt{0};

 private:
  std::unique_ptr<plattform::schale::Schale> echt_;
};

GtkWindow* hauptfenster() {
  GList* alle = gtk_window_list_toplevels();
  GtkWindow* w = nullptr;
  for (GList* l = alle; l; l = l->next)
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), "main") == 0) w = GTK_WINDOW(l->data);
  g_list_free(alle);
  return w;
}

// Distinct colours in the web view's snapshot, written as PNG first; on
// the main loop, answered through `fertig`.
void schnappschuss(const fs::path& png, std::shared_ptr<std::promise<int>> fertig) {
  GtkWindow* w = hauptfenster();
  GtkWidget* kind = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
  if (!kind || !WEBKIT_IS_WEB_VIEW(kind)) return fertig->set_value(0);
  struct Auftrag {
    fs::path png;
    std::shared_ptr<std::promise<int>> fertig;
  };
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(kind), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* quelle, GAsyncResult* r, gpointer p) {
        std::unique_ptr<Auftrag> a(static_cast<Auftrag*>(p));
        cairo_surface_t* bild = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(quelle), r, nullptr);
        if (!bild) return a->fertig->set_value(0);
        cairo_surface_write_to_png(bild, a->png.c_str());
        cairo_surface_flush(bild);
        std::set<std::uint32_t> farben;
        const int breit = cairo_image_surface_get_width(bild), hoch = cairo_image_surface_get_height(bild);
        const int zeile = cairo_image_surface_get_stride(bild);
        const unsigned char* px = cairo_image_surface_get_data(bild);
        for (int y = 0; px && y < hoch; y += 2)
          for (int x = 0; x < breit; x += 2) farben.insert(*reinterpret_cast<const std::uint32_t*>(px + y * zeile + x * 4));
        cairo_surface_destroy(bild);
        a->fertig->set_value(static_cast<int>(farben.size()));
      },
      new Auftrag{png, fertig});
}

TEST_F(Umgebung, FensterSeiteBrueckeSchliessenZweitstartBeenden) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Beobachter schale(plattform::schale::fensterschale_machen({daten.pfad() / "fennik"}));
  std::promise<void> fertig;
  bool geprueft = false;
  std::thread pruefer([&] {
    // The page starts with vorgaben and then loads the view: the second call
    // comes only after the first one's answer reached the page.
    const bool gerufen = warten_bis(
        [&] {
          std::lock_guard s(schale.m);
          auto v = std::find(schale.befehle.begin(), schale.befehle.end(), "vorgaben");
          return v != schale.befehle.end() && std::find(v, schale.befehle.end(), "ansicht") != schale.befehle.end();
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(gerufen);
    {
      std::lock_guard s(schale.m);
      EXPECT_NE(std::find(schale.antworten.begin(), schale.antworten.end(),
                          R"(vorgaben ok {"empfangen":null,"koppeln":null,"lang":null,"senden":null,"theme":null,"version":"0.1.1"})"),
                schale.antworten.end());
    }
    auto [breit, hoch, titel] = schale.dort([] {
      int b = 0, h = 0;
      GtkWindow* w = hauptfenster();
      if (w) gtk_window_get_size(w, &b, &h);
      return std::tuple<int, int, std::string>(b, h, w ? gtk_window_get_title(w) : "");
    });
    EXPECT_EQ(breit, 900);
    EXPECT_EQ(hoch, 680);
    EXPECT_EQ(titel, "Fennik");
    EXPECT_EQ(schale.dort([] { return gtk_window_get_icon_list(hauptfenster()) != nullptr; }), true);

    // The page is drawn: the snapshot holds more than the background.
    const fs::path png = daten.pfad() / "fenster.png";
    EXPECT_TRUE(warten_bis(
        [&] {
          auto fertig = std::make_shared<std::promise<int>>();
          auto zahl = fertig->get_future();
          schale.im_hauptthread([&png, fertig] { schnappschuss(png, fertig); });
          if (zahl.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
          return zahl.get() > 8;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(png) && fs::file_size(png) > 1000);

    // Closing hides, once with the explanation.
    // As the window manager's close button does it.
    schale.dort([] {
      GdkEvent* e = gdk_event_new(GDK_DELETE);
      e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(hauptfenster()))));
      e->any.send_event = TRUE;
      gtk_main_do_event(e);
      gdk_event_free(e);
      return 0;
    });
    EXPECT_TRUE(warten_bis([&] { return schale.fenster_sichtbar() == false; }));
    {
      std::lock_guard s(schale.m);
      EXPECT_EQ(schale.benachrichtigt, std::vector<std::string>{"Fennik läuft im Hintergrund weiter"});
    }

    // A second start on the same data folder shows the window and ends with 0.
    Kind zweit = starten({});
    EXPECT_EQ(zweit.warten(), 0);
    EXPECT_TRUE(warten_bis([&] { return schale.hervorgeholt.load() >= 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(warten_bis([&] { return schale.fenster_sichtbar() == true; }, std::chrono::seconds(60)));
    geprueft = true;
    fertig.set_value();
  });
  auto bereit = fertig.get_future().share();
  auto wache = plattform::schale::Einzelinstanz::sichern(daten.pfad() / "fennik");
  ASSERT_TRUE(wache);
  const int code = app::programm_ausfuehren(schale, daten.pfad() / "fennik", false, [&](app::Programm& p) {
    wache->hoeren([&p] { app::fenster_zeigen(p); });
    std::thread([&schale, &p, bereit] {
      bereit.wait();
      // "Beenden" from the tray: the loop ends with 0 once every task is told to stop.
      schale.im_hauptthread([&p] { app::traymenue_behandeln(p, "beenden"); });
    }).detach();
  });
  pruefer.join();
  EXPECT_TRUE(geprueft);
  EXPECT_EQ(code, 0);
}

TEST_F(Umgebung, VersteckterStartZweitstartUndPurge) {
  ASSERT_TRUE(plattform::schale::autostart_einschalten("/bin/true"));
  const fs::path ordner = daten.pfad() / "fennik";
  Kind erst = starten({"--hidden"});
  // Up once the page's browser has its data folder.
  ASSERT_TRUE(warten_bis([&] { return fs::exists(ordner / "einstellungen.json") && fs::exists(ordner / "webview"); },
                         std::chrono::seconds(90)));
  EXPECT_EQ(sichtbare_fenster(x.anzeige()), 0);

  Kind zweit = starten({"--lang", "en"});
  EXPECT_EQ(zweit.warten(), 0);
  EXPECT_TRUE(warten_bis([&] { return sichtbare_fenster(x.anzeige()) == 1; }, std::chrono::seconds(60)));

  // A purge runs also while the program runs, and nothing else of it.
  Kind purge = starten({"--hidden", "--purge", "--lang", "en"});
  EXPECT_EQ(purge.warten(), 0);
  // The running program's browser may write its folder anew; the program's own files are gone.
  EXPECT_FALSE(fs::exists(ordner / "schluessel"));
  EXPECT_FALSE(fs::exists(ordner / "einstellungen.json"));
  EXPECT_FALSE(plattform::schale::autostart_an());
  EXPECT_EQ(sichtbare_fenster(x.anzeige()), 1);
}

TEST_F(Umgebung, PurgeNimmtEinLeeresXdgDataHomeAlsNichtGesetzt) {
  TempOrdner heim;
  const fs::path ordner = heim.pfad() / ".local" / "share" / "fennik";
  fs::create_directories(ordner / "ordner");
  { std::ofstream(ordner / "schluessel") << "x"; }
  ::setenv("HOME", heim.pfad().c_str(), 1);
  ::setenv("XDG_DATA_HOME", "", 1);
  Kind leer = starten({"--purge"});
  EXPECT_EQ(leer.warten(), 0);
  EXPECT_FALSE(fs::exists(ordner));

  // Relative variables only: no absolute folder to remove, nothing happens.
  fs::create_directories(heim.pfad() / "fennik");
  ::setenv("HOME", "relativ", 1);
  ::setenv("XDG_DATA_HOME", "auch-relativ", 1);
  Kind relativ = starten({"--purge"});
  EXPECT_EQ(relativ.warten(), 0);
  EXPECT_TRUE(fs::exists(heim.pfad() / "fennik"));
}

}  // namespace
}  // namespace fennik::test

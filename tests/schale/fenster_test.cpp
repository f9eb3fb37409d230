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
#include "busdienste.h"
#include "main/ereignisse.h"
#include "main/programm.h"
#include "main/tray.h"
#include "main/verteiler.h"
#include "plattform/schale/autostart.h"
#include "plattform/schale/einzelinstanz.h"
#include "plattform/schale/fensterschale.h"
#include "plattform/schale/oeffner.h"
#include "plattform/schale/trayhost.h"
#include "plattform/system/dateisperre.h"
#include "plattform/system/datendateien.h"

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
      // -noreset: a server that resets when its last client leaves refuses
      // whoever connects in that moment (a test's look at its windows and
      // the program starting).
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(rohr[1]);
    const std::string nummer = erste_zeile(rohr[0]);
    if (!nummer.empty()) anzeige_ = ":" + nummer;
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

// Criticals logged by GTK and the indicator library, counted from kritisch_zaehlen on.
std::atomic<int> KRITISCH{0};
void kritisch_zaehlen() {
  g_log_set_default_handler(
      +[](const gchar* bereich, GLogLevelFlags stufe, const gchar* text, gpointer) {
        if (stufe & G_LOG_LEVEL_CRITICAL) ++KRITISCH;
        g_log_default_handler(bereich, stufe, text, nullptr);
      },
      nullptr);
}

// Asks the window manager's way: a delete event on the main window.
void schliessen_wie_wm(Beobachter& schale) {
  schale.dort([] {
    GdkEvent* e = gdk_event_new(GDK_DELETE);
    e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(hauptfenster()))));
    e->any.send_event = TRUE;
    gtk_main_do_event(e);
    gdk_event_free(e);
    return 0;
  });
}

// Until a watch of the test's own on the shell's bus connection sees the
// tray host as `erwartet`.  The shell's watch asked on that connection
// earlier, and its answers come in order: by then the shell knows as well.
bool trayhost_abwarten(Beobachter& schale, bool erwartet) {
  auto* wache = schale.dort([] { return new plattform::schale::TrayhostWache(nullptr); });
  const bool ok = warten_bis([&] { return schale.dort([wache] { return wache->vorhanden(); }) == erwartet; },
                             std::chrono::seconds(30));
  schale.dort([wache] {
    delete wache;
    return 0;
  });
  return ok;
}

// Until the page has called vorgaben and then ansicht: its bridge works.
bool seite_geladen(Beobachter& schale) {
  return warten_bis(
      [&] {
        std::lock_guard s(schale.m);
        auto v = std::find(schale.befehle.begin(), schale.befehle.end(), "vorgaben");
        return v != schale.befehle.end() && std::find(v, schale.befehle.end(), "ansicht") != schale.befehle.end();
      },
      std::chrono::seconds(90));
}

// Whether the page's script finds `ausdruck` true; on the main loop, answered through `fertig`.
void seite_fragen(const char* ausdruck, std::shared_ptr<std::promise<bool>> fertig) {
  GtkWindow* w = hauptfenster();
  GtkWidget* kind = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
  if (!kind || !WEBKIT_IS_WEB_VIEW(kind)) return fertig->set_value(false);
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(kind), ausdruck, -1, nullptr, nullptr, nullptr,
      +[](GObject* quelle, GAsyncResult* r, gpointer p) {
        std::unique_ptr<std::shared_ptr<std::promise<bool>>> f(static_cast<std::shared_ptr<std::promise<bool>>*>(p));
        JSCValue* wert = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(quelle), r, nullptr);
        (*f)->set_value(wert && jsc_value_to_boolean(wert));
        if (wert) g_object_unref(wert);
      },
      new std::shared_ptr<std::promise<bool>>(fertig));
}

// Until the page shows its texts in its own typefaces.
bool texte_gezeigt(Beobachter& schale) {
  return warten_bis(
      [&] {
        auto fertig = std::make_shared<std::promise<bool>>();
        auto antwort = fertig->get_future();
        schale.im_hauptthread([fertig] {
          seite_fragen("document.fonts.status === 'loaded' && document.getElementById('pname').textContent !== ''",
                       fertig);
        });
        return antwort.wait_for(std::chrono::seconds(20)) == std::future_status::ready && antwort.get();
      },
      std::chrono::seconds(60));
}

// The whole main window as the X server shows it, header bar included; on the main loop.
bool fensterbild(const fs::path& png) {
  GtkWidget* w = GTK_WIDGET(hauptfenster());
  GdkWindow* g = w ? gtk_widget_get_window(w) : nullptr;
  if (!g) return false;
  GdkPixbuf* bild = gdk_pixbuf_get_from_window(g, 0, 0, gdk_window_get_width(g), gdk_window_get_height(g));
  if (!bild) return false;
  std::error_code ec;
  fs::create_directories(png.parent_path(), ec);
  const bool ok = gdk_pixbuf_save(bild, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(bild);
  return ok;
}

// The texts of the window's own menu (in the header bar), with "+Q" after an item quitting by Ctrl+Q.
std::vector<std::string> fenstermenue() {
  std::vector<std::string> texte;
  GtkWidget* kopf = gtk_window_get_titlebar(hauptfenster());
  if (!kopf || !GTK_IS_CONTAINER(kopf)) return texte;
  GtkWidget* knopf = nullptr;
  GList* kinder = gtk_container_get_children(GTK_CONTAINER(kopf));
  for (GList* k = kinder; k; k = k->next)
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(k->data)), "menue") == 0) knopf = GTK_WIDGET(k->data);
  g_list_free(kinder);
  GtkMenu* menue = knopf ? gtk_menu_button_get_popup(GTK_MENU_BUTTON(knopf)) : nullptr;
  if (!menue) return texte;
  GList* eintraege = gtk_container_get_children(GTK_CONTAINER(menue));
  for (GList* e = eintraege; e; e = e->next) {
    if (!GTK_IS_MENU_ITEM(e->data) || GTK_IS_SEPARATOR_MENU_ITEM(e->data)) continue;
    GtkWidget* schrift = gtk_bin_get_child(GTK_BIN(e->data));
    std::string t = gtk_label_get_text(GTK_LABEL(schrift));
    guint taste = 0;
    GdkModifierType mod{};
    if (GTK_IS_ACCEL_LABEL(schrift)) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(schrift), &taste, &mod);
    if (taste == GDK_KEY_q && mod == GDK_CONTROL_MASK) t += " +Q";
    texte.push_back(t);
  }
  g_list_free(eintraege);
  return texte;
}

// The chooser's stand-in dialog where no portal runs: its title and whether it is transient for the main window.
std::optional<std::pair<std::string, bool>> waehler_offen() {
  GList* alle = gtk_window_list_toplevels();
  std::optional<std::pair<std::string, bool>> r;
  for (GList* l = alle; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      const char* titel = gtk_window_get_title(GTK_WINDOW(l->data));
      r = {titel ? titel : "", gtk_window_get_transient_for(GTK_WINDOW(l->data)) == hauptfenster()};
      gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    }
  g_list_free(alle);
  return r;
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
  // A desktop with a tray host.
  Sitzungsbus bus(laufzeit.pfad().string());
  Busdienste dienste(bus.adresse(), true, true);
  ASSERT_TRUE(dienste.bereit());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  kritisch_zaehlen();
  Beobachter schale(plattform::schale::fensterschale_machen({daten.pfad() / "fennik"}));
  std::atomic<app::Programm*> programm{nullptr};
  std::promise<void> fertig;
  bool geprueft = false;
  // The checks; the program quits also when one of them gave up early.
  const auto pruefen = [&] {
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

    // Rebuilding the menus (pausing, resuming) logs nothing critical.
    app::Programm* p = programm.load();
    ASSERT_NE(p, nullptr);
    const int vorher = KRITISCH.load();
    schale.dort([p] {
      app::traymenue_behandeln(*p, "pause");
      app::traymenue_behandeln(*p, "pause");
      return 0;
    });
    EXPECT_EQ(KRITISCH.load(), vorher);

    // With a tray host closing hides, once with the explanation, which
    // reaches the desktop's notification server.
    EXPECT_TRUE(trayhost_abwarten(schale, true));
    schliessen_wie_wm(schale);
    EXPECT_TRUE(warten_bis([&] { return schale.fenster_sichtbar() == false; }));
    {
      std::lock_guard s(schale.m);
      EXPECT_EQ(schale.benachrichtigt, std::vector<std::string>{"Fennik läuft im Hintergrund weiter"});
    }
    EXPECT_TRUE(warten_bis([&] { return dienste.benachrichtigt().size() == 1; }, std::chrono::seconds(30)));
    const auto gezeigt = dienste.benachrichtigt();
    ASSERT_EQ(gezeigt.size(), 1u);
    EXPECT_EQ(gezeigt[0].first, "Fennik läuft im Hintergrund weiter");
    EXPECT_NE(gezeigt[0].second.find("Symbol in der Leiste"), std::string::npos) << gezeigt[0].second;
    // By the installed icon and menu entry.
    EXPECT_EQ(dienste.absender(), (std::vector<std::pair<std::string, std::string>>{{"de.qel.fennik", "de.qel.fennik"}}));

    // A second start on the same data folder shows the window and ends with 0.
    Kind zweit = starten({});
    EXPECT_EQ(zweit.warten(), 0);
    EXPECT_TRUE(warten_bis([&] { return schale.hervorgeholt.load() >= 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(warten_bis([&] { return schale.fenster_sichtbar() == true; }, std::chrono::seconds(60)));
    geprueft = true;
  };
  std::thread pruefer([&] {
    pruefen();
    fertig.set_value();
  });
  auto bereit = fertig.get_future().share();
  auto wache = plattform::schale::Einzelinstanz::sichern(daten.pfad() / "fennik");
  ASSERT_TRUE(wache);
  const int code = app::programm_ausfuehren(schale, daten.pfad() / "fennik", {}, [&](app::Programm& p) {
    programm = &p;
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

TEST_F(Umgebung, OhneTrayhostBleibtDasFensterErreichbarUndDasProgrammBeendbar) {
  // Stock GNOME: a watcher, if any, with no host; a notification server.
  Sitzungsbus bus(laufzeit.pfad().string());
  Busdienste dienste(bus.adresse(), false, true);
  ASSERT_TRUE(dienste.bereit());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Beobachter schale(plattform::schale::fensterschale_machen({daten.pfad() / "fennik"}));
  std::atomic<app::Programm*> programm{nullptr};
  std::atomic<bool> beendet{false};
  std::atomic<bool> beenden_gerufen{false};
  // The checks; the program quits also when one of them gave up early.
  const auto pruefen = [&] {
    ASSERT_TRUE(seite_geladen(schale));
    EXPECT_TRUE(trayhost_abwarten(schale, false));
    EXPECT_TRUE(texte_gezeigt(schale));

    // Closing minimises (no window manager here carries that out): the
    // window stays, the explanation says where it is and how to quit.
    schliessen_wie_wm(schale);
    EXPECT_TRUE(warten_bis([&] { return dienste.benachrichtigt().size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(schale.fenster_sichtbar(), true);
    EXPECT_EQ(sichtbare_fenster(x.anzeige()), 1);
    auto gezeigt = dienste.benachrichtigt();
    ASSERT_EQ(gezeigt.size(), 1u);
    EXPECT_EQ(gezeigt[0].first, "Fennik läuft im Hintergrund weiter");
    EXPECT_NE(gezeigt[0].second.find("Strg+Q"), std::string::npos) << gezeigt[0].second;
    EXPECT_EQ(gezeigt[0].second.find("Symbol in der Leiste"), std::string::npos) << gezeigt[0].second;
    // The picture once the web view has drawn what it shows now.
    auto gemalt = std::make_shared<std::promise<int>>();
    const fs::path seitenbild = daten.pfad() / "seite.png";
    schale.im_hauptthread([&seitenbild, gemalt] { schnappschuss(seitenbild, gemalt); });
    EXPECT_GT(gemalt->get_future().get(), 8);
    EXPECT_TRUE(schale.dort([] { return fensterbild(fs::path(FENNIK_BILDER) / "nach-schliessen-ohne-tray.png"); }));

    // "Beenden" is in the window's own menu, with Ctrl+Q.
    EXPECT_EQ(schale.dort([] { return fenstermenue(); }),
              (std::vector<std::string>{"Abgleich überall pausieren", "Beenden +Q"}));

    // One end of a transfer as the desktop's notification server shows it.
    app::Programm* p = programm.load();
    ASSERT_NE(p, nullptr);
    schnell::Fortschritt f;
    f.fertig = f.gesamt = 2500;
    f.dateien_fertig = f.dateien_gesamt = 2;
    p->anwendung->senden_melden(1, {schnell::SendeEreignis::Schaut{"Mara"}});
    p->anwendung->senden_melden(1, {schnell::SendeEreignis::Fertig{"Mara", f}});
    EXPECT_TRUE(warten_bis([&] { return dienste.benachrichtigt().size() == 3; }, std::chrono::seconds(30)));
    gezeigt = dienste.benachrichtigt();
    EXPECT_EQ(gezeigt, (std::vector<std::pair<std::string, std::string>>{
                           gezeigt.at(0),
                           {"Jemand hat deinen Code eingegeben", "Mara sieht sich deine Dateien an."},
                           {"Gesendet", "Mara hat 2 Dateien (2,5 KB) bekommen."}}));

    // The file chooser is transient for the window and titled with the program's name.
    auto wahl = std::async(std::launch::async, [&] { return schale.dateien_waehlen(false); });
    std::optional<std::pair<std::string, bool>> dialog;
    EXPECT_TRUE(warten_bis([&] { return (dialog = schale.dort([] { return waehler_offen(); })).has_value(); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(dialog, (std::pair<std::string, bool>{"Fennik", true}));
    EXPECT_EQ(wahl.get(), std::vector<fs::path>{});

    // A tray host comes: closing hides now, without a second explanation.
    // It goes while the window is hidden: the window comes back.
    dienste.trayhost_setzen(true);
    EXPECT_TRUE(trayhost_abwarten(schale, true));
    schliessen_wie_wm(schale);
    EXPECT_TRUE(warten_bis([&] { return schale.fenster_sichtbar() == false; }));
    dienste.trayhost_setzen(false);
    EXPECT_TRUE(warten_bis([&] { return schale.fenster_sichtbar() == true; }, std::chrono::seconds(30)));
    {
      std::lock_guard s(schale.m);
      EXPECT_EQ(schale.benachrichtigt.size(), 3u);
    }

    // Ctrl+Q quits, as a key press on the window.
    schale.dort([] {
      GdkDisplay* anzeige = gdk_display_get_default();
      GdkKeymapKey* tasten = nullptr;
      gint n = 0;
      gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(anzeige), GDK_KEY_q, &tasten, &n);
      GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
      e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(hauptfenster()))));
      e->key.send_event = TRUE;
      e->key.time = GDK_CURRENT_TIME;
      e->key.state = GDK_CONTROL_MASK;
      e->key.keyval = GDK_KEY_q;
      e->key.hardware_keycode = n > 0 ? static_cast<guint16>(tasten[0].keycode) : 0;
      e->key.group = n > 0 ? static_cast<guint8>(tasten[0].group) : 0;
      gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(anzeige)));
      gtk_main_do_event(e);
      gdk_event_free(e);
      g_free(tasten);
      return n;
    });
    beenden_gerufen = true;
    if (!warten_bis([&] { return beendet.load(); }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "Ctrl+Q did not quit";
      beenden_gerufen = false;
    }
  };
  std::thread pruefer([&] {
    pruefen();
    if (beenden_gerufen) return;
    if (app::Programm* p = programm.load())
      schale.im_hauptthread([p] { app::traymenue_behandeln(*p, "beenden"); });
    else
      schale.beenden(1);
  });
  const int code = app::programm_ausfuehren(schale, daten.pfad() / "fennik", {},
                                            [&](app::Programm& p) { programm = &p; });
  beendet = true;
  pruefer.join();
  EXPECT_EQ(code, 0);
}

// Logging out sends SIGTERM, Ctrl+C in a terminal SIGINT: both quit as
// "Beenden" does.  Here in the test's own process, so that the lock on the
// data folder is seen to be let go by the program, not by its end.
class Signal : public Umgebung, public ::testing::WithParamInterface<int> {};

TEST_P(Signal, BeendetGeordnet) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const fs::path ordner = daten.pfad() / "fennik";
  auto schale = plattform::schale::fensterschale_machen({ordner});
  std::optional<bool> name_gesetzt;
  app::Schalter unsichtbar;
  unsichtbar.unsichtbar = true;
  const int code = app::programm_ausfuehren(*schale, ordner, unsichtbar, [&](app::Programm& p) {
    app::befehl_verteilen(p, "name_setzen", R"({"name":"Abgemeldet"})",
                          [&](bool ok, std::string) { name_gesetzt = ok; });
    ::kill(::getpid(), GetParam());
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(name_gesetzt, true);
  EXPECT_TRUE(plattform::system::Dateisperre::nehmen(ordner / "sperre"));
  auto einstellungen = plattform::system::datei_lesen(ordner / "einstellungen.json", 1 << 20);
  ASSERT_TRUE(einstellungen);
  EXPECT_NE(einstellungen->find("\"Abgemeldet\""), std::string::npos) << *einstellungen;
}

INSTANTIATE_TEST_SUITE_P(TermUndInt, Signal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint"); });

// No file manager on the bus and no handler for folders: opening and
// showing say no (the page then shows "oeffnen"), rather than nothing.
TEST_F(Umgebung, OhneDateimanagerSagenOeffnenUndZeigenNein) {
  TempOrdner keine_programme, ordner;
  ::setenv("XDG_DATA_DIRS", keine_programme.pfad().c_str(), 1);
  { std::ofstream(ordner.pfad() / "a.txt") << "a"; }
  Sitzungsbus bus(laufzeit.pfad().string());
  EXPECT_FALSE(plattform::schale::ordner_oeffnen_system(ordner.pfad()));
  EXPECT_FALSE(plattform::schale::datei_zeigen_system(ordner.pfad() / "a.txt"));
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

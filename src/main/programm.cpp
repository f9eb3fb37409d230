/*
 * Takes the process from its command line to its exit code. A purge ends right after the switches
 * are read; otherwise the data folder, the language, the single-instance guard, GTK and the shell
 * follow in that order. Programm then holds what the shell's handlers, the commands and the view
 * task share. The run time has to be started before the set-up, which blocks on it to start the
 * service, and it is stopped and waited for once the main loop has returned.
 */
#include "main/programm.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "dienst/datenordner.h"
#include "dienst/dienst.h"
#include "dienst/zustandszugriffe.h"
#include "ordner/betreuen.h"
#include "main/ereignisse.h"
#include "main/tray.h"
#include "main/verteiler.h"
#include "plattform/schale/autostart.h"
#include "plattform/schale/einzelinstanz.h"
#include "plattform/schale/fensterschale.h"
#include "plattform/system/datendateien.h"
#include "proto/json.h"

namespace fennik::app {

namespace fs = std::filesystem;

std::atomic<bool> ENGLISCH{false};

Programm::Programm(plattform::schale::Schale& s, Schalter sch)
    : schale(s),
      schalter(std::move(sch)),
      // Two workers: every hand-off between them costs a wake-up on another
      // core, and the crypto of two connections at once is more than any
      // link needs; blocking work has its own pool.
      laufzeit(2, 8),
      ansicht_geaendert(std::make_shared<std::atomic<bool>>(true)),
      anwendung(std::make_shared<Schalenanwendung>(s)) {}

Programm::~Programm() = default;

Schalter schalter_lesen(int argc, const char* const* argv) {
  Schalter s;
  bool sprache_gesehen = false, farbschema_gesehen = false;
  // The value after the switch when it is one of the two, in lower case.
  auto wert = [&](int i, const std::array<std::string_view, 2>& erlaubt) -> std::optional<std::string> {
    // A switch at the very end of the line has no value.
    if (i + 1 >= argc) return std::nullopt;
    std::string w = argv[i + 1];
    for (auto& c : w)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // "EN" is lowered to "en" and accepted for "--lang"; "fr" matches neither and gives none.
    for (auto e : erlaubt)
      if (w == e) return w;
    return std::nullopt;
  };
  // Starts after the program's name. A value is not skipped, so "--lang --minimized" yields no
  // language but still hides the window.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--purge") s.entfernen = true;
    if (a == "--minimized" || a == "--hidden") s.unsichtbar = true;
    // The switch counts as seen even when its value is refused: after "--lang fr --lang en" the
    // language stays empty.
    if (a == "--lang" && !std::exchange(sprache_gesehen, true)) s.sprache = wert(i, {"de", "en"});
    if (a == "--theme" && !std::exchange(farbschema_gesehen, true)) s.farbschema = wert(i, {"light", "dark"});
  }
  return s;
}

int daten_entfernen() {
  bool fehler = false;
  // A failure is remembered rather than returned, so the data folder is still removed.
  if (!plattform::schale::autostart_ausschalten()) fehler = true;
  // Never a folder relative to where the purge was started.
  if (auto ordner = dienst::datenordner_aus_umgebung()) {
    std::error_code ec;
    // A folder that does not exist leaves nothing to do and is no failure.
    if (fs::exists(*ordner, ec)) {
      fs::remove_all(*ordner, ec);
      if (ec) fehler = true;
    }
  }
  return fehler ? 1 : 0;
}

std::optional<std::string> gespeicherte_sprache(const fs::path& datenordner) {
  auto text = plattform::system::datei_lesen(datenordner / "einstellungen.json", 16 * 1024 * 1024);
  if (!text) return std::nullopt;
  auto w = proto::json::lesen(*text);
  if (!w || !w->ist(proto::json::Wert::Art::Objekt)) return std::nullopt;
  // The first "sprache" key decides: if its value is a number, the result is none and no later key
  // is tried.
  for (const auto& [k, v] : w->objekt)
    if (k == "sprache") return v.ist(proto::json::Wert::Art::Text) ? std::optional(v.text) : std::nullopt;
  return std::nullopt;
}

void fenster_zeigen(Programm& p) { p.schale.fenster_zeigen(); }

Ergebnis<> programm_einrichten(Programm& p, const fs::path& datenordner, bool unsichtbar) {
  auto melder = std::make_shared<FensterMelder>(p.schale, p.ansicht_geaendert);
  auto dienst = p.laufzeit.blockierend_ausfuehren(dienst::dienst_starten(datenordner, melder, dienst::StartOptionen{{}, fennik::ordner::abgleichhaken(), {}}));
  if (!dienst) return std::move(dienst).fehler();

  // While the setting is on, the entry is written anew at each start from the current program
  // file. A failure here is ignored and does not stop the start.
  if (dienst::einstellungen_lesen(**dienst).autostart)
    if (auto programm = plattform::schale::programmdatei()) (void)plattform::schale::autostart_einschalten(*programm);

  // Has to exist before the handlers are set, since they work on p.
  p.zustand = std::make_unique<Zustand>(*dienst);

  plattform::schale::Handler h;
  // The handlers hold p by reference, so they may be called only while the Programm lives.
  h.befehl = [&p](const std::string& befehl, std::string argumente, plattform::schale::Antwortweg antwort) {
    return befehl_verteilen(p, befehl, std::move(argumente), std::move(antwort));
  };
  h.tray = [&p](std::string_view eintrag) { traymenue_behandeln(p, eintrag); };
  h.geschlossen = [&p](bool versteckt) { schliessen_abfangen(p, versteckt); };
  p.schale.handler_setzen(std::move(h));

  // The handlers are in place by now, so a command from the page as it loads finds its receiver.
  if (auto r = p.schale.fenster_bauen(unsichtbar); !r) return r;
  if (auto r = p.schale.tray_bauen(traymenue_bauen(p)); !r) return r;

  // Started last, so that no round runs before the state and the window exist.
  p.laufzeit.aufgabe_starten(ansicht_melden(p), "ansicht_melden");
  return {};
}

void sprache_festlegen(const Schalter& schalter, const fs::path& datenordner) {
  auto sprache = schalter.sprache;
  // The settings file is read only without a usable "--lang"; "--lang fr" therefore falls back to
  // the stored language.
  if (!sprache) sprache = gespeicherte_sprache(datenordner);
  // Any value other than "en", or none at all, means German.
  ENGLISCH.store(sprache && *sprache == "en", std::memory_order_relaxed);
}

int programm_ausfuehren(plattform::schale::Schale& schale, const fs::path& datenordner, const Schalter& schalter,
                        const std::function<void(Programm&)>& eingerichtet) {
  Programm programm(schale, schalter);
  programm.laufzeit.starten();
  if (auto r = programm_einrichten(programm, datenordner, schalter.unsichtbar); !r) {
    std::fprintf(stderr, "Programm startet nicht: %s\n", r.fehler().beschreibung().c_str());
    return 101;
  }
  // Runs after a successful set-up and before the main loop; programm_starten uses it to begin
  // listening for later starts.
  if (eingerichtet) eingerichtet(programm);
  const int code = schale.laufen();
  // Every task ends here, the service's included, before the process does.
  programm.laufzeit.anhalten();
  programm.laufzeit.warten();
  return code;
}

int programm_starten(int argc, char** argv) {
  const Schalter schalter = schalter_lesen(argc, argv);
  // Comes before the guard and GTK, so a purge needs no display.
  if (schalter.entfernen) return daten_entfernen();

  const fs::path datenordner = dienst::datenordner_ermitteln();
  sprache_festlegen(schalter, datenordner);

  // Before anything of the program's own: a later start only shows the window.
  auto wache = plattform::schale::Einzelinstanz::sichern(datenordner);
  // The guard stays in this function's local variable and is thus held until the main loop and the
  // tasks have ended.
  if (!wache) return 0;

  // Unlike gtk_init, this returns false without a display instead of ending the process, which
  // leaves room for a message and an exit code.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Programm startet nicht: keine Anzeige\n");
    return 101;
  }
  plattform::schale::standardsymbol_setzen();
  auto schale = plattform::schale::fensterschale_machen({datenordner});
  return programm_ausfuehren(*schale, datenordner, schalter,
                             [&wache](Programm& p) { wache->hoeren([&p] { fenster_zeigen(p); }); });
}

}  // namespace fennik::app

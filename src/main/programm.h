#pragma once
// The desktop program: its start, its set-up and what it holds while it runs.
//
//   programm_starten     the entry: switches, purge, language, single instance,
//                        window shell, set-up, main loop; returns the exit code
//   schalter_lesen       every switch of the command line, read once
//   programm_einrichten  starts the service, the window, the tray and the view task
//   daten_entfernen      "--purge": the autostart entry and the data folder
//   ENGLISCH             the program's own texts are English (else German), texte.h
//
// `Programm` is what the shell's handlers and the commands reach: the shell,
// the run time, the view-changed flag and the application state.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/texte.h"
#include "main/zustand.h"
#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/schale/schale.h"

namespace fennik::app {

inline constexpr std::string_view VERSION = FENNIK_VERSION;

class Schalenanwendung;

// The switches the program was started with.
struct Schalter {
  bool entfernen = false;   // "--purge"
  bool unsichtbar = false;  // "--minimized" or "--hidden"
  // The value after "--lang" ("de", "en") and "--theme" ("light", "dark"), in
  // lower case; none when missing or not one of the two.
  std::optional<std::string> sprache;
  std::optional<std::string> farbschema;
};

// A switch counts wherever it stands; of a switch with a value, the first.
Schalter schalter_lesen(int argc, const char* const* argv);

struct Programm {
  explicit Programm(plattform::schale::Schale& schale, Schalter schalter = {});
  ~Programm();
  Programm(const Programm&) = delete;
  Programm& operator=(const Programm&) = delete;

  plattform::schale::Schale& schale;
  const Schalter schalter;
  plattform::laufzeit::Laufzeit laufzeit;
  // The view-changed flag, created set so that the first round pushes a view.
  const std::shared_ptr<std::atomic<bool>> ansicht_geaendert;
  // Reports of sends, receives and pairings to the page.
  const std::shared_ptr<Schalenanwendung> anwendung;
  // There once the set-up has started the service.
  std::unique_ptr<Zustand> zustand;
};

int programm_starten(int argc, char** argv);

// Sets ENGLISCH: "--lang", else the stored language, else German.
void sprache_festlegen(const Schalter& schalter, const std::filesystem::path& datenordner);

// Sets the program up on `schale`, calls `eingerichtet`, runs the main loop
// until quitting and ends every task; the exit code (101: no start).
int programm_ausfuehren(plattform::schale::Schale& schale, const std::filesystem::path& datenordner,
                        const Schalter& schalter, const std::function<void(Programm&)>& eingerichtet);

// The running laufzeit is Programm's; blocks until the service has started.
Ergebnis<> programm_einrichten(Programm& programm, const std::filesystem::path& datenordner, bool unsichtbar);

int daten_entfernen();

// The language stored in einstellungen.json under "sprache", when it is a text.
std::optional<std::string> gespeicherte_sprache(const std::filesystem::path& datenordner);

void fenster_zeigen(Programm& programm);

}  // namespace fennik::app

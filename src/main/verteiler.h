#pragma once
// The page's 31 commands: `befehl_verteilen` finds the command by its exact
// name, answers the short ones at once on the calling (main) thread and
// starts the others as tasks on the run time, which answer when done.
// Unknown names are not handled: the shell refuses them itself.  The bodies
// are in einstellungen_befehle.h, schale_befehle.h, ordner_befehle.h,
// koppeln_befehle.h and befehle.h.

#include <string>

#include "main/programm.h"

namespace fennik::app {

bool befehl_verteilen(Programm& programm, const std::string& befehl, std::string argumente,
                      plattform::schale::Antwortweg antwort);

}  // namespace fennik::app

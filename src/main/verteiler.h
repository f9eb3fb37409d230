#pragma once
// The page's 31 commands: `befehl_verteilen` finds the command by its exact
// name, answers the short ones at once on the calling (main) thread and
// starts the others as tasks on the run time, which answer when done.
// Unknown names are not handled: the shell refuses them itself.

#include <string>

#include "main/programm.h"

namespace fennik::app {

bool befehl_verteilen(Programm& programm, const std::string& befehl, std::string argumente,
                      plattform::schale::Antwortweg antwort);

// The tray and the window, on the main thread.
plattform::schale::TrayMenue traymenue_bauen(Programm& programm);
void traymenue_erneuern(Programm& programm);
void traymenue_behandeln(Programm& programm, std::string_view eintrag);
// Tells once that the program runs on after the window closed.
void schliessen_abfangen(Programm& programm, bool versteckt);
// The quit task: service and folder tasks cancelled, the endpoint closed
// (at most two seconds), then the shell's loop ends with code 0.
asio::awaitable<void> programm_beenden(Programm& programm);

}  // namespace fennik::app

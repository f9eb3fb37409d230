#pragma once
// The tray, the window's close and quitting, on the main thread.

#include <string_view>

#include <asio/awaitable.hpp>

#include "main/programm.h"

namespace fennik::app {

plattform::schale::TrayMenue traymenue_bauen(Programm& programm);
void traymenue_erneuern(Programm& programm);
void traymenue_behandeln(Programm& programm, std::string_view eintrag);
// Tells once that the program runs on after the window closed.
void schliessen_abfangen(Programm& programm, bool versteckt);
// The quit task: service and folder tasks cancelled, the endpoint closed
// (at most two seconds), then the shell's loop ends with code 0.
asio::awaitable<void> programm_beenden(Programm& programm);

}  // namespace fennik::app

#pragma once
// The command bodies the desktop answers, in the answer form of befehle.h:
// `standardordner`, `ordner_vorschlag`, `kopieren`, `pfad_oeffnen` and
// `datei_zeigen` at once on the main thread; the choosers `dateien_waehlen`
// and `ordner_waehlen` as tasks, their dialogs on the blocking pool.

#include <string>

#include <asio/awaitable.hpp>

#include "main/argumente.h"
#include "main/befehle.h"
#include "main/programm.h"

namespace fennik::app {

Antwort standardordner(Programm& programm, const Argumente& argumente);
Antwort ordner_vorschlag(Programm& programm, const Argumente& argumente);
Antwort kopieren(Programm& programm, const Argumente& argumente);
Antwort pfad_oeffnen(Programm& programm, const Argumente& argumente);
Antwort datei_zeigen(Programm& programm, const Argumente& argumente);

asio::awaitable<Antwort> dateien_waehlen(Programm& programm, std::string argumente);
asio::awaitable<Antwort> ordner_waehlen(Programm& programm, std::string argumente);

}  // namespace fennik::app

#pragma once
// The command bodies of the settings, in the answer form of befehle.h; each
// answers at once, on the main thread.
//
//   ansicht            the service's view with "autostart", keys in byte order
//   vorgaben           language, theme, version and what runs now
//   sprache_setzen, name_setzen, autostart_setzen
//   alle_pausieren, ordner_pausieren, jetzt_abgleichen

#include "main/argumente.h"
#include "main/befehle.h"
#include "main/programm.h"

namespace fennik::app {

Antwort ansicht(Programm& programm, const Argumente& argumente);
Antwort vorgaben(Programm& programm, const Argumente& argumente);
Antwort sprache_setzen(Programm& programm, const Argumente& argumente);
Antwort name_setzen(Programm& programm, const Argumente& argumente);
Antwort autostart_setzen(Programm& programm, const Argumente& argumente);
Antwort alle_pausieren(Programm& programm, const Argumente& argumente);
Antwort ordner_pausieren(Programm& programm, const Argumente& argumente);
Antwort jetzt_abgleichen(Programm& programm, const Argumente& argumente);

}  // namespace fennik::app

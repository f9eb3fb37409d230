// The tray, the window's close and quitting.

#include "main/tray.h"

#include <chrono>

#include "dienst/zustand.h"
#include "main/befehle.h"
#include "plattform/laufzeit/frist.h"

namespace fennik::app {

namespace {

dienst::Dienst& dienst_von(Programm& p) { return *p.zustand->betrieb; }

}  // namespace

plattform::schale::TrayMenue traymenue_bauen(Programm& p) {
  const bool pausiert = p.zustand && dienst::einstellungen_lesen(dienst_von(p)).alle_pausiert;
  plattform::schale::TrayMenue m;
  m.oeffnen = std::string(sprachtext("Fennik öffnen", "Open Fennik"));
  m.pause = std::string(pausiert ? sprachtext("Abgleich fortsetzen", "Resume syncing")
                                 : sprachtext("Abgleich überall pausieren", "Pause syncing everywhere"));
  m.beenden = std::string(sprachtext("Beenden", "Quit"));
  return m;
}

void traymenue_erneuern(Programm& p) { p.schale.traymenue_setzen(traymenue_bauen(p)); }

void traymenue_behandeln(Programm& p, std::string_view eintrag) {
  if (eintrag == "oeffnen") {
    fenster_zeigen(p);
  } else if (eintrag == "pause") {
    auto& d = dienst_von(p);
    dienst::pausiert_setzen(d, !dienst::einstellungen_lesen(d).alle_pausiert);
    traymenue_erneuern(p);
    p.ansicht_geaendert->exchange(true);
  } else if (eintrag == "beenden") {
    (void)senden_beenden(*p.zustand);
    (void)empfangen_abbrechen(*p.zustand);
    p.laufzeit.aufgabe_starten(programm_beenden(p));
  }
}

void schliessen_abfangen(Programm& p, bool versteckt) {
  auto& d = dienst_von(p);
  if (dienst::einstellungen_lesen(d).tray_erklaert) return;
  dienst::einstellungen_aendern(dienst_von(p), [](dienst::Speicher& s) { s.tray_erklaert = true; });
  // Without a tray host the window stays minimised: the way back is the
  // window list, the way out the window's menu.
  p.schale.benachrichtigen(
      std::string(sprachtext("Fennik läuft im Hintergrund weiter", "Fennik keeps running in the background")),
      std::string(versteckt
                      ? sprachtext("Damit gemeinsame Ordner aktuell bleiben. Über das Symbol in der Leiste kommst du "
                                   "zurück oder beendest das Programm.",
                                   "So shared folders stay up to date. Use the icon in the panel to come back or "
                                   "to quit.")
                      : sprachtext("Damit gemeinsame Ordner aktuell bleiben. Das Fenster liegt minimiert in der "
                                   "Fensterliste; beenden kannst du im Menü oben rechts im Fenster oder mit Strg+Q.",
                                   "So shared folders stay up to date. The window is minimised in the window list; "
                                   "quit from the menu at the top right of the window or with Ctrl+Q.")));
}

asio::awaitable<void> programm_beenden(Programm& p) {
  using namespace std::chrono_literals;
  auto& d = dienst_von(p);
  dienst::abschalten(d);
  (void)co_await plattform::laufzeit::mit_frist(2s, d.endpunkt.schliessen());
  p.schale.beenden(0);
}

}  // namespace fennik::app

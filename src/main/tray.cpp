// The tray, the window's close and quitting.

#include "main/tray.h"

#include <chrono>

#include "dienst/zustandszugriffe.h"
#include "main/befehle.h"
#include "main/texte.h"
#include "plattform/laufzeit/frist.h"

namespace fennik::app {

namespace {

dienst::Dienst& dienst_von(Programm& p) { return *p.zustand->betrieb; }

}  // namespace

plattform::schale::TrayMenue traymenue_bauen(Programm& p) {
  // The state is tested first because dienst_von dereferences it; without a state the menu offers
  // pausing.
  const bool pausiert = p.zustand && dienst::einstellungen_lesen(dienst_von(p)).alle_pausiert;
  plattform::schale::TrayMenue m;
  m.oeffnen = std::string(sprachtext(texte::TRAY_OEFFNEN));
  m.pause = std::string(sprachtext(pausiert ? texte::TRAY_FORTSETZEN : texte::TRAY_PAUSIEREN));
  m.beenden = std::string(sprachtext(texte::TRAY_BEENDEN));
  return m;
}

void traymenue_erneuern(Programm& p) { p.schale.traymenue_setzen(traymenue_bauen(p)); }

void traymenue_behandeln(Programm& p, std::string_view eintrag) {
  if (eintrag == "oeffnen") {
    fenster_zeigen(p);
  } else if (eintrag == "pause") {
    auto& d = dienst_von(p);
    // The entry toggles: the new value is the opposite of the stored one. The menu is rebuilt only
    // afterwards, since its label is read from the same setting.
    dienst::pausiert_setzen(d, !dienst::einstellungen_lesen(d).alle_pausiert);
    traymenue_erneuern(p);
    p.ansicht_geaendert->exchange(true);
  } else if (eintrag == "beenden") {
    (void)senden_beenden(*p.zustand);
    (void)empfangen_abbrechen(*p.zustand);
    // Quitting has to wait for the endpoint, so it runs as a task and this call does not block;
    // the quick send and receive are ended before it starts.
    p.laufzeit.aufgabe_starten(programm_beenden(p), "programm_beenden");
  }
}

void schliessen_abfangen(Programm& p, bool versteckt) {
  auto& d = dienst_von(p);
  if (dienst::einstellungen_lesen(d).tray_erklaert) return;
  // Set before the notification, so a later close returns at the check above.
  dienst::einstellungen_aendern(dienst_von(p), [](dienst::Speicher& s) { s.tray_erklaert = true; });
  // Without a tray host the window stays minimised: the way back is the
  // window list, the way out the window's menu.
  p.schale.benachrichtigen(std::string(sprachtext(texte::HINTERGRUND_TITEL)),
                           std::string(sprachtext(versteckt ? texte::HINTERGRUND_TRAY : texte::HINTERGRUND_FENSTERLISTE)));
}

// The service is shut down before its endpoint is closed. The result of the timed wait is dropped,
// so the shell ends even when the endpoint is not closed in time.
asio::awaitable<void> programm_beenden(Programm& p) {
  using namespace std::chrono_literals;
  auto& d = dienst_von(p);
  dienst::abschalten(d);
  (void)co_await plattform::laufzeit::mit_frist(2s, d.endpunkt.schliessen());
  p.schale.beenden(0);
}

}  // namespace fennik::app

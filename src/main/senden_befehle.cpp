// senden_starten and senden_beenden.

#include <filesystem>
#include <vector>

#include "dienst/zustandszugriffe.h"
#include "main/argumente.h"
#include "main/befehle.h"
#include "main/ereignisse.h"
#include "proto/json.h"
#include "schnell/sendung.h"

namespace fennik::app {

namespace {

// Takes the send out of the slot and cancels it while the slot is locked,
// so that a start at this moment fills the slot only after the old send ended.
void sendung_beenden(Zustand& z) {
  std::lock_guard sperre(z.sendung_sperre);
  if (auto alt = std::move(z.sendung)) schnell::sendesitzung_abbrechen(*alt);
  z.sendung.reset();
}

}  // namespace

asio::awaitable<Antwort> senden_starten(Zustand& zustand, std::shared_ptr<Anwendung> anwendung,
                                        std::string argumente) {
  const Argumente args("senden_starten", argumente);
  auto pfade = args.texte("pfade");
  if (!pfade) co_return Antwort::fehler(pfade.fehler().text());

  // Numbered before the old send is ended: its end event keeps its own number.
  const auto laeufe = zustand.laeufe;
  const auto nr = laeufe->beginnen(LaufArt::Senden);
  sendung_beenden(zustand);

  std::vector<std::filesystem::path> gewaehlt(pfade->begin(), pfade->end());
  std::string name = dienst::einstellungen_lesen(*zustand.betrieb).name;
  schnell::SendeMelder melder = [anwendung, laeufe, nr](schnell::SendeEreignis e) {
    const bool ende = e.als<schnell::SendeEreignis::Fertig>() || e.als<schnell::SendeEreignis::Ende>();
    laeufe->melden(LaufArt::Senden, nr, sendeereignis_nutzlast(e, nr), ende);
    anwendung->senden_melden(nr, std::move(e));
  };
  schnell::SendeOptionen optionen;
  optionen.bindung = zustand.bindung;
  auto start = schnell::sendung_starten(std::move(gewaehlt), std::move(name), std::move(melder), std::move(optionen));
  auto gestartet = co_await std::move(start);
  if (!gestartet) {
    laeufe->vergessen(LaufArt::Senden, nr);
    co_return Antwort::fehler(std::string(schnell::sendefehler_schluessel(gestartet.fehler())));
  }

  {
    // Two starts that overlap: the earlier one found here is ended too, so
    // no send keeps running that the user cannot end.
    std::lock_guard sperre(zustand.sendung_sperre);
    if (zustand.sendung) schnell::sendesitzung_abbrechen(*zustand.sendung);
    zustand.sendung = gestartet->sitzung;
  }

  std::string json;
  proto::json::Schreiber(json)
      .objekt()
      .schluessel("anzahl").zahl(gestartet->anzahl)
      .schluessel("code").text(gestartet->code)
      .schluessel("gesamt").zahl(gestartet->gesamt)
      .schluessel("sendung").zahl(nr)
      .ende();
  laeufe->gestartet(LaufArt::Senden, nr, json);
  co_return Antwort::wert(std::move(json));
}

Antwort senden_beenden(Zustand& zustand) {
  zustand.laeufe->vergessen(LaufArt::Senden);
  sendung_beenden(zustand);
  return Antwort::nichts();
}

}  // namespace fennik::app

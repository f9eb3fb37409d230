#include "kopplung/abschluss.h"

#include <string>
#include <utility>

#include "dienst/zustand.h"

namespace fennik::kopplung {

using dienst::Partner;

void kopplung_abschliessen(KoppelMelder& melder, dienst::Dienst& dienst, KoppelErgebnis ergebnis) {
  if (const auto* grund = ergebnis.grund()) {
    nlohmann::json ende = {{"art", "ende"}, {"grund", std::string(schnell::endegrund_benennen(*grund))}};
    melder.koppeln_melden(std::move(ende));
    return;
  }
  const auto& peer = *ergebnis.gekoppelt();
  const std::string id = plattform::quic::schluessel_hex(peer.id);
  const auto jetzt = dienst.uhr();
  {
    std::lock_guard sperre(dienst.speicher_sperre);
    bool gefunden = false;
    for (auto& p : dienst.speicher.partner) {
      if (p.id != id) continue;
      // Folders and invitations refer to the id, which stays; so does the last contact.
      p.name = peer.name;
      gefunden = true;
      break;
    }
    if (!gefunden) dienst.speicher.partner.push_back(Partner{id, peer.name, jetzt});
  }
  dienst::einstellungen_speichern(dienst);
  dienst.melder->aenderung_melden();
  {
    std::lock_guard sperre(dienst.kontakte_sperre);
    dienst.kontakte[id] = jetzt;
  }
  nlohmann::json fertig = {{"art", "fertig"}, {"name", peer.name}};
  melder.koppeln_melden(std::move(fertig));
}

}  // namespace fennik::kopplung

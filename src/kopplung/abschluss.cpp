#include "kopplung/abschluss.h"

#include <string>
#include <utility>

#include "dienst/zustand.h"

namespace fennik::kopplung {

void kopplung_abschliessen(KoppelMelder& melder, dienst::Dienst& dienst, KoppelErgebnis ergebnis) {
  if (const auto* grund = ergebnis.grund()) {
    nlohmann::json ende = {{"art", "ende"}, {"grund", std::string(schnell::endegrund_benennen(*grund))}};
    melder.koppeln_melden(std::move(ende));
    return;
  }
  const auto& peer = *ergebnis.gekoppelt();
  dienst::partner_aufnehmen(dienst, plattform::quic::schluessel_hex(peer.id), peer.name);
  nlohmann::json fertig = {{"art", "fertig"}, {"name", peer.name}};
  melder.koppeln_melden(std::move(fertig));
}

}  // namespace fennik::kopplung

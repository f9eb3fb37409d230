/*
 * Turns one KoppelErgebnis into its effects: a failure only raises Ende with its reason, while a
 * success records the partner first, so whoever handles Fertig already finds it stored.
 */
#include "kopplung/abschluss.h"

#include "dienst/zustandszugriffe.h"

namespace fennik::kopplung {

void kopplung_abschliessen(KoppelMelder& melder, dienst::Dienst& dienst, KoppelErgebnis ergebnis) {
  if (const auto* grund = ergebnis.grund()) {
    melder.koppeln_melden(KoppelEreignis{KoppelEreignis::Ende{*grund}});
    return;
  }
  const auto& peer = *ergebnis.gekoppelt();
  dienst::partner_aufnehmen(dienst, plattform::quic::schluessel_hex(peer.id), peer.name);
  melder.koppeln_melden(KoppelEreignis{KoppelEreignis::Fertig{peer.name}});
}

}  // namespace fennik::kopplung

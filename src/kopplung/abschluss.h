#pragma once
// The end of every pairing attempt by code: on success the peer becomes a
// partner (or an existing partner gets its new name), the settings are
// saved and the partner counts as online; either way the shell learns the
// outcome (Fertig or Ende).

#include "dienst/dienst.h"
#include "kopplung/koppelergebnis.h"
#include "kopplung/koppelmelder.h"

namespace fennik::kopplung {

// Synchronous: waits for nothing but its locks and the settings write.
void kopplung_abschliessen(KoppelMelder& melder, dienst::Dienst& dienst, KoppelErgebnis ergebnis);

}  // namespace fennik::kopplung

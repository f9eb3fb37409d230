/*
 * Empties the two pairing slots under their locks: the sender or token found there is used once,
 * and a later call on the emptied slot does nothing.
 */
#include "kopplung/koppeln.h"

#include <utility>

namespace fennik::kopplung {

void antwort_geben(AntwortPlatz& platz, bool ja) {
  std::lock_guard sperre(platz.sperre);
  if (!platz.sender) return;
  auto sender = std::move(*platz.sender);
  platz.sender.reset();
  (void)sender.senden(ja);  // nobody waiting any more: dropped
}

void versuch_abbrechen(VersuchPlatz& platz) {
  std::lock_guard halten(platz.sperre);
  if (platz.versuch) platz.versuch->abbrechen();
  platz.versuch.reset();
}

}  // namespace fennik::kopplung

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

void versuch_abbrechen(std::mutex& sperre, std::optional<plattform::laufzeit::Abbruch>& versuch) {
  std::lock_guard halten(sperre);
  if (versuch) versuch->abbrechen();
  versuch.reset();
}

}  // namespace fennik::kopplung

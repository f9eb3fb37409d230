/*
 * Holds parked waiters in arrival order: anmelden adds at the back, einen_nehmen takes from the
 * front. Taking a place removes it from the queue, so the waker can wake it after dropping the
 * lock.
 */
#include "plattform/laufzeit/warteraum.h"

#include <algorithm>

namespace fennik::plattform::laufzeit::detail {

void Warteraum::anmelden(std::shared_ptr<Platz> platz) { wartende_.push_back(std::move(platz)); }

// A false result tells a cancelled waiter that a wake-up was already meant for it and may need
// passing on.
bool Warteraum::abmelden(const Platz* platz) {
  auto it = std::find_if(wartende_.begin(), wartende_.end(), [&](const auto& p) { return p.get() == platz; });
  if (it == wartende_.end()) return false;
  wartende_.erase(it);
  return true;
}

std::shared_ptr<Platz> Warteraum::einen_nehmen() {
  if (wartende_.empty()) return nullptr;
  auto platz = std::move(wartende_.front());
  wartende_.pop_front();
  return platz;
}

std::vector<std::shared_ptr<Platz>> Warteraum::alle_nehmen() {
  std::vector<std::shared_ptr<Platz>> alle(std::make_move_iterator(wartende_.begin()),
                                           std::make_move_iterator(wartende_.end()));
  // Moving leaves null entries behind, which must go too.
  wartende_.clear();
  return alle;
}

void aufwecken(const std::shared_ptr<Platz>& platz) {
  if (platz) platz->wecken();
}

void aufwecken(const std::vector<std::shared_ptr<Platz>>& plaetze) {
  for (const auto& p : plaetze) aufwecken(p);
}

}  // namespace fennik::plattform::laufzeit::detail

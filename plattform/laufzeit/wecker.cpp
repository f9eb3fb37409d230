/*
 * Stores one pending wake-up as a flag in state shared by copies. wecken sets it and wakes the
 * oldest waiter, whose nehmen clears it; two calls before a wait therefore end just one wait.
 */
#include "plattform/laufzeit/wecker.h"

namespace fennik::plattform::laufzeit {

struct Wecker::Zustand : detail::Warteraum {
  bool faellig = false;
  bool bereit() const { return faellig; }
  bool nehmen() {
    if (!faellig) return false;
    faellig = false;
    return true;
  }
};

Wecker::Wecker() : z_(std::make_shared<Zustand>()) {}

void Wecker::wecken() {
  std::shared_ptr<detail::Platz> wartender;
  {
    std::lock_guard<std::mutex> sperre(z_->m);
    z_->faellig = true;
    wartender = z_->einen_nehmen();
  }
  detail::aufwecken(wartender);
}

asio::awaitable<void> Wecker::warten() { return detail::warten_bis(z_); }

}  // namespace fennik::plattform::laufzeit

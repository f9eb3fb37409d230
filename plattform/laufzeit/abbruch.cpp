/*
 * Keeps one flag, shared by all copies of a token, that goes from false to true once and then
 * wakes everyone waiting for it.
 */
#include "plattform/laufzeit/abbruch.h"

namespace fennik::plattform::laufzeit {

struct Abbruch::Zustand : detail::Warteraum {
  bool ab = false;
  bool bereit() const { return ab; }
  // Takes nothing away, so one cancellation satisfies every waiter, present or later.
  bool nehmen() const { return ab; }
};

Abbruch::Abbruch() : z_(std::make_shared<Zustand>()) {}

void Abbruch::abbrechen() {
  std::vector<std::shared_ptr<detail::Platz>> wartende;
  {
    std::lock_guard<std::mutex> sperre(z_->m);
    if (z_->ab) return;
    z_->ab = true;
    wartende = z_->alle_nehmen();
  }
  detail::aufwecken(wartende);
}

bool Abbruch::abgebrochen() const {
  std::lock_guard<std::mutex> sperre(z_->m);
  return z_->ab;
}

asio::awaitable<void> Abbruch::warten() const { return detail::warten_bis(z_); }

}  // namespace fennik::plattform::laufzeit

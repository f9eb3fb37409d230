/*
 * Guards a single permit with a flag in shared state, which each Erlaubnis keeps alive. Both ways
 * of acquiring clear the flag through nehmen; freigeben sets it again and wakes the oldest waiter,
 * which must still take the flag itself.
 */
#include "plattform/laufzeit/sperre.h"

namespace fennik::plattform::laufzeit {

struct Sperre::Zustand : detail::Warteraum {
  bool frei = true;
  bool bereit() const { return frei; }
  bool nehmen() {
    if (!frei) return false;
    frei = false;
    return true;
  }
};

Sperre::Sperre() : z_(std::make_shared<Zustand>()) {}

std::optional<Sperre::Erlaubnis> Sperre::versuchen() {
  std::lock_guard<std::mutex> sperre(z_->m);
  if (!z_->nehmen()) return std::nullopt;
  return Erlaubnis(z_);
}

asio::awaitable<Sperre::Erlaubnis> Sperre::erwerben() { return erwerben_in(z_); }

asio::awaitable<Sperre::Erlaubnis> Sperre::erwerben_in(std::shared_ptr<Zustand> z) {
  // Returns with the flag already taken, so the permit is built only afterwards; a cancelled wait
  // throws here and gives nothing back.
  co_await detail::warten_bis(z);
  co_return Erlaubnis(std::move(z));
}

Sperre::Erlaubnis& Sperre::Erlaubnis::operator=(Erlaubnis&& andere) noexcept {
  if (this != &andere) {
    freigeben();
    z_ = std::move(andere.z_);
  }
  return *this;
}

Sperre::Erlaubnis::~Erlaubnis() { freigeben(); }

void Sperre::Erlaubnis::freigeben() {
  // Null after a move or an earlier release.
  if (!z_) return;
  std::shared_ptr<detail::Platz> wartender;
  {
    std::lock_guard<std::mutex> sperre(z_->m);
    z_->frei = true;
    wartender = z_->einen_nehmen();
  }
  detail::aufwecken(wartender);
  z_.reset();
}

}  // namespace fennik::plattform::laufzeit

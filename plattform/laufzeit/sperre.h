#pragma once
// Sperre: a semaphore with one permit, for "one at a time" across tasks,
// also while the holder waits (a plain std::mutex must never be held across
// co_await; this may).
//
//   Sperre sitzungssperre;
//   if (auto erlaubnis = sitzungssperre.versuchen()) {   // without waiting
//     ... work; the permit goes back when `erlaubnis` goes out of scope
//   } else {
//     ... busy
//   }
//   Sperre::Erlaubnis e = co_await steuerstrom.erwerben();  // waits its turn
//   e.freigeben();                                          // early, optional
//
// Waiters are served in the order they came; versuchen() may still take a
// free permit before a woken waiter gets to it, in which case that waiter
// keeps waiting. A permit can outlive its Sperre. With a time limit:
//   auto e = co_await mit_frist(5s, sperre.erwerben());   // Ergebnis<Erlaubnis>
// A wait that is cancelled (time limit, lost race) takes no permit.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "plattform/laufzeit/warteraum.h"

namespace fennik::plattform::laufzeit {

class Sperre {
  struct Zustand;

 public:
  // The permit; move-only, gives the permit back when destroyed.
  class Erlaubnis {
   public:
    Erlaubnis(Erlaubnis&& andere) noexcept = default;
    Erlaubnis& operator=(Erlaubnis&& andere) noexcept;
    ~Erlaubnis();
    void freigeben();

   private:
    friend class Sperre;
    explicit Erlaubnis(std::shared_ptr<Zustand> z) : z_(std::move(z)) {}
    std::shared_ptr<Zustand> z_;
  };

  Sperre();
  Sperre(const Sperre&) = delete;
  Sperre& operator=(const Sperre&) = delete;

  std::optional<Erlaubnis> versuchen();
  // Cancelled through Asio it ends with asio::system_error(operation_aborted).
  asio::awaitable<Erlaubnis> erwerben();

 private:
  static asio::awaitable<Erlaubnis> erwerben_in(std::shared_ptr<Zustand> z);
  std::shared_ptr<Zustand> z_;
};

}  // namespace fennik::plattform::laufzeit

#pragma once
// Wecker: a wake-up signal that keeps one pending wake-up.
//
//   Wecker wecker;                    // nothing pending
//   Wecker fuer_beobachter = wecker;  // a copy is the same signal
//   wecker.wecken();                  // from any thread, also a plain one
//   co_await wecker.warten();         // ends at once if a wake-up is pending,
//                                     // else with the next wecken()
//
// A wake-up given while nobody waits stays pending for the next wait; several
// count as one. One wecken() wakes one waiter. In a loop with a tick:
//   auto r = co_await (abbruch.warten() || wecker.warten() || uhr.async_wait(asio::use_awaitable));
// A wait cancelled by the race leaves a pending wake-up pending. A wake-up
// that comes in the very moment the other side wins may count as taken.

#include <memory>

#include <asio/awaitable.hpp>

#include "plattform/laufzeit/warteraum.h"

namespace fennik::plattform::laufzeit {

class Wecker {
 public:
  Wecker();

  void wecken();
  // Cancelled through Asio it ends with asio::system_error(operation_aborted).
  asio::awaitable<void> warten();

 private:
  struct Zustand;
  std::shared_ptr<Zustand> z_;
};

}  // namespace fennik::plattform::laufzeit

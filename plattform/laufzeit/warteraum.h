#pragma once
// Internal: the waiting room under Abbruch, Wecker, Sperre and Einmalkanal.
// Not for direct use.
//
// Waiting coroutines park on a Platz (platz.h) of their own.
//
// A primitive's state derives from Warteraum and offers, called with `m` held:
//   bool bereit();  // what a waiter waits for is there (does not take it)
//   bool nehmen();  // take it if it is there
// `warten_bis` then waits until `nehmen()` succeeds. A woken waiter always
// checks again, and a Platz keeps a wake-up that comes before its wait, so a
// wake-up can never be lost between check and park.

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "plattform/laufzeit/platz.h"

namespace fennik::plattform::laufzeit::detail {

using laufzeit::Platz;

class Warteraum {
 public:
  std::mutex m;

  // All of these with `m` held.
  void anmelden(std::shared_ptr<Platz> platz);
  // Removes a place that is still waiting; false when a waker took it first.
  bool abmelden(const Platz* platz);
  // Takes the oldest waiting place (or none) / all of them, for aufwecken.
  std::shared_ptr<Platz> einen_nehmen();
  std::vector<std::shared_ptr<Platz>> alle_nehmen();

 private:
  std::deque<std::shared_ptr<Platz>> wartende_;
};

// Wakes a place taken with einen_nehmen/alle_nehmen. Call without the lock.
void aufwecken(const std::shared_ptr<Platz>& platz);
void aufwecken(const std::vector<std::shared_ptr<Platz>>& plaetze);

// Takes a place out of the room when its waiter leaves, also when the
// waiting coroutine is destroyed without resuming (its run time ended).
template <class Z>
struct Abmeldung {
  std::shared_ptr<Z> z;
  const Platz* platz;
  ~Abmeldung() {
    std::lock_guard<std::mutex> sperre(z->m);
    z->abmelden(platz);
  }
};

// Waits until `z->nehmen()` succeeds. Cancelled through Asio, it ends with
// asio::system_error(operation_aborted), like Asio's own operations; a
// wake-up it was given but could not use passes on to the next waiter.
template <class Z>
asio::awaitable<void> warten_bis(std::shared_ptr<Z> z) {
  for (;;) {
    auto platz = std::make_shared<Platz>();
    {
      std::lock_guard<std::mutex> sperre(z->m);
      if (z->nehmen()) co_return;
      z->anmelden(platz);
    }
    Abmeldung<Z> abmeldung{z, platz.get()};
    if (co_await parken(platz)) continue;
    std::shared_ptr<Platz> weiter;
    {
      std::lock_guard<std::mutex> sperre(z->m);
      const bool wartete = z->abmelden(platz.get());
      if (!wartete && z->bereit()) weiter = z->einen_nehmen();
    }
    if (weiter) aufwecken(weiter);
    throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace fennik::plattform::laufzeit::detail

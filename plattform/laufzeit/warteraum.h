#pragma once
// Internal: the waiting room under Abbruch, Wecker, Sperre and Einmalkanal.
// Not for direct use.
//
// A waiting coroutine parks on a timer of its own that never expires; waking
// it means cancelling that timer. The timer brings Asio's own handling of
// per-operation cancellation (`||`, time limits) and of shutdown (a parked
// coroutine is freed with the io_context) for free.
//
// A primitive's state derives from Warteraum and offers, called with `m` held:
//   bool bereit();  // what a waiter waits for is there (does not take it)
//   bool nehmen();  // take it if it is there
// `warten_bis` then waits until `nehmen()` succeeds. A woken waiter always
// checks again, so a wake-up can never be lost between check and park.

#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace fennik::plattform::laufzeit::detail {

struct Platz {
  explicit Platz(const asio::any_io_executor& ex) : uhr(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer uhr;
  bool vorbei = false;  // its waiter has resumed; under the room's `m`
};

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

// Parks until woken or cancelled. The place is put into the room only once
// the timer wait has started, so a waker on another thread can never cancel
// a wait that has not begun.
template <class Z>
struct ParkStart {
  std::shared_ptr<Z> z;
  std::shared_ptr<Platz> platz;

  template <class Handler>
  void operator()(Handler&& handler) {
    platz->uhr.async_wait(std::forward<Handler>(handler));
    bool sofort;
    {
      std::lock_guard<std::mutex> sperre(z->m);
      // `vorbei`: a cancellation from another thread already ended the wait.
      sofort = !platz->vorbei && z->bereit();
      if (!sofort && !platz->vorbei) z->anmelden(platz);
    }
    if (sofort) aufwecken(platz);
  }
};

// Takes a place out of the room when its waiting coroutine is destroyed
// without resuming (its io_context went away), so that no timer outlives
// its io_context in the room.
template <class Z>
struct Abmeldung {
  std::shared_ptr<Z> z;
  std::shared_ptr<Platz> platz;
  ~Abmeldung() {
    std::lock_guard<std::mutex> sperre(z->m);
    platz->vorbei = true;
    z->abmelden(platz.get());
  }
};

// Waits until `z->nehmen()` succeeds. Cancelled through Asio, it ends with
// asio::system_error(operation_aborted), like Asio's own operations; a
// wake-up it was given but could not use passes on to the next waiter.
template <class Z>
asio::awaitable<void> warten_bis(std::shared_ptr<Z> z) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    bool genommen;
    {
      std::lock_guard<std::mutex> sperre(z->m);
      genommen = z->nehmen();
    }
    if (genommen) co_return;

    auto platz = std::make_shared<Platz>(ex);
    Abmeldung<Z> abmeldung{z, platz};
    std::error_code ec;  // always operation_aborted: woken or cancelled, told apart below
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Named, not a temporary: g++ 12 may destroy temporaries of a co_await
    // expression twice when the suspended coroutine is destroyed.
    ParkStart<Z> start{z, platz};
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(start), token);

    auto zustand = co_await asio::this_coro::cancellation_state;
    const bool abgebrochen = zustand.cancelled() != asio::cancellation_type::none;
    std::shared_ptr<Platz> weiter;
    {
      std::lock_guard<std::mutex> sperre(z->m);
      platz->vorbei = true;
      const bool wartete = z->abmelden(platz.get());
      if (abgebrochen && !wartete && z->bereit()) weiter = z->einen_nehmen();
    }
    if (weiter) aufwecken(weiter);
    if (abgebrochen) throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace fennik::plattform::laufzeit::detail

#pragma once
// The one way a coroutine waits for something another task or thread makes
// true. Everything that waits builds on it: Wecker, Sperre, Abbruch,
// Einmalkanal and the peer endpoint.
//
//   auto platz = std::make_shared<Platz>();
//   { lock; if (!bedingung) liste.hinzu(platz); }  // under the owner's mutex
//   bool geweckt = co_await parken(platz);          // false when cancelled
//
// A Platz is woken once, from any thread, before or while its coroutine
// waits; a wake-up before the wait is kept. A wake-up hands the parked
// coroutine straight to its own executor: no timer, one post. The wait
// takes Asio's per-operation cancellation (`||`, time limits), and when the
// run time ends, the parked coroutine is destroyed with the run time and
// frees whatever it holds. A Platz left behind in a list holds nothing of
// the run time.

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace fennik::plattform::laufzeit {

namespace detail {
struct Geparkt;
class Parkdienst;
struct Parkstart;
struct Parkabbruch;
}  // namespace detail

class Platz {
 public:
  Platz();
  ~Platz();
  void wecken();
  bool geweckt() const;
  // Woken, or its coroutine no longer waits on it.
  bool erledigt() const;

 private:
  friend asio::awaitable<bool> parken_bis(std::shared_ptr<Platz> platz, asio::steady_timer::time_point frist,
                                          bool& abgelaufen);
  friend struct PlatzStart;
  friend struct PlatzLoesung;
  friend struct detail::Parkstart;
  friend struct detail::Parkabbruch;
  friend class detail::Parkdienst;
  // Takes the parked coroutine, if any, for its resumption; with m_ held.
  std::unique_ptr<detail::Geparkt> loesen();
  mutable std::mutex m_;
  bool geweckt_ = false;
  bool vorbei_ = false;
  asio::steady_timer* uhr_ = nullptr;         // while its coroutine waits with a deadline
  std::unique_ptr<detail::Geparkt> geparkt_;  // while it waits without one
  detail::Parkdienst* dienst_ = nullptr;      // where geparkt_ is listed
  std::list<std::shared_ptr<Platz>>::iterator eintrag_;
};

// Waits until `platz` is woken: true. Cancelled through Asio: false; woken
// and cancelled at once counts as cancelled, so that a caller's time limit
// that won the race loses nothing that the wake-up announced.
asio::awaitable<bool> parken(std::shared_ptr<Platz> platz);

// The same wait with a deadline: true when woken, false when cancelled or
// when `frist` passed first (then `abgelaufen` is set).  Woken at the
// deadline counts as woken.  Only a finite deadline costs a timer.
asio::awaitable<bool> parken_bis(std::shared_ptr<Platz> platz, asio::steady_timer::time_point frist,
                                 bool& abgelaufen);

// Places waiting for one condition; guarded by the owner's mutex.
class Platzliste {
 public:
  void hinzu(std::shared_ptr<Platz> platz);
  void alle_wecken();
  // Hands the places over to be woken later, e.g. once the owner's mutex is
  // released, so that a woken task does not block on it at once.
  void alle_nach(std::vector<std::shared_ptr<Platz>>& ziel);
  bool leer() const { return liste_.empty(); }

 private:
  std::vector<std::shared_ptr<Platz>> liste_;
};

}  // namespace fennik::plattform::laufzeit

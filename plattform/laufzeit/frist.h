#pragma once
// mit_frist: a time limit around any awaitable.
//
//   Ergebnis<Nachricht> r = co_await mit_frist(20s, nachricht_lesen(strom));
//   if (!r && r.fehler().hat_ioart(IoArt::Zeitablauf)) ... the limit ran out
//
// The result is AlsErgebnis<T> (ergebnisform.h): the operation's own
// Ergebnis passes through unchanged; a plain T becomes Ergebnis<T>, void
// becomes Ergebnis<>. When the limit runs out the operation is cancelled
// through Asio and awaited, then the result is Fehler::io(IoArt::Zeitablauf);
// if the operation still succeeded at that moment its result is kept, so
// nothing that was read is lost. An operation that ignores cancellation
// (a job on the blocking pool) is awaited to its end all the same.
// An exception of the operation passes through; cancelled itself (a lost
// race around it) the whole wait ends with asio::system_error(operation_aborted).
// Run the calling task on a strand (Laufzeit::ausfuehrer).

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/ergebnisform.h"

namespace fennik::plattform::laufzeit {

namespace detail {

// co_spawn needs a default-constructible result; Ergebnis has none.
template <class T>
asio::awaitable<std::optional<AlsErgebnis<T>>> als_ergebnis(asio::awaitable<T> arbeit) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(arbeit);
    co_return AlsErgebnis<T>{};
  } else {
    co_return AlsErgebnis<T>(co_await std::move(arbeit));
  }
}

}  // namespace detail

template <class T>
asio::awaitable<AlsErgebnis<T>> mit_frist(std::chrono::steady_clock::duration dauer, asio::awaitable<T> arbeit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer uhr(ex, dauer);
  // Built outside the co_await: g++ 12 may destroy temporaries of a co_await
  // expression twice when the suspended coroutine is destroyed.
  auto gruppe = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::als_ergebnis(std::move(arbeit)), asio::experimental::deferred),
      uhr.async_wait(asio::experimental::deferred));
  auto [reihenfolge, ausnahme, wert, uhr_fehler] =
      co_await std::move(gruppe).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (reihenfolge[0] == 0) {
    if (ausnahme) std::rethrow_exception(ausnahme);
    co_return std::move(*wert);
  }
  if (uhr_fehler) throw asio::system_error(asio::error::operation_aborted);
  if (!ausnahme && wert && wert->ok()) co_return std::move(*wert);
  co_return Fehler::io(IoArt::Zeitablauf);
}

}  // namespace fennik::plattform::laufzeit

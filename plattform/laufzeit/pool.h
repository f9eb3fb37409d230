#pragma once
// auf_pool: runs a blocking function on the blocking pool and resumes the
// awaiting task on its own executor with the function's result.
//
//   Ergebnis<std::string> r = co_await auf_pool([pfad] { return datei_lesen(pfad); });
//   Ergebnis<> s = co_await auf_pool([&] { liste_schreiben(liste); });
//
// For file work, scans, hashing, dialogs: anything that would hold up a worker
// thread. The result is AlsErgebnis of the function's return type
// (ergebnisform.h); an exception escaping the function becomes the error
// "Hintergrundarbeit fehlgeschlagen" with its text as cause.
//
// The pool is the one of the io_context the task runs on: the Laufzeit's
// (its size set there), or one made on first use for any other io_context.
// A started job is never abandoned: cancellation or a time limit around
// auf_pool takes effect only once the function has returned, so the
// function may use the caller's locals by reference.

#include <cassert>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/ergebnisform.h"

namespace fennik::plattform::laufzeit {

namespace detail {

// The blocking pool of an execution context, kept as an Asio service so that
// it lives and ends with the io_context.
class Pooldienst : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit Pooldienst(asio::execution_context& kontext);
  Pooldienst(asio::execution_context& kontext, std::size_t threads);
  asio::thread_pool& pool() {
    assert(pool_);
    return *pool_;
  }
  // Jobs not yet started will not start; from any thread.
  void anhalten();
  // Waits for the running jobs and frees the rest while every service of the
  // io_context still exists; only once no worker runs the io_context.
  void beenden();

 private:
  void shutdown() override;
  std::optional<asio::thread_pool> pool_;
};

asio::thread_pool& blockierpool(const asio::any_io_executor& ex);
Fehler hintergrund_fehler(std::exception_ptr ausnahme);

template <class R, class F>
R sicher_aufrufen(F& arbeit) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(arbeit);
      return R{};
    } else {
      return R(std::invoke(arbeit));
    }
  } catch (...) {
    return hintergrund_fehler(std::current_exception());
  }
}

template <class F, class R>
struct PoolStart {
  asio::thread_pool* pool;
  F arbeit;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto zurueck = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(*pool, [arbeit = std::move(arbeit), handler = std::forward<Handler>(handler),
                       zurueck = std::move(zurueck)]() mutable {
      R ergebnis = sicher_aufrufen<R>(arbeit);
      auto ex = zurueck.get_executor();
      asio::post(ex, [handler = std::move(handler), ergebnis = std::move(ergebnis)]() mutable {
        std::move(handler)(std::move(ergebnis));
      });
    });
  }
};

}  // namespace detail

// Runs `arbeit` here and now with the result auf_pool would give, an
// escaping exception included; for a job started with im_pool_starten.
template <class F>
AlsErgebnis<std::invoke_result_t<F&>> abgesichert(F& arbeit) {
  return detail::sicher_aufrufen<AlsErgebnis<std::invoke_result_t<F&>>>(arbeit);
}

// Starts `arbeit` on the blocking pool of `ex`'s io_context and returns at
// once, for work that nobody awaits; `arbeit` must not throw.
template <class F>
void im_pool_starten(const asio::any_io_executor& ex, F arbeit) {
  asio::post(detail::blockierpool(ex), std::move(arbeit));
}

template <class F>
asio::awaitable<AlsErgebnis<std::invoke_result_t<F&>>> auf_pool(F arbeit) {
  using R = AlsErgebnis<std::invoke_result_t<F&>>;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      detail::PoolStart<F, R>{&detail::blockierpool(ex), std::move(arbeit)}, asio::use_awaitable);
}

}  // namespace fennik::plattform::laufzeit

#pragma once
// schlafen: the calling task waits `dauer` on its own executor.
//
//   co_await schlafen(std::chrono::milliseconds(200));
//
// Cancelled through Asio (a race that another branch won), the wait ends
// with asio::system_error(operation_aborted), as the timer's own wait does.

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace fennik::plattform::laufzeit {

inline asio::awaitable<void> schlafen(std::chrono::steady_clock::duration dauer) {
  asio::steady_timer uhr(co_await asio::this_coro::executor, dauer);
  co_await uhr.async_wait(asio::use_awaitable);
}

}  // namespace fennik::plattform::laufzeit

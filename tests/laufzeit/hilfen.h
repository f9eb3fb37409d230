#pragma once
// Small helpers shared by the run-time tests.

#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace fennik::plattform::laufzeit::test {

// Lets other handlers run before the task goes on.
inline asio::awaitable<void> abgeben() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Runs f(0) … f(n-1) on n plain threads at once and joins them.
template <class F>
void auf_threads(int n, F f) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(f, i);
  for (auto& t : threads) t.join();
}

}  // namespace fennik::plattform::laufzeit::test

/*
 * Gives the QUIC tests one way to run a coroutine to its end and one way to set up a connected
 * pair of endpoints. A test passes a coroutine lambda to `ausfuehren`, obtains its connection from
 * `paar` and checks steps with `CO_ASSERT`. An exception leaving the coroutine is rethrown on the
 * calling thread, once the other threads are joined. Endpoints should be closed at the end of the
 * coroutine, since the run lasts as long as the context has work.
 */
#pragma once
// Runs a test coroutine on an io_context served by a few threads, so that
// the endpoints see callers from more than one thread.

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "plattform/quic/endpunkt.h"

namespace fennik::plattform::quic::test {

// A coroutine cannot use gtest's `ASSERT_*`, which contain a plain `return`. Leaving here also
// skips the closing calls further down the test.
#define CO_ASSERT(bedingung)                      \
  do {                                            \
    if (!(bedingung)) {                           \
      ADD_FAILURE() << "fehlgeschlagen: " #bedingung; \
      co_return;                                  \
    }                                             \
  } while (0)

template <class F>
void ausfuehren(F&& test, int threads = 3) {
  asio::io_context ctx;
  std::exception_ptr fehler;
  asio::co_spawn(ctx, test(ctx.get_executor()), [&](std::exception_ptr e) { fehler = e; });
  std::vector<std::thread> helfer;
  // Starts at 1 because the calling thread runs the context too: 3 threads means two helpers.
  for (int i = 1; i < threads; ++i) helfer.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : helfer) t.join();
  if (fehler) std::rethrow_exception(fehler);
}

inline std::vector<asio::ip::udp::endpoint> hinweis(const Endpunkt& e) {
  return {{asio::ip::address_v4::loopback(), e.port()}};
}

// Repeatable bytes: the same `saat` gives the same sequence, so a shorter result is a prefix of a
// longer one.
inline std::vector<std::uint8_t> muster(std::size_t n, std::uint8_t saat = 1) {
  std::vector<std::uint8_t> d(n);
  std::uint32_t x = saat;
  for (auto& b : d) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat quickly. With `saat` 1, x
    // becomes 1015568748 and the first byte is 60.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return d;
}

inline const std::string ALPN_A = "qel-fennik/abgleich/1";
inline const std::string ALPN_C = "qel-fennik/code/1";

// A server endpoint and a client endpoint with one connection between them.
struct Paar {
  Endpunkt server, client;
  Verbindung hin, her;  // dialled, accepted
};

inline asio::awaitable<std::optional<Paar>> paar(asio::any_io_executor ex) {
  auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
  auto client = Endpunkt::binden(ex, std::nullopt, {});
  if (!server || !client) co_return std::nullopt;
  auto hin_server = hinweis(*server);
  auto hin = co_await client->verbinden(server->id(), hin_server, ALPN_A);
  if (!hin) co_return std::nullopt;
  // An incoming attempt that fails its handshake is skipped, so a dial that left one behind does
  // not spoil the pair.
  for (;;) {
    auto ein = co_await server->annehmen();
    if (!ein) co_return std::nullopt;
    auto her = co_await ein->annehmen();
    if (her) co_return Paar{*server, *client, *hin, *her};
  }
}

}  // namespace fennik::plattform::quic::test

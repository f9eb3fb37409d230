// A peer in a process of its own: prints its id, echoes one stream of the
// first connection, waits for the dialler's close and prints its reason.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "../geduld.h"
#include "plattform/quic/endpunkt.h"

using namespace fennik::plattform::quic;

static asio::awaitable<int> dienen(asio::any_io_executor ex) {
  auto e = Endpunkt::binden(ex, std::nullopt, {"qel-fennik/abgleich/1"});
  if (!e) co_return 2;
  co_await e->online();
  std::printf("%s\n", schluessel_hex(e->id()).c_str());
  std::fflush(stdout);
  int ergebnis = 3;
  for (;;) {
    auto ein = co_await e->annehmen();
    if (!ein) break;
    auto v = co_await ein->annehmen();
    if (!v) continue;
    auto s = co_await v->strom_annehmen();
    if (!s) break;
    std::vector<std::uint8_t> alles, stueck(4096);
    for (;;) {
      auto n = co_await s->empfangen.etwas_lesen(stueck);
      if (!n || *n == 0) break;
      alles.insert(alles.end(), stueck.begin(), stueck.begin() + static_cast<long>(*n));
    }
    auto w = co_await s->senden.alles_schreiben(alles);
    if (!w || !s->senden.beenden().ok()) break;
    co_await v->geschlossen();
    auto g = v->schliessgrund();
    std::printf("%s %llu %s\n", g && g->vom_partner() ? "partner" : "anders",
                static_cast<unsigned long long>(g ? g->code : 99), g ? g->text.c_str() : "");
    ergebnis = 0;
    break;
  }
  co_await e->schliessen();
  co_return ergebnis;
}

int main() {
  // Started by a test: discovery stays on loopback.
  setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  asio::io_context ctx;
  int ergebnis = 1;
  // Never outlive a test that has gone wrong.
  asio::steady_timer notbremse(ctx, fennik::test::GEDULD);
  notbremse.async_wait([&](std::error_code ec) {
    if (!ec) ctx.stop();
  });
  asio::co_spawn(ctx, dienen(ctx.get_executor()), [&](std::exception_ptr, int r) {
    ergebnis = r;
    notbremse.cancel();
  });
  ctx.run();
  return ergebnis;
}

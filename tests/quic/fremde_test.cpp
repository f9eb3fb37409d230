// Strangers that flood an endpoint get little before their owner has them,
// and a partner still gets through.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../geduld.h"
#include "hilfe.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::test {
namespace {

using asio::any_io_executor;
using asio::awaitable;
using fennik::test::GEDULD;

// Bytes that arrived at an endpoint and wait in its streams; its live
// connections, in all and the most from one address.
struct Belegt {
  std::size_t bytes = 0, verbindungen = 0, je_adresse = 0;
};

Belegt belegt(const Endpunkt& e) {
  auto k = intern::Einblick::kern(e);
  std::vector<std::shared_ptr<intern::VerbKern>> alle;
  {
    std::lock_guard l(k->m);
    alle.assign(k->alle.begin(), k->alle.end());
  }
  Belegt b;
  std::map<std::string, std::size_t> adressen;
  for (auto& v : alle) {
    std::lock_guard l(v->m);
    if (v->z != intern::VZustand::Handshake && v->z != intern::VZustand::Offen) continue;
    ++b.verbindungen;
    const auto& a = reinterpret_cast<const sockaddr_in6&>(v->fern);
    b.je_adresse = std::max(b.je_adresse, ++adressen[std::string(reinterpret_cast<const char*>(&a.sin6_addr), 16)]);
    for (auto& [id, s] : v->stroeme)
      for (auto& stueck : s->rein) b.bytes += stueck.size();
  }
  return b;
}

struct Lage {
  Schluessel partner{};
  std::vector<Verbindung> gehalten;  // strangers, held as while a greeting runs
  std::vector<Strom> stroeme;
};

// One connection of the owner's: a stranger is held with its first stream,
// reading nothing; the partner is answered. A stranger that never opens a
// stream holds up no other connection.
awaitable<void> halten(Eingehend ein, std::shared_ptr<Lage> lage) {
  auto v = co_await laufzeit::mit_frist(GEDULD, ein.annehmen());
  if (!v) co_return;
  auto s = co_await laufzeit::mit_frist(GEDULD, v->strom_annehmen());
  if (!s) co_return;
  if (v->gegenstelle() == lage->partner) {
    std::vector<std::uint8_t> hallo(5);
    if ((co_await laufzeit::mit_frist(GEDULD, s->empfangen.genau_lesen(hallo))).ok()) {
      (void)co_await s->senden.alles_schreiben(hallo);
      (void)s->senden.beenden();
    }
  }
  lage->gehalten.push_back(*v);
  lage->stroeme.push_back(std::move(*s));
}

// The owner: takes every connection, each in a task of its own, all on one
// strand (they share `lage`).
awaitable<void> eigentuemer(Endpunkt e, std::shared_ptr<Lage> lage) {
  auto strang = asio::make_strand(co_await asio::this_coro::executor);
  for (;;) {
    auto ein = co_await e.annehmen();
    if (!ein) co_return;
    asio::co_spawn(strang, halten(std::move(*ein), lage), asio::detached);
  }
}

std::atomic<int> offene_fremde_stroeme{0};

awaitable<void> strom_fluten(Verbindung v, std::shared_ptr<std::vector<std::uint8_t>> viel) {
  auto s = co_await v.strom_oeffnen();
  if (!s) co_return;
  ++offene_fremde_stroeme;
  (void)co_await s->senden.alles_schreiben(*viel);
}

// A stranger: dials, then writes as much as it may on as many streams as it may.
awaitable<void> fremder(Endpunkt selbst, Schluessel ziel, std::uint16_t port,
                        std::shared_ptr<std::vector<std::uint8_t>> viel) {
  std::vector<asio::ip::udp::endpoint> hin{{asio::ip::address_v4::loopback(), port}};
  auto v = co_await selbst.verbinden(ziel, hin, ALPN_A);
  if (!v) co_return;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) asio::co_spawn(ex, strom_fluten(*v, viel), asio::detached);
  co_await v->geschlossen();
}

TEST(Fremde, FlutBleibtBeschraenktUndDerPartnerKommtDurch) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
    auto partner = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(server.ok() && partner.ok());
    auto lage = std::make_shared<Lage>();
    lage->partner = partner->id();
    asio::co_spawn(ex, eigentuemer(*server, lage), asio::detached);

    constexpr int FREMDE = 60;  // more than one address may have
    auto viel = std::make_shared<std::vector<std::uint8_t>>(muster(128u << 10));  // twice a window
    std::vector<Endpunkt> fremde;
    for (int i = 0; i < FREMDE; ++i) {
      auto f = Endpunkt::binden(ex, std::nullopt, {});
      CO_ASSERT(f.ok());
      fremde.push_back(*f);
      asio::co_spawn(ex, fremder(*f, server->id(), server->port(), viel), asio::detached);
    }

    // Let the flood run while its bound is watched: until the strangers have
    // many streams open, then a while longer.
    Belegt hoechstens;
    asio::steady_timer uhr(ex);
    for (int i = 0; i < 6000 && offene_fremde_stroeme < 300; ++i) {
      uhr.expires_after(std::chrono::milliseconds(10));
      co_await uhr.async_wait(asio::use_awaitable);
    }
    EXPECT_GE(offene_fremde_stroeme.load(), 300);
    for (int i = 0; i < 100; ++i) {
      uhr.expires_after(std::chrono::milliseconds(10));
      co_await uhr.async_wait(asio::use_awaitable);
      auto jetzt = belegt(*server);
      hoechstens.bytes = std::max(hoechstens.bytes, jetzt.bytes);
      hoechstens.verbindungen = std::max(hoechstens.verbindungen, jetzt.verbindungen);
      hoechstens.je_adresse = std::max(hoechstens.je_adresse, jetzt.je_adresse);
    }

    // The partner comes from another address and gets its answer.
    std::vector<asio::ip::udp::endpoint> hin{{asio::ip::address_v6::loopback(), server->port()}};
    auto v = co_await partner->verbinden(server->id(), hin, ALPN_A);
    CO_ASSERT(v.ok());
    auto s = co_await v->strom_oeffnen();
    CO_ASSERT(s.ok());
    const std::vector<std::uint8_t> hallo{'h', 'a', 'l', 'l', 'o'};
    CO_ASSERT((co_await laufzeit::mit_frist(GEDULD, s->senden.alles_schreiben(hallo))).ok());
    std::vector<std::uint8_t> antwort(5);
    CO_ASSERT((co_await laufzeit::mit_frist(GEDULD, s->empfangen.genau_lesen(antwort))).ok());
    EXPECT_EQ(antwort, hallo);

    // One address gets a bounded number of connections (the look-up may
    // add a second loopback address), each a stream window for its taken
    // stream and for each one it may open beside.
    EXPECT_LE(hoechstens.je_adresse, 32u);
    EXPECT_GT(hoechstens.je_adresse, 8u);
    EXPECT_LE(hoechstens.bytes, hoechstens.verbindungen * 17 * (64u << 10));
    std::printf("Fremde: %zu Verbindungen, %zu von einer Adresse, %zu KiB gepuffert\n", hoechstens.verbindungen,
                hoechstens.je_adresse, hoechstens.bytes >> 10);

    for (auto& f : fremde) co_await f.schliessen();
    co_await partner->schliessen();
    co_await server->schliessen();
  });
}

}  // namespace
}  // namespace fennik::plattform::quic::test

// A run time that ends while tasks wait on endpoints frees them all; the
// ASan tree's LeakSanitizer checks that at the end of this binary.

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "hilfe.h"
#include "plattform/laufzeit/laufzeit.h"

namespace fennik::plattform::quic::test {
namespace {

using asio::awaitable;

struct Stand {
  std::atomic<int> wartend{0};
  std::atomic<bool> fehler{false};
};

awaitable<void> annehmen_warten(Endpunkt e, Stand* stand) {
  ++stand->wartend;
  (void)co_await e.annehmen();
}

awaitable<void> lesen_warten(Stand* stand) {
  auto ex = co_await asio::this_coro::executor;
  auto p = co_await paar(ex);
  if (!p) {
    stand->fehler = true;
    co_return;
  }
  auto s = co_await p->hin.strom_oeffnen();
  std::uint8_t x = 1;
  if (!s || !(co_await s->senden.alles_schreiben({&x, 1}))) {
    stand->fehler = true;
    co_return;
  }
  auto t = co_await p->her.strom_annehmen();
  if (!t) {
    stand->fehler = true;
    co_return;
  }
  std::uint8_t puffer[2];
  ++stand->wartend;
  (void)co_await t->empfangen.genau_lesen(puffer);  // one byte comes, never two
}

// A peer that never answers: a UDP socket that reads nothing.
awaitable<void> waehlen_warten(asio::ip::udp::socket* stumm, Stand* stand) {
  auto ex = co_await asio::this_coro::executor;
  auto e = Endpunkt::binden(ex, std::nullopt, {});
  if (!e) {
    stand->fehler = true;
    co_return;
  }
  std::vector<asio::ip::udp::endpoint> ziel{{asio::ip::address_v4::loopback(), stumm->local_endpoint().port()}};
  ++stand->wartend;
  (void)co_await e->verbinden(e->id(), ziel, ALPN_A);
}

TEST(Laufzeitende, WartendeAufgabenWerdenFreigegeben) {
  Stand stand;
  {
    laufzeit::Laufzeit lz(3, 1);
    asio::io_context stumm_kontext;
    asio::ip::udp::socket stumm(stumm_kontext, {asio::ip::address_v4::loopback(), 0});
    lz.starten();
    auto server = Endpunkt::binden(lz.ausfuehrer(), std::nullopt, {ALPN_A});
    ASSERT_TRUE(server);
    lz.aufgabe_starten(annehmen_warten(*server, &stand));
    lz.aufgabe_starten(lesen_warten(&stand));
    lz.aufgabe_starten(waehlen_warten(&stumm, &stand));
    const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stand.wartend < 3 && !stand.fehler && std::chrono::steady_clock::now() < bis)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stand.wartend.load(), 3);
    EXPECT_FALSE(stand.fehler.load());
    // Let the waits park.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lz.anhalten();
    lz.warten();
  }
}

}  // namespace
}  // namespace fennik::plattform::quic::test

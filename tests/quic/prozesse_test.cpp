// Two processes find each other by key alone and talk.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "hilfe.h"

namespace fennik::plattform::quic::test {
namespace {

using asio::any_io_executor;
using asio::awaitable;

// The child's stdout is the only channel besides QUIC: its first line carries the key to dial, its
// second the close reason it saw.
TEST(Prozesse, WaehlenNurMitSchluesselZwischenZweiProzessen) {
  FILE* kind = ::popen(FENNIK_GEGENSTELLE, "r");
  ASSERT_NE(kind, nullptr);
  char zeile[256] = {};
  ASSERT_NE(std::fgets(zeile, sizeof zeile, kind), nullptr);
  // The key is 64 hex digits; the cut drops the newline that `fgets` keeps.
  auto ziel = schluessel_lesen(std::string(zeile, 64));
  ASSERT_TRUE(ziel.ok()) << zeile;

  ausfuehren([&](any_io_executor ex) -> awaitable<void> {
    auto e = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(e.ok());
    // Left empty on purpose: with no address given, the dial has to find the peer through
    // discovery.
    std::vector<asio::ip::udp::endpoint> keine_hinweise;
    auto v = co_await e->verbinden(*ziel, keine_hinweise, ALPN_A);
    CO_ASSERT(v.ok());
    EXPECT_EQ(v->gegenstelle(), *ziel);
    auto s = co_await v->strom_oeffnen();
    CO_ASSERT(s.ok());
    auto daten = muster(200000);
    { auto r_ = co_await s->senden.alles_schreiben(daten); CO_ASSERT(r_.ok()); }
    // The peer echoes only after it has read the end of the stream, so without this both sides
    // would wait for each other.
    CO_ASSERT(s->senden.beenden().ok());
    std::vector<std::uint8_t> zurueck(daten.size());
    { auto r_ = co_await s->empfangen.genau_lesen(zurueck); CO_ASSERT(r_.ok()); }
    EXPECT_EQ(zurueck, daten);
    v->schliessen(0, "ende");
    co_await v->geschlossen();
    co_await e->schliessen();
  });

  // Read after the close, because the child prints this line only once its connection has ended.
  ASSERT_NE(std::fgets(zeile, sizeof zeile, kind), nullptr);
  EXPECT_EQ(std::string(zeile), "partner 0 ende\n");
  // `pclose` waits for the child; its status is 0 only if it got as far as printing the reason.
  EXPECT_EQ(::pclose(kind), 0);
}

}  // namespace
}  // namespace fennik::plattform::quic::test

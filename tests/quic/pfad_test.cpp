// A dialler whose address and port change in the middle of a transfer (a
// NAT rebinding, here a new socket) keeps its connection.

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "hilfe.h"
#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::test {
namespace {

using asio::any_io_executor;
using asio::awaitable;

TEST(Pfad, NeuerPortMittenInDerUebertragung) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    auto s = co_await p->hin.strom_oeffnen();
    CO_ASSERT(s.ok());
    const auto erste = muster(2u << 20, 3), zweite = muster(2u << 20, 4), antwort = muster(1u << 20, 5);
    CO_ASSERT((co_await s->senden.alles_schreiben(erste)).ok());
    auto t = co_await p->her.strom_annehmen();
    CO_ASSERT(t.ok());
    std::vector<std::uint8_t> gelesen(erste.size());
    CO_ASSERT((co_await t->empfangen.genau_lesen(gelesen)).ok());
    EXPECT_EQ(gelesen, erste);

    intern::Einblick::kern(p->client)->neu_binden();
    CO_ASSERT((co_await s->senden.alles_schreiben(zweite)).ok());
    CO_ASSERT(s->senden.beenden().ok());
    CO_ASSERT((co_await t->empfangen.genau_lesen(gelesen)).ok());
    EXPECT_EQ(gelesen, zweite);
    // The answer reaches the dialler at its new port.
    CO_ASSERT((co_await t->senden.alles_schreiben(antwort)).ok());
    CO_ASSERT(t->senden.beenden().ok());
    std::vector<std::uint8_t> zurueck(antwort.size());
    CO_ASSERT((co_await s->empfangen.genau_lesen(zurueck)).ok());
    EXPECT_EQ(zurueck, antwort);
    co_await p->client.schliessen();
    co_await p->server.schliessen();
  });
}

}  // namespace
}  // namespace fennik::plattform::quic::test

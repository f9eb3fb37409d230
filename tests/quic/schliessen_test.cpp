// Ends of stream halves and closes racing each other, on loopback.

#include <atomic>
#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../geduld.h"
#include "hilfe.h"

namespace fennik::plattform::quic::test {
namespace {

using asio::any_io_executor;
using asio::awaitable;

// Upper bound for the wait on the answer, so a lost end of stream fails the test instead of
// hanging it.
constexpr auto NOTBREMSE = fennik::test::GEDULD;

// Collects chunks until a read of length zero marks the end. An error is returned in place of the
// bytes gathered so far. The half is held by reference and must outlive the coroutine.
awaitable<Ergebnis<std::vector<std::uint8_t>>> alles_lesen(EmpfangsHaelfte& e) {
  std::vector<std::uint8_t> alles;
  std::vector<std::uint8_t> stueck(65536);
  for (;;) {
    auto n = co_await e.etwas_lesen(stueck);
    if (!n) co_return n.fehler();
    if (*n == 0) co_return alles;
    alles.insert(alles.end(), stueck.begin(), stueck.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A server that has read the request and lets go of the receive half while
// its answer is still on the way: the answer arrives whole.
TEST(Schliessen, EmpfangsHaelfteLoslassenKapptDieAntwortNicht) {
  // The receive half is let go either before the answer is written or together with the finished
  // send half; each case runs on a fresh pair.
  enum class Art { NachDemSchreiben, VorDemSchreiben };
  for (auto art : {Art::NachDemSchreiben, Art::VorDemSchreiben}) {
    SCOPED_TRACE(art == Art::NachDemSchreiben ? "nach dem Schreiben" : "vor dem Schreiben");
    ausfuehren([art](any_io_executor ex) -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto p = co_await paar(ex);
      CO_ASSERT(p.has_value());
      auto s = co_await p->hin.strom_oeffnen();
      CO_ASSERT(s.ok());
      // The client does not finish its send half after these 10 bytes, so the server lets go of a
      // receive half whose end it has not seen.
      auto anfrage = muster(10);
      { auto r_ = co_await s->senden.alles_schreiben(anfrage); CO_ASSERT(r_.ok()); }

      auto t = co_await p->her.strom_annehmen();
      CO_ASSERT(t.ok());
      std::vector<std::uint8_t> gelesen(anfrage.size());
      { auto r_ = co_await t->empfangen.genau_lesen(gelesen); CO_ASSERT(r_.ok()); }
      // The client starts reading only after this has been written, so the write has to complete
      // with no reader. At 65536 bytes a read, 300000 bytes take at least five.
      auto antwort = muster(300000, 7);
      // Assigning an empty half releases the old one while the send half stays usable.
      if (art == Art::VorDemSchreiben) t->empfangen = EmpfangsHaelfte();
      { auto r_ = co_await t->senden.alles_schreiben(antwort); CO_ASSERT(r_.ok()); }
      // Has to come before the stream is dropped: a send half released unfinished resets the
      // stream, and the client would get an error instead of the answer.
      CO_ASSERT(t->senden.beenden().ok());
      *t = Strom();  // both halves at once (the send half finished)

      asio::steady_timer frist(ex, NOTBREMSE);
      // The first to finish cancels the other: index 0 is the read, 1 the timer.
      auto r = co_await (alles_lesen(s->empfangen) || frist.async_wait(asio::use_awaitable));
      CO_ASSERT(r.index() == 0);
      auto& ende = std::get<0>(r);
      CO_ASSERT(ende.ok());
      // Compared inside `EXPECT_TRUE` so that a mismatch prints the two sizes and not the
      // contents.
      EXPECT_TRUE(*ende == antwort) << ende->size() << " von " << antwort.size() << " Bytes";
      co_await p->client.schliessen();
      co_await p->server.schliessen();
    });
  }
}

}  // namespace
}  // namespace fennik::plattform::quic::test

/*
 * Checks what mit_frist hands back when the inner operation ends first, when the limit runs out,
 * and when the wait as a whole is cancelled from outside. Small coroutines supply each kind of
 * inner ending. The scenarios append one word per step to a text, so a mismatch in the final
 * comparison shows which step went wrong.
 */
#include "plattform/laufzeit/frist.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "plattform/laufzeit/abbruch.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/laufzeit/wecker.h"

namespace fennik::plattform::laufzeit {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

bool ist_zeitablauf(const Fehler& f) { return f.hat_ioart(IoArt::Zeitablauf); }

asio::awaitable<int> sofort(int n) { co_return n; }
asio::awaitable<Ergebnis<int>> fehlschlag() { co_return Fehler::text("Datei fehlt"); }
asio::awaitable<void> leer() { co_return; }
// The unreachable co_return makes this a coroutine, so the exception appears when it is awaited
// and not already at the call.
asio::awaitable<int> werfen() {
  throw std::runtime_error("kaputt");
  co_return 0;
}
asio::awaitable<void> lange_uhr() {
  asio::steady_timer uhr(co_await asio::this_coro::executor, 1h);
  co_await uhr.async_wait(asio::use_awaitable);
}

// A limit that does not run out must not keep its caller waiting for it: the
// one-hour limits below would otherwise hold the test up for an hour.
asio::awaitable<std::string> nicht_abgelaufen() {
  std::string aus;
  auto wert = co_await mit_frist(1h, sofort(7));
  aus += wert && *wert == 7 ? "wert" : "falsch";
  // An inner Ergebnis comes back flat: were it nested, the outer result would count as success and
  // this step would yield falsch.
  auto fehler = co_await mit_frist(1h, fehlschlag());
  aus += !fehler && !ist_zeitablauf(fehler.fehler()) ? " fehler" : " falsch";
  Ergebnis<> nichts = co_await mit_frist(1h, leer());
  aus += nichts ? " leer" : " falsch";
  try {
    auto r = co_await mit_frist(1h, werfen());
    aus += " falsch";
  } catch (const std::runtime_error&) {
    aus += " ausnahme";
  }
  co_return aus;
}

TEST(MitFrist, OhneAblaufKommtDasErgebnisDurch) {
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(nicht_abgelaufen()), "wert fehler leer ausnahme");
}

// Each inner wait would never end by itself; the limit has to cancel it.
asio::awaitable<std::string> abgelaufen(Wecker wecker) {
  std::string aus;
  auto uhr = co_await mit_frist(5ms, lange_uhr());
  aus += !uhr && ist_zeitablauf(uhr.fehler()) ? "uhr" : "falsch";
  auto geweckt = co_await mit_frist(5ms, wecker.warten());
  aus += !geweckt && ist_zeitablauf(geweckt.fehler()) ? " wecker" : " falsch";
  // The cancelled waiter left; a new wake-up reaches the next wait.
  wecker.wecken();
  auto danach = co_await mit_frist(1h, wecker.warten());
  aus += danach ? " danach" : " falsch";
  co_return aus;
}

TEST(MitFrist, AblaufBrichtDieOperationAb) {
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(abgelaufen(Wecker())), "uhr wecker danach");
}

asio::awaitable<int> frist_im_rennen(Abbruch abbruch, Wecker nie) {
  // The index follows operand order, so 0 means the abort won. The operator also waits for the
  // cancelled loser to finish, so a mit_frist that ignored cancellation would hold the test for an
  // hour.
  auto r = co_await (abbruch.warten() || mit_frist(1h, nie.warten()));
  co_return static_cast<int>(r.index());
}

TEST(MitFrist, WirdSelbstAbgebrochen) {
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  for (int i = 0; i < 50; ++i) {
    Abbruch abbruch;
    // The thread and the coroutine work on copies of abbruch, which must share one signal.
    // Repeated rounds let the abort fall before or during the wait.
    std::thread t([abbruch]() mutable { abbruch.abbrechen(); });
    EXPECT_EQ(laufzeit.blockierend_ausfuehren(frist_im_rennen(abbruch, Wecker())), 0);
    t.join();
  }
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

/*
 * Exercises the run time as a whole: running a coroutine from a plain thread and getting its
 * outcome, accepting tasks from many threads at once, and being destroyed while tasks still wait.
 * Tasks report through atomics and flags owned by the test, which therefore have to outlive them.
 * The last test starts one task for each kind of wait, then checks that the primitives remain
 * usable.
 */
#include "plattform/laufzeit/laufzeit.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "hilfen.h"
#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/abbruch.h"
#include "plattform/laufzeit/einmalkanal.h"
#include "plattform/laufzeit/pool.h"
#include "plattform/laufzeit/sperre.h"
#include "plattform/laufzeit/wecker.h"

namespace fennik::plattform::laufzeit {
namespace {

using namespace std::chrono_literals;

asio::awaitable<Ergebnis<int>> verdoppeln(int n, const Laufzeit* laufzeit, bool* auf_arbeiter) {
  *auf_arbeiter = laufzeit->im_arbeiter();
  co_return 2 * n;
}

asio::awaitable<int> werfen() {
  throw std::runtime_error("kaputt");
  co_return 0;
}

asio::awaitable<void> nichts() { co_return; }

TEST(Laufzeit, BlockierendAusfuehrenGibtWertOderAusnahmeZurueck) {
  Laufzeit laufzeit(3, 1);
  laufzeit.starten();
  // A pointer to this local may go into the task because the call below returns only after the
  // task has finished.
  bool auf_arbeiter = false;
  auto r = laufzeit.blockierend_ausfuehren(verdoppeln(21, &laufzeit, &auf_arbeiter));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(auf_arbeiter);
  EXPECT_FALSE(laufzeit.im_arbeiter());
  EXPECT_THROW(laufzeit.blockierend_ausfuehren(werfen()), std::runtime_error);
  laufzeit.blockierend_ausfuehren(nichts());
}

asio::awaitable<void> zaehlen(std::atomic<int>* zahl, Wecker wecker) {
  zahl->fetch_add(1);
  // The count goes up before the wake-up. The other way round, the waiter could wake, read the old
  // count and sleep again with no further signal to come.
  wecker.wecken();
  co_return;
}

// The count decides, not the wake-up: a signal may come from any of the tasks, so the loop checks
// again after each one.
asio::awaitable<void> zahl_abwarten(const std::atomic<int>* zahl, int ziel, Wecker wecker) {
  while (zahl->load() < ziel) co_await wecker.warten();
}

TEST(Laufzeit, AufgabenVonVielenThreadsLaufenAlle) {
  Laufzeit laufzeit(4, 1);
  laufzeit.starten();
  std::atomic<int> zahl{0};
  Wecker wecker;
  test::auf_threads(8, [&](int) {
    for (int i = 0; i < 200; ++i) laufzeit.aufgabe_starten(zaehlen(&zahl, wecker));
  });
  laufzeit.blockierend_ausfuehren(zahl_abwarten(&zahl, 8 * 200, wecker));
  EXPECT_EQ(zahl.load(), 8 * 200);
}

// Counts a task just before its wait. A full count therefore shows that each task has started, not
// that each is already suspended.
asio::awaitable<void> angekommen(std::atomic<int>* zahl) {
  zahl->fetch_add(1);
  co_return;
}

asio::awaitable<void> auf_wecker(Wecker wecker, std::atomic<int>* zahl) {
  co_await angekommen(zahl);
  co_await wecker.warten();
}
asio::awaitable<void> auf_sperre(Sperre* sperre, std::atomic<int>* zahl) {
  co_await angekommen(zahl);
  auto erlaubnis = co_await sperre->erwerben();
}
asio::awaitable<void> auf_abbruch(Abbruch abbruch, std::atomic<int>* zahl) {
  co_await angekommen(zahl);
  co_await abbruch.warten();
}
asio::awaitable<void> auf_kanal(Einmalempfaenger<int> empfaenger, std::atomic<int>* zahl) {
  co_await angekommen(zahl);
  auto wert = co_await empfaenger.empfangen();
}
asio::awaitable<void> auf_uhr(std::atomic<int>* zahl) {
  asio::steady_timer uhr(co_await asio::this_coro::executor, 1h);
  co_await angekommen(zahl);
  co_await uhr.async_wait(asio::use_awaitable);
}
asio::awaitable<void> auf_pool_job(std::atomic<bool>* los, std::atomic<int>* zahl) {
  co_await angekommen(zahl);
  auto r = co_await auf_pool([los] {
    while (!los->load()) std::this_thread::yield();
  });
}

// Tasks still waiting when the run time goes are freed with it: no leak, no
// crash (the sanitizers watch this).
TEST(Laufzeit, EndetMitWartendenAufgaben) {
  // Everything the tasks point to is declared outside the inner block, so it still exists while
  // the run time is torn down.
  Wecker wecker;
  Sperre sperre;
  // Holding the permit here forces auf_sperre to wait.
  auto erlaubnis = sperre.versuchen();
  Abbruch abbruch;
  auto [sender, empfaenger] = einmalkanal<int>();
  std::atomic<bool> los{false};
  std::atomic<int> zahl{0};
  {
    Laufzeit laufzeit(2, 1);
    laufzeit.starten();
    laufzeit.aufgabe_starten(auf_wecker(wecker, &zahl));
    laufzeit.aufgabe_starten(auf_sperre(&sperre, &zahl));
    laufzeit.aufgabe_starten(auf_abbruch(abbruch, &zahl));
    laufzeit.aufgabe_starten(auf_kanal(std::move(empfaenger), &zahl));
    laufzeit.aufgabe_starten(auf_uhr(&zahl));
    laufzeit.aufgabe_starten(auf_pool_job(&los, &zahl));  // runs on the one pool thread
    laufzeit.aufgabe_starten(auf_pool_job(&los, &zahl));  // queued behind it, never starts
    while (zahl.load() < 7) std::this_thread::yield();
    laufzeit.anhalten();
    // The running job leaves its loop only when los is set. Setting it after anhalten keeps that
    // job busy up to the stop, and setting it before the block ends lets the pool thread finish.
    los = true;
  }
  // The primitives outlive the run time and still work.
  wecker.wecken();
  abbruch.abbrechen();
  EXPECT_FALSE(sender.senden(1));  // the receiver went with its task
  // The permit must be free again afterwards, which shows that the destroyed waiter neither took
  // it nor blocks its return.
  erlaubnis.reset();
  EXPECT_TRUE(sperre.versuchen());
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

/*
 * Checks that auf_pool runs a function on a pool thread, resumes the awaiting task on its own
 * strand and delivers the outcome as an Ergebnis. One test records threads and strand membership
 * around a job, one goes through the kinds of return and failure, and one runs many tasks against
 * few pool threads.
 */
#include "plattform/laufzeit/pool.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "hilfen.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/laufzeit/wecker.h"

namespace fennik::plattform::laufzeit {
namespace {

using Strang = asio::strand<asio::io_context::executor_type>;

// target gives null when the executor holds another type, so a task not running on a strand yields
// false here instead of a crash.
bool auf_eigenem_strang(const asio::any_io_executor& ex) {
  const auto* strang = ex.target<Strang>();
  return strang != nullptr && strang->running_in_this_thread();
}

struct Befund {
  bool vorher_auf_strang = false;
  bool nachher_auf_strang = false;
  std::thread::id job_thread;
  std::thread::id nachher_thread;
};

asio::awaitable<Ergebnis<int>> eine_zahl(Befund* befund) {
  auto ex = co_await asio::this_coro::executor;
  befund->vorher_auf_strang = auf_eigenem_strang(ex);
  auto r = co_await auf_pool([befund] {
    befund->job_thread = std::this_thread::get_id();
    return 7;
  });
  befund->nachher_auf_strang = auf_eigenem_strang(ex);
  befund->nachher_thread = std::this_thread::get_id();
  co_return r;
}

TEST(AufPool, LaeuftAufDemPoolUndKehrtAufDenStrangZurueck) {
  Laufzeit laufzeit(2, 2);
  laufzeit.starten();
  Befund befund;
  auto r = laufzeit.blockierend_ausfuehren(eine_zahl(&befund));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(befund.vorher_auf_strang);
  EXPECT_TRUE(befund.nachher_auf_strang);
  EXPECT_NE(befund.job_thread, befund.nachher_thread);
}

asio::awaitable<std::string> faelle() {
  std::string aus;
  auto wert = co_await auf_pool([] { return std::string("wert"); });
  aus += wert ? *wert : "fehler";
  Ergebnis<> nichts = co_await auf_pool([] {});
  aus += nichts ? " leer" : " fehler";
  auto eigener = co_await auf_pool([]() -> Ergebnis<int> { return Fehler::text("Datei fehlt"); });
  aus += eigener ? " wert" : " " + eigener.fehler().beschreibung();
  // An exception from the job arrives as an error value and is not rethrown, so this coroutine
  // needs no try block.
  auto geworfen = co_await auf_pool([]() -> int { throw std::runtime_error("Platte weg"); });
  aus += geworfen ? " wert" : " " + geworfen.fehler().beschreibung();
  co_return aus;
}

TEST(AufPool, ErgebnisseFehlerUndAusnahmen) {
  Laufzeit laufzeit(2, 2);
  laufzeit.starten();
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(faelle()),
            "wert leer Datei fehlt Hintergrundarbeit fehlgeschlagen: Systemfehler (Platte weg)");
}

asio::awaitable<void> viele_jobs(int nummer, std::atomic<int>* richtig, std::atomic<int>* fertig, Wecker wecker) {
  for (int i = 0; i < 20; ++i) {
    int lokal = nummer * 100 + i;
    // The reference stays valid because the task is suspended, with its frame intact, until the
    // job has returned. Task 3 in round 4 passes 304 and expects 608; with i below 100 no two jobs
    // share an input, so a swapped result would be noticed.
    auto r = co_await auf_pool([&lokal] { return lokal * 2; });  // the caller's local, by reference
    if (r && *r == (nummer * 100 + i) * 2) richtig->fetch_add(1);
  }
  // Raised only after the task's last hit is counted, so once fertig reaches 50 the total in
  // richtig is final: 50 tasks with 20 jobs each give 1000.
  fertig->fetch_add(1);
  wecker.wecken();
}

asio::awaitable<void> alle_fertig(const std::atomic<int>* fertig, int ziel, Wecker wecker) {
  while (fertig->load() < ziel) co_await wecker.warten();
}

TEST(AufPool, VieleAufgabenZugleich) {
  Laufzeit laufzeit(4, 3);
  laufzeit.starten();
  std::atomic<int> richtig{0}, fertig{0};
  Wecker wecker;
  for (int n = 0; n < 50; ++n) laufzeit.aufgabe_starten(viele_jobs(n, &richtig, &fertig, wecker));
  laufzeit.blockierend_ausfuehren(alle_fertig(&fertig, 50, wecker));
  EXPECT_EQ(richtig.load(), 50 * 20);
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

#include "plattform/laufzeit/abbruch.h"

#include <atomic>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "../geduld.h"
#include "hilfen.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/laufzeit/wecker.h"

namespace fennik::plattform::laufzeit {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Abbruch, KlonTeiltDenZustand) {
  Abbruch abbruch;
  Abbruch klon = abbruch;
  EXPECT_FALSE(klon.abgebrochen());
  klon.abbrechen();
  klon.abbrechen();
  EXPECT_TRUE(abbruch.abgebrochen());
  EXPECT_FALSE(Abbruch().abgebrochen());
}

TEST(Abbruch, WartenEndetSofortWennSchonAbgebrochen) {
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  Abbruch abbruch;
  abbruch.abbrechen();
  // Ends by itself, long before the guard's limit.
  auto r = laufzeit.blockierend_ausfuehren(mit_frist(fennik::test::GEDULD, abbruch.warten()));
  EXPECT_TRUE(r.ok()) << r.fehler().beschreibung();
}

// Many waiters on several threads, some starting before and some after the
// cancel from another thread; every one of them has to end.
TEST(Abbruch, AbbruchWaehrendVielerWartender) {
  Laufzeit laufzeit(4, 1);
  laufzeit.starten();
  for (int runde = 0; runde < 20; ++runde) {
    Abbruch abbruch;
    std::atomic<int> fertig{0};
    std::thread abbrecher([&] {
      for (int i = 0; i < runde * 100; ++i) std::this_thread::yield();
      abbruch.abbrechen();
    });
    test::auf_threads(8, [&](int) {
      Abbruch klon = abbruch;
      laufzeit.blockierend_ausfuehren(klon.warten());
      fertig.fetch_add(1);
    });
    abbrecher.join();
    EXPECT_EQ(fertig.load(), 8);
  }
}

asio::awaitable<int> rennen(Abbruch abbruch, Wecker wecker) {
  auto r = co_await (abbruch.warten() || wecker.warten());
  co_return static_cast<int>(r.index());
}

asio::awaitable<Ergebnis<int>> arbeit() { co_return 5; }

asio::awaitable<std::string> gegen_arbeit(Abbruch abbruch) {
  auto r = co_await (abbruch.warten() || arbeit());
  co_return r.index() == 1 && std::get<1>(r) && *std::get<1>(r) == 5 ? "arbeit" : "falsch";
}

TEST(Abbruch, ImRennen) {
  Laufzeit laufzeit(4, 1);
  laufzeit.starten();
  // The work wins; the cancel wait it beat is gone (a later cancel is harmless).
  Abbruch abbruch;
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(gegen_arbeit(abbruch)), "arbeit");
  abbruch.abbrechen();
  // The cancel wins against a wait that never ends, from another thread.
  for (int i = 0; i < 200; ++i) {
    Abbruch ab;
    Wecker nie;
    std::thread t([ab]() mutable { ab.abbrechen(); });
    EXPECT_EQ(laufzeit.blockierend_ausfuehren(rennen(ab, nie)), 0);
    t.join();
  }
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

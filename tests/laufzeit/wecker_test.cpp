#include "plattform/laufzeit/wecker.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "hilfen.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/laufzeit.h"

namespace fennik::plattform::laufzeit {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::string> zusammengefasst(Wecker wecker) {
  Wecker kopie = wecker;
  kopie.wecken();
  kopie.wecken();
  kopie.wecken();
  std::string aus;
  auto erster = co_await mit_frist(1h, wecker.warten());
  aus += erster ? "geweckt" : "falsch";
  auto zweiter = co_await mit_frist(5ms, wecker.warten());
  aus += !zweiter && zweiter.fehler().hat_ioart(IoArt::Zeitablauf) ? " nichts mehr" : " falsch";
  co_return aus;
}

TEST(Wecker, WeckrufeOhneWartendeVerschmelzenZuEinem) {
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(zusammengefasst(Wecker())), "geweckt nichts mehr");
}

// Every other wait races against a second signal, so that waits are cancelled
// all the time, also right after they were woken.
asio::awaitable<void> mitzaehlen(Wecker wecker, Wecker stoerer, const std::atomic<int>* erzeugt, int ziel,
                                 int* runden) {
  int gesehen = 0;
  while (gesehen < ziel) {
    if (++*runden % 2 == 0)
      co_await wecker.warten();
    else
      co_await (wecker.warten() || stoerer.warten());
    gesehen = erzeugt->load();
  }
}

// A wake-up after the last change must reach the waiter, however the
// wake-ups from many threads and the cancelled waits interleave.
TEST(Wecker, KeinWeckrufGehtVerloren) {
  Laufzeit laufzeit(4, 1);
  laufzeit.starten();
  constexpr int erzeuger = 8, je = 2000;
  for (int runde = 0; runde < 5; ++runde) {
    Wecker wecker, stoerer;
    std::atomic<int> erzeugt{0};
    std::atomic<bool> fertig{false};
    std::thread laerm([&] {
      while (!fertig.load()) stoerer.wecken();
    });
    std::thread wartender([&] {
      int runden = 0;
      auto r = laufzeit.blockierend_ausfuehren(
          mit_frist(60s, mitzaehlen(wecker, stoerer, &erzeugt, erzeuger * je, &runden)));
      EXPECT_TRUE(r) << "verlorener Weckruf nach " << runden << " Runden";
    });
    test::auf_threads(erzeuger, [&](int) {
      for (int i = 0; i < je; ++i) {
        erzeugt.fetch_add(1);
        wecker.wecken();
      }
    });
    fertig = true;
    laerm.join();
    wartender.join();
  }
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

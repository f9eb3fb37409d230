#include "plattform/laufzeit/sperre.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hilfen.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/laufzeit/wecker.h"

namespace fennik::plattform::laufzeit {
namespace {

using namespace std::chrono_literals;

TEST(Sperre, VersuchenGibtHoechstensEineErlaubnis) {
  Sperre sperre;
  auto erste = sperre.versuchen();
  ASSERT_TRUE(erste);
  EXPECT_FALSE(sperre.versuchen());
  Sperre::Erlaubnis weitergereicht = std::move(*erste);
  erste.reset();  // the moved-from permit gives nothing back
  EXPECT_FALSE(sperre.versuchen());
  weitergereicht.freigeben();
  weitergereicht.freigeben();  // once only
  auto zweite = sperre.versuchen();
  EXPECT_TRUE(zweite);
  EXPECT_FALSE(sperre.versuchen());
}

asio::awaitable<std::string> abgelaufen_ohne_erlaubnis(Sperre* sperre) {
  auto r = co_await mit_frist(5ms, sperre->erwerben());
  co_return !r && r.fehler().hat_ioart(IoArt::Zeitablauf) ? "zeitablauf" : "falsch";
}

asio::awaitable<void> erwerben_und_halten(Sperre* sperre, std::atomic<bool>* bekommen) {
  auto erlaubnis = co_await sperre->erwerben();
  bekommen->store(true);
}

TEST(Sperre, ErwerbenWartetAufFreigabeAusAnderemThread) {
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  Sperre sperre;
  auto gehalten = sperre.versuchen();
  // A wait that runs out takes no permit, not even once it is given back.
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(abgelaufen_ohne_erlaubnis(&sperre)), "zeitablauf");
  std::atomic<bool> bekommen{false};
  std::thread freigeber([&] {
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(bekommen.load());
    gehalten.reset();
  });
  laufzeit.blockierend_ausfuehren(erwerben_und_halten(&sperre, &bekommen));
  freigeber.join();
  EXPECT_TRUE(bekommen.load());
  EXPECT_TRUE(sperre.versuchen());
}

struct Zaehlung {
  std::atomic<int> drin{0};
  std::atomic<int> zugleich{0};  // the most holders seen at once
  std::atomic<int> abschnitte{0};
  std::atomic<int> fertig{0};
};

asio::awaitable<void> drinnen(Zaehlung* z) {
  int jetzt = z->drin.fetch_add(1) + 1;
  int bisher = z->zugleich.load();
  while (jetzt > bisher && !z->zugleich.compare_exchange_weak(bisher, jetzt)) {
  }
  co_await test::abgeben();  // hold the permit across a suspension
  z->drin.fetch_sub(1);
  z->abschnitte.fetch_add(1);
}

// Holders that wait, that only try, and that give up after a short limit,
// on several threads: never two at once, and the permit is free at the end.
asio::awaitable<void> ringen(Sperre* sperre, int art, Zaehlung* z, Wecker fertig) {
  for (int i = 0; i < 100; ++i) {
    if (art == 0) {
      auto erlaubnis = co_await sperre->erwerben();
      co_await drinnen(z);
    } else if (art == 1) {
      if (auto erlaubnis = sperre->versuchen()) co_await drinnen(z);
      co_await test::abgeben();
    } else {
      auto erlaubnis = co_await mit_frist(std::chrono::microseconds(i % 7 * 20), sperre->erwerben());
      if (erlaubnis) co_await drinnen(z);
    }
  }
  z->fertig.fetch_add(1);
  fertig.wecken();
}

asio::awaitable<void> alle_fertig(const Zaehlung* z, int ziel, Wecker fertig) {
  while (z->fertig.load() < ziel) co_await fertig.warten();
}

TEST(Sperre, NieZweiZugleich) {
  Laufzeit laufzeit(4, 1);
  laufzeit.starten();
  Sperre sperre;
  Zaehlung z;
  Wecker fertig;
  constexpr int aufgaben = 18;
  for (int n = 0; n < aufgaben; ++n) laufzeit.aufgabe_starten(ringen(&sperre, n % 3, &z, fertig));
  laufzeit.blockierend_ausfuehren(alle_fertig(&z, aufgaben, fertig));
  EXPECT_EQ(z.zugleich.load(), 1);
  EXPECT_GE(z.abschnitte.load(), aufgaben / 3 * 100);  // every waiting holder got through each time
  EXPECT_TRUE(sperre.versuchen());
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

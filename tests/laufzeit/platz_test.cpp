#include "plattform/laufzeit/platz.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "plattform/laufzeit/laufzeit.h"
#include "plattform/laufzeit/wecker.h"

namespace fennik::plattform::laufzeit {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// How a wait on a place ends, as the waiting task sees it.
struct Fall {
  std::string name;
  asio::awaitable<std::string> (*ablauf)();
  std::string erwartet;
};

asio::awaitable<std::string> vorher_geweckt() {
  auto platz = std::make_shared<Platz>();
  platz->wecken();
  co_return co_await parken(platz) ? "geweckt" : "abgebrochen";
}

// Woken from a plain thread, whether the task parks before or after.
asio::awaitable<std::string> vom_thread_geweckt() {
  auto platz = std::make_shared<Platz>();
  std::thread wecker([platz] { platz->wecken(); });
  const bool geweckt = co_await parken(platz);
  wecker.join();
  co_return geweckt ? "geweckt" : "abgebrochen";
}

// A race lost to another wait cancels the park and ends it.
asio::awaitable<std::string> rennen_verloren() {
  auto platz = std::make_shared<Platz>();
  Wecker anderer;
  anderer.wecken();
  auto rennen = parken(platz) || anderer.warten();
  auto sieger = co_await std::move(rennen);
  std::string aus = sieger.index() == 1 ? "anderer" : "platz";
  aus += platz->erledigt() ? " erledigt" : " wartet noch";
  // A wake-up after the wait is harmless.
  platz->wecken();
  co_return aus;
}

asio::awaitable<std::string> frist_vorbei() {
  auto platz = std::make_shared<Platz>();
  bool abgelaufen = false;
  const bool geweckt = co_await parken_bis(platz, asio::steady_timer::clock_type::now() - 1s, abgelaufen);
  co_return std::string(geweckt ? "geweckt" : "nicht geweckt") + (abgelaufen ? " abgelaufen" : "");
}

TEST(Platz, WartenEndetWieAngekuendigt) {
  const Fall faelle[] = {
      {"vorher geweckt", vorher_geweckt, "geweckt"},
      {"vom Thread geweckt", vom_thread_geweckt, "geweckt"},
      {"Rennen verloren", rennen_verloren, "anderer erledigt"},
      {"Frist vorbei", frist_vorbei, "nicht geweckt abgelaufen"},
  };
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  for (const auto& fall : faelle) EXPECT_EQ(laufzeit.blockierend_ausfuehren(fall.ablauf()), fall.erwartet) << fall.name;
}

asio::awaitable<void> geparkt(std::shared_ptr<Platz> platz, [[maybe_unused]] std::shared_ptr<int> zeuge,
                              std::atomic<int>* da) {
  da->fetch_add(1);
  co_await parken(platz);
}

// A task parked when the run time goes is destroyed with it, and so is what
// its frame holds; the place, kept elsewhere, holds nothing of it.
TEST(Platz, GeparkteAufgabeGehtMitDerLaufzeit) {
  auto platz = std::make_shared<Platz>();
  auto zeuge = std::make_shared<int>(1);
  std::weak_ptr<int> beobachter = zeuge;
  std::atomic<int> da{0};
  {
    Laufzeit laufzeit(2, 1);
    laufzeit.starten();
    laufzeit.aufgabe_starten(geparkt(platz, std::move(zeuge), &da));
    while (da.load() == 0) std::this_thread::yield();
    laufzeit.anhalten();
  }
  EXPECT_TRUE(beobachter.expired());
  platz->wecken();
  EXPECT_TRUE(platz->geweckt());
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

#include "plattform/laufzeit/aufgabe.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../geduld.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/laufzeit/wecker.h"

namespace fennik::plattform::laufzeit {
namespace {

using namespace std::chrono_literals;

// Collects the reports while it lives, then puts the hook before it back.
class Berichte {
 public:
  Berichte() {
    vorher_ = aufgabenbericht_setzen([this](std::string_view name, std::string_view was) {
      std::lock_guard l(m_);
      liste_.emplace_back(std::string(name), std::string(was));
    });
  }
  ~Berichte() { aufgabenbericht_setzen(std::move(vorher_)); }

  std::vector<std::pair<std::string, std::string>> liste() const {
    std::lock_guard l(m_);
    return liste_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> liste_;
  Aufgabenbericht vorher_;
};

// A callback for `danach` and a wait for it, with a limit.
struct Ende {
  std::atomic<int> zahl{0};

  std::function<void()> danach() {
    return [this] { zahl.fetch_add(1); };
  }
  bool abwarten() const {
    return test::warten_bis([this] { return zahl.load() > 0; });
  }
};

asio::awaitable<void> endet() { co_return; }

asio::awaitable<void> wirft() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("kaputt");
}

asio::awaitable<void> wirft_systemfehler() {
  throw asio::system_error(asio::error::connection_reset);
  co_return;
}

asio::awaitable<void> wirft_fremdes() {
  throw 42;
  co_return;
}

// A real cancellation: the wait on the timer is cancelled from its strand
// once the task waits.
asio::awaitable<void> wird_abgebrochen() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer uhr(ex, 1h);
  asio::post(ex, [&uhr] { uhr.cancel(); });
  co_await uhr.async_wait(asio::use_awaitable);
}

TEST(Aufgabe, EndeJeNachArt) {
  struct Fall {
    const char* name;
    asio::awaitable<void> (*aufgabe)();
    bool gemeldet;
    std::string was;  // a part of the report
  };
  const std::string reset = asio::system_error(asio::error::connection_reset).what();
  const Fall faelle[] = {
      {"endet", endet, false, ""},
      {"wirft", wirft, true, "kaputt"},
      {"wirft_systemfehler", wirft_systemfehler, true, reset},
      {"wirft_fremdes", wirft_fremdes, true, "unbekannte Ausnahme"},
      {"wird_abgebrochen", wird_abgebrochen, false, ""},
  };
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    Berichte berichte;
    Ende ende;
    aufgabe_starten(laufzeit.ausfuehrer(), fall.aufgabe(), fall.name, ende.danach());
    ASSERT_TRUE(ende.abwarten());
    // The report comes before `danach`: what is there now is all.
    const auto liste = berichte.liste();
    EXPECT_EQ(ende.zahl.load(), 1);
    if (!fall.gemeldet) {
      EXPECT_TRUE(liste.empty());
      continue;
    }
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0].first, fall.name);
    EXPECT_NE(liste[0].second.find(fall.was), std::string::npos) << liste[0].second;
  }
}

asio::awaitable<void> auf_wecker(Wecker wecker, std::atomic<bool>* wartet, std::atomic<bool>* fertig) {
  *wartet = true;
  co_await wecker.warten();
  *fertig = true;
}

asio::awaitable<int> zaehlen() { co_return 7; }

// A task that throws ends alone: the run time and a task that waits go on.
TEST(Aufgabe, WerfendeAufgabeEndetAllein) {
  Berichte berichte;
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  Wecker wecker;
  std::atomic<bool> wartet{false};
  std::atomic<bool> fertig{false};
  Ende zweite;
  aufgabe_starten(laufzeit.ausfuehrer(), auf_wecker(wecker, &wartet, &fertig), "zweite", zweite.danach());
  ASSERT_TRUE(test::warten_bis([&] { return wartet.load(); }));

  laufzeit.aufgabe_starten(wirft(), "werfer");
  ASSERT_TRUE(test::warten_bis([&] { return !berichte.liste().empty(); }));

  EXPECT_EQ(laufzeit.blockierend_ausfuehren(zaehlen()), 7);
  wecker.wecken();
  ASSERT_TRUE(zweite.abwarten());
  EXPECT_TRUE(fertig.load());
  const auto liste = berichte.liste();
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0].first, "werfer");
  EXPECT_EQ(liste[0].second, "kaputt");
}

// Without a hook of its own the report is a line on stderr.
TEST(Aufgabe, OhneHakenAufStderr) {
  Laufzeit laufzeit(1, 1);
  laufzeit.starten();
  Ende ende;
  testing::internal::CaptureStderr();
  aufgabe_starten(laufzeit.ausfuehrer(), wirft(), "stoerer", ende.danach());
  const bool da = ende.abwarten();
  const std::string ausgabe = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(da);
  EXPECT_NE(ausgabe.find("stoerer"), std::string::npos) << ausgabe;
  EXPECT_NE(ausgabe.find("kaputt"), std::string::npos) << ausgabe;
}

asio::awaitable<void> ewig(std::atomic<bool>* wartet) {
  asio::steady_timer uhr(co_await asio::this_coro::executor, 1h);
  *wartet = true;
  co_await uhr.async_wait(asio::use_awaitable);
}

// A run time that stops frees its waiting tasks: no report, no `danach`.
TEST(Aufgabe, HaltDerLaufzeitMeldetNichts) {
  Berichte berichte;
  Ende ende;
  std::atomic<bool> wartet{false};
  {
    Laufzeit laufzeit(1, 1);
    laufzeit.starten();
    aufgabe_starten(laufzeit.ausfuehrer(), ewig(&wartet), "ewig", ende.danach());
    ASSERT_TRUE(test::warten_bis([&] { return wartet.load(); }));
    laufzeit.anhalten();
  }
  EXPECT_EQ(ende.zahl.load(), 0);
  EXPECT_TRUE(berichte.liste().empty());
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

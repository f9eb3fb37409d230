/*
 * Puts a one-shot channel through its possible endings: a value arrives, the sender goes without
 * sending, the receiver goes first, or a receive is cut short. Each test creates the pair with
 * einmalkanal and moves the ends to where they act. Outcomes seen inside coroutines come back
 * through blockierend_ausfuehren as short texts, so one comparison covers value and error alike.
 */
#include "plattform/laufzeit/einmalkanal.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/laufzeit.h"

namespace fennik::plattform::laufzeit {
namespace {

using namespace std::chrono_literals;

std::string beschreiben(const Ergebnis<int>& r) {
  if (r) return std::to_string(*r);
  if (r.fehler().als<KanalGeschlossen>()) return "geschlossen";
  return r.fehler().beschreibung();
}

asio::awaitable<std::string> empfangen(Einmalempfaenger<int> empfaenger) {
  co_return beschreiben(co_await empfaenger.empfangen());
}

// The sender acts before the receive or from another thread while it waits;
// many rounds, so that both orders occur.
TEST(Einmalkanal, WertOderGeschlossenAuchUeberThreads) {
  Laufzeit laufzeit(4, 1);
  laufzeit.starten();
  struct Fall {
    const char* name;
    bool senden;
    bool vorher;
    const char* erwartet;
  };
  const Fall faelle[] = {
      {"gesendet vorher", true, true, "42"},
      {"gesendet waehrenddessen", true, false, "42"},
      {"verworfen vorher", false, true, "geschlossen"},
      {"verworfen waehrenddessen", false, false, "geschlossen"},
  };
  for (const auto& fall : faelle) {
    for (int runde = 0; runde < 200; ++runde) {
      auto [sender, empfaenger] = einmalkanal<int>();
      // The lambda owns the sender and must move it out to drop it: when run directly, handeln
      // lives until the round ends, and a sender left in the capture would keep the receive
      // waiting.
      auto handeln = [&fall, s = std::move(sender)]() mutable {
        if (fall.senden)
          EXPECT_TRUE(s.senden(42)) << fall.name;
        else
          auto weg = std::move(s);
      };
      std::optional<std::thread> t;
      if (fall.vorher)
        handeln();
      else
        t.emplace(std::move(handeln));
      EXPECT_EQ(laufzeit.blockierend_ausfuehren(empfangen(std::move(empfaenger))), fall.erwartet) << fall.name;
      if (t) t->join();
    }
  }
}

TEST(Einmalkanal, OhneEmpfaengerGehtDerWertVerloren) {
  auto [sender, empfaenger] = einmalkanal<int>();
  { auto weg = std::move(empfaenger); }
  EXPECT_FALSE(sender.senden(1));
  EXPECT_FALSE(sender.senden(2));  // spent
}

asio::awaitable<std::string> frist_dann_wert(Einmalempfaenger<std::unique_ptr<int>> empfaenger,
                                             Einmalsender<std::unique_ptr<int>> sender) {
  std::string aus;
  auto zuerst = co_await mit_frist(5ms, empfaenger.empfangen());
  aus += !zuerst && zuerst.fehler().hat_ioart(IoArt::Zeitablauf) ? "zeitablauf" : "falsch";
  // The value is sent only after the first receive has timed out, so it can arrive only if that
  // receiver is still usable.
  sender.senden(std::make_unique<int>(3));
  auto dann = co_await mit_frist(1h, empfaenger.empfangen());
  aus += dann && **dann == 3 ? " 3" : " falsch";
  // The sender still exists here, so it is the spent value, not a dropped sender, that must end
  // this receive as closed.
  auto nochmal = co_await empfaenger.empfangen();
  aus += !nochmal && nochmal.fehler().als<KanalGeschlossen>() ? " geschlossen" : " falsch";
  co_return aus;
}

// A receive cut short by its time limit loses nothing that comes later.
TEST(Einmalkanal, AbgebrochenerEmpfangVerliertNichts) {
  Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  auto [sender, empfaenger] = einmalkanal<std::unique_ptr<int>>();
  EXPECT_EQ(laufzeit.blockierend_ausfuehren(frist_dann_wert(std::move(empfaenger), std::move(sender))),
            "zeitablauf 3 geschlossen");
}

}  // namespace
}  // namespace fennik::plattform::laufzeit

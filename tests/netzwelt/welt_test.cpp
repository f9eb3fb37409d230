// The namespace world itself: coturn in the public net relays between the
// computers behind the two NATs, a hole punch works through port-preserving
// NATs only, and the world leaves nothing behind.

#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "tests/auslassen.h"
#include "plattform/turn/antrieb.h"
#include "tests/geduld.h"
#include "tests/netzwelt/welt.h"

namespace fennik::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
namespace turn = plattform::turn;

// A computer's UDP socket with the TURN client on it, as the endpoint will
// have it: what comes from the server is TURN, everything else direct.
struct Rechner {
  udp::socket sock;
  std::shared_ptr<turn::Antrieb> turn;
  int zuteilungen = 0;
  int verluste = 0;
  std::vector<std::pair<udp::endpoint, Bytes>> relayt;
  std::vector<std::pair<udp::endpoint, Bytes>> direkt;
  std::array<std::uint8_t, 2048> puffer{};
  udp::endpoint von;

  Rechner(asio::io_context& ctx, const Welt& welt, std::size_t standort, const udp::endpoint& server)
      : sock(im(welt.standort(standort).rechner,
                [&] { return udp::socket(ctx, udp::endpoint(welt.standort(standort).adresse, 0)); })) {
    turn::KlientEinstellungen e;
    e.server = server;
    e.zugang = {Coturn::BENUTZER, Coturn::PASSWORT};
    turn = turn::Antrieb::erstellen(
        ctx.get_executor(), std::move(e),
        [this](std::span<const std::uint8_t> d, const udp::endpoint& an) { senden(d, an); },
        [this](const turn::Klient::Ereignis& ev) {
          zuteilungen += std::holds_alternative<turn::Klient::Zugeteilt>(ev);
          verluste += std::holds_alternative<turn::Klient::Verloren>(ev);
        });
    lesen();
  }
  ~Rechner() {
    std::error_code f;
    sock.close(f);
  }

  void senden(std::span<const std::uint8_t> d, const udp::endpoint& an) {
    std::error_code f;
    sock.send_to(asio::buffer(d.data(), d.size()), an, 0, f);
    EXPECT_FALSE(f) << f.message();
  }

  void lesen() {
    sock.async_receive_from(asio::buffer(puffer), von, [this](std::error_code f, std::size_t n) {
      if (f) return;
      if (von == turn->klient().server()) {
        if (auto d = turn->empfangen({puffer.data(), n}))
          relayt.emplace_back(d->von, Bytes(d->nutzlast.begin(), d->nutzlast.end()));
      } else {
        direkt.emplace_back(von, Bytes(puffer.begin(), puffer.begin() + static_cast<std::ptrdiff_t>(n)));
      }
      lesen();
    });
  }

  udp::endpoint relay() const { return *turn->klient().relay(); }
  udp::endpoint abgebildet() const { return *turn->klient().abgebildet(); }
};

class NetzweltTest : public ::testing::Test {
 protected:
  // Builds the world with coturn and one computer per site; false (and the
  // test skipped) only where namespaces cannot be made.
  bool bauen(const std::vector<Nat>& nats) {
    welt_ = Welt::bauen(nats, grund_);
    if (!welt_) return false;
    const auto& server = welt_->turn_starten().adresse();
    for (std::size_t i = 0; i < nats.size(); ++i) rechner_.push_back(std::make_unique<Rechner>(ctx_, *welt_, i, server));
    return true;
  }

  bool warten(const std::function<bool()>& bedingung) {
    const auto ende = std::chrono::steady_clock::now() + GEDULD;
    while (!bedingung() && std::chrono::steady_clock::now() < ende) ctx_.run_for(5ms);
    return bedingung();
  }

  // Both allocate and let each other's relay IP through.
  void zuteilen(Rechner& a, Rechner& b) {
    a.turn->starten();
    b.turn->starten();
    ASSERT_TRUE(warten([&] { return a.zuteilungen && b.zuteilungen; }));
    a.turn->erlauben(b.relay().address());
    b.turn->erlauben(a.relay().address());
  }

  // Sends through the relay until the other side has it (a datagram may meet
  // a permission still on its way).
  bool zustellen(Rechner& von, Rechner& an, const Bytes& nutzlast) {
    const std::size_t vorher = an.relayt.size();
    const auto ende = std::chrono::steady_clock::now() + GEDULD;
    while (an.relayt.size() == vorher && std::chrono::steady_clock::now() < ende) {
      EXPECT_TRUE(von.turn->senden(an.relay(), nutzlast));
      ctx_.run_for(100ms);
    }
    if (an.relayt.size() == vorher) return false;
    EXPECT_EQ(an.relayt.back().first, von.relay());
    EXPECT_EQ(an.relayt.back().second, nutzlast);
    return true;
  }

  void TearDown() override {
    for (auto& r : rechner_) r->turn->beenden();
    ctx_.run_for(20ms);
  }

  asio::io_context ctx_;
  std::string grund_;
  std::unique_ptr<Welt> welt_;
  std::vector<std::unique_ptr<Rechner>> rechner_;
};

#define WELT_BAUEN(...) \
  if (!bauen(__VA_ARGS__)) FENNIK_AUSLASSEN() << grund_

TEST_F(NetzweltTest, RelayVonHinterDemZufallsNatZumAnderenRechner) {
  WELT_BAUEN({Nat::Zufall, Nat::Portgleich});
  auto& a = *rechner_[0];
  auto& b = *rechner_[1];
  zuteilen(a, b);
  // The server sees the routers, not the computers.
  EXPECT_EQ(a.abgebildet().address(), welt_->standort(0).oeffentlich);
  EXPECT_EQ(b.abgebildet(), udp::endpoint(welt_->standort(1).oeffentlich, b.sock.local_endpoint().port()));
  EXPECT_EQ(a.relay().address(), Welt::server_adresse());
  EXPECT_TRUE(zustellen(a, b, Bytes{'h', 'a', 'l', 'l', 'o'}));
  EXPECT_TRUE(zustellen(b, a, Bytes(1200, 0x5a)));
  EXPECT_EQ(a.verluste + b.verluste, 0);
  EXPECT_TRUE(a.direkt.empty() && b.direkt.empty());
}

struct Stanzfall {
  const char* name;
  Nat nat0;
  bool durch;  // a direct path opens
};

void PrintTo(const Stanzfall& f, std::ostream* os) { *os << f.name; }

class LochstanzenTest : public NetzweltTest, public ::testing::WithParamInterface<Stanzfall> {};

// Both send plain UDP to the other's address as the server saw it, at the
// same time. Through two port-preserving NATs that opens a direct path;
// through the one that picks a port per destination nothing arrives, while
// the relay still carries.
TEST_P(LochstanzenTest, GleichzeitigesSenden) {
  const auto& fall = GetParam();
  WELT_BAUEN({fall.nat0, Nat::Portgleich});
  auto& a = *rechner_[0];
  auto& b = *rechner_[1];
  zuteilen(a, b);
  const Bytes stanze{'l', 'o', 'c', 'h'};
  const auto ende = std::chrono::steady_clock::now() + (fall.durch ? GEDULD : 0s);
  int runden = 0;
  do {
    a.senden(stanze, b.abgebildet());
    b.senden(stanze, a.abgebildet());
    ctx_.run_for(50ms);
    ++runden;
  } while ((fall.durch ? (a.direkt.empty() || b.direkt.empty()) && std::chrono::steady_clock::now() < ende
                       : runden < 20));
  if (fall.durch) {
    ASSERT_FALSE(a.direkt.empty());
    ASSERT_FALSE(b.direkt.empty());
    EXPECT_EQ(a.direkt.front(), std::make_pair(b.abgebildet(), stanze));
    EXPECT_EQ(b.direkt.front(), std::make_pair(a.abgebildet(), stanze));
  } else {
    // What went out directly would be there before what follows through the
    // longer way of the relay.
    EXPECT_TRUE(zustellen(a, b, Bytes{1}));
    EXPECT_TRUE(zustellen(b, a, Bytes{2}));
    EXPECT_TRUE(a.direkt.empty());
    EXPECT_TRUE(b.direkt.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Nats, LochstanzenTest,
                         ::testing::Values(Stanzfall{"BeidePortgleich", Nat::Portgleich, true},
                                           Stanzfall{"EinesZufall", Nat::Zufall, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the code on a computer's run loop binds lives in that computer's
// namespace: its address exists there and nowhere else.
TEST(NetzweltLauf, SocketsDesLaufsLiegenImNamensraum) {
  std::string grund;
  auto welt = Welt::bauen({Nat::Portgleich}, grund);
  if (!welt) FENNIK_AUSLASSEN() << grund;
  const udp::endpoint wunsch(welt->standort(0).adresse, 0);
  Lauf lauf(welt->standort(0).rechner);
  std::promise<udp::endpoint> gebunden;
  asio::post(lauf.ausfuehrer(), [&] {
    try {
      udp::socket s(lauf.kontext(), wunsch);
      gebunden.set_value(s.local_endpoint());
    } catch (...) {
      gebunden.set_exception(std::current_exception());
    }
  });
  EXPECT_EQ(gebunden.get_future().get().address(), wunsch.address());
  asio::io_context hier;
  udp::socket s(hier, udp::v4());
  std::error_code f;
  s.bind(wunsch, f);
  EXPECT_EQ(f.value(), EADDRNOTAVAIL) << f.message();
}

TEST(NetzweltAbbau, LaesstNichtsZurueck) {
  std::vector<std::string> namen;
  pid_t kind = -1;
  std::filesystem::path ordner;
  {
    std::string grund;
    auto welt = Welt::bauen({Nat::Zufall, Nat::Portgleich}, grund);
    if (!welt) FENNIK_AUSLASSEN() << grund;
    welt->turn_starten();
    auto& schlaf = welt->starten(welt->standort(0).rechner, {"sleep", "1000"});
    ASSERT_TRUE(schlaf.laeuft());
    kind = schlaf.pid();
    ordner = welt->ordner();
    namen = {welt->netz()};
    for (std::size_t i = 0; i < welt->standorte(); ++i)
      namen.insert(namen.end(), {welt->standort(i).router, welt->standort(i).rechner});
    for (const auto& n : namen) ASSERT_TRUE(std::filesystem::exists("/run/netns/" + n)) << n;
  }
  for (const auto& n : namen) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + n)) << n;
  EXPECT_NE(kill(kind, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(ordner));
}

}  // namespace
}  // namespace fennik::test

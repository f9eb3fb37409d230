// The client against a real coturn that the test starts on 127.0.0.1.

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tests/auslassen.h"
#include "plattform/turn/antrieb.h"
#include "tests/netzwelt/welt.h"

namespace fennik::plattform::turn {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr auto GEDULD = 20s;

std::uint16_t freier_port() {
  asio::io_context ctx;
  udp::socket s(ctx, udp::endpoint(make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// One side: its own socket, as the endpoint will have it, with the client on it.
struct Teilnehmer {
  udp::socket sock;
  std::shared_ptr<Antrieb> turn;
  std::vector<Klient::Ereignis> ereignisse;
  std::vector<std::pair<udp::endpoint, Bytes>> daten;
  std::array<std::uint8_t, 2048> puffer{};
  udp::endpoint von;

  Teilnehmer(asio::io_context& ctx, KlientEinstellungen e) : sock(ctx, udp::endpoint(make_address("127.0.0.1"), 0)) {
    turn = Antrieb::erstellen(
        ctx.get_executor(), std::move(e),
        [this](std::span<const std::uint8_t> d, const udp::endpoint& an) {
          std::error_code f;
          sock.send_to(asio::buffer(d.data(), d.size()), an, 0, f);
        },
        [this](const Klient::Ereignis& ev) { ereignisse.push_back(ev); });
    lesen();
  }
  ~Teilnehmer() {
    std::error_code f;
    sock.close(f);
  }

  void lesen() {
    sock.async_receive_from(asio::buffer(puffer), von, [this](std::error_code f, std::size_t n) {
      if (f) return;
      // Only what comes from the server's address is TURN.
      if (von == turn->klient().server())
        if (auto d = turn->empfangen({puffer.data(), n}))
          daten.emplace_back(d->von, Bytes(d->nutzlast.begin(), d->nutzlast.end()));
      lesen();
    });
  }

  int zuteilungen() const {
    int n = 0;
    for (const auto& e : ereignisse) n += std::holds_alternative<Klient::Zugeteilt>(e);
    return n;
  }
  int verluste() const {
    int n = 0;
    for (const auto& e : ereignisse) n += std::holds_alternative<Klient::Verloren>(e);
    return n;
  }
};

class CoturnTest : public ::testing::Test {
 protected:
  void starten(const std::vector<std::string>& zusatz = {}) {
    if (access(test::Coturn::PROGRAMM, X_OK) != 0) FENNIK_AUSLASSEN() << "turnserver fehlt (Paket coturn)";
    server_ = std::make_unique<test::Coturn>("", udp::endpoint(make_address("127.0.0.1"), freier_port()), zusatz);
  }

  KlientEinstellungen einstellungen(std::string passwort = test::Coturn::PASSWORT) const {
    KlientEinstellungen e;
    e.server = server_->adresse();
    e.zugang = {test::Coturn::BENUTZER, std::move(passwort)};
    return e;
  }

  bool warten(const std::function<bool()>& bedingung, std::chrono::steady_clock::duration grenze = GEDULD) {
    const auto ende = std::chrono::steady_clock::now() + grenze;
    while (!bedingung() && std::chrono::steady_clock::now() < ende) ctx_.run_for(5ms);
    return bedingung();
  }

  // Sends until the other side has it (a datagram may meet a permission
  // still on its way), at most for GEDULD.
  bool zustellen(Teilnehmer& von, Teilnehmer& an, const Bytes& nutzlast) {
    std::size_t vorher = an.daten.size();
    const auto ende = std::chrono::steady_clock::now() + GEDULD;
    while (an.daten.size() == vorher && std::chrono::steady_clock::now() < ende) {
      EXPECT_TRUE(von.turn->senden(*an.turn->klient().relay(), nutzlast));
      warten([&] { return an.daten.size() > vorher; }, 100ms);
    }
    if (an.daten.size() == vorher) return false;
    EXPECT_EQ(an.daten.back().first, *von.turn->klient().relay());
    EXPECT_EQ(an.daten.back().second, nutzlast);
    return true;
  }

  // Both allocate and let each other's relay IP through.
  void paar(Teilnehmer& a, Teilnehmer& b) {
    a.turn->starten();
    b.turn->starten();
    ASSERT_TRUE(warten([&] { return a.zuteilungen() && b.zuteilungen(); }));
    a.turn->erlauben(b.turn->klient().relay()->address());
    b.turn->erlauben(a.turn->klient().relay()->address());
  }

  std::unique_ptr<test::Coturn> server_;
  asio::io_context ctx_;
};

TEST_F(CoturnTest, RelayZuRelayInBeideRichtungen) {
  starten();
  Teilnehmer a(ctx_, einstellungen()), b(ctx_, einstellungen());
  paar(a, b);
  EXPECT_EQ(a.turn->klient().abgebildet(), a.sock.local_endpoint());
  EXPECT_NE(a.turn->klient().relay(), b.turn->klient().relay());
  EXPECT_TRUE(zustellen(a, b, Bytes{'h', 'a', 'l', 'l', 'o'}));
  EXPECT_TRUE(zustellen(b, a, Bytes(1200, 0x5a)));
  EXPECT_EQ(a.verluste() + b.verluste(), 0);
  a.turn->beenden();
  b.turn->beenden();
  ctx_.run_for(50ms);
}

TEST_F(CoturnTest, FalschesPasswortKlarAbgelehnt) {
  starten();
  Teilnehmer a(ctx_, einstellungen("falsch"));
  a.turn->starten();
  ASSERT_TRUE(warten([&] { return a.verluste() > 0; }));
  EXPECT_EQ(a.turn->klient().zustand(), Klient::Zustand::Abgelehnt);
  const auto& grund = std::get<Klient::Verloren>(a.ereignisse.back()).grund;
  EXPECT_EQ(grund.text(), "TURN-Zugang abgelehnt");
  EXPECT_EQ(grund.ursache()->code(), 401);
  EXPECT_FALSE(a.turn->klient().relay());
}

// With lifetimes of a few seconds the client refreshes allocation and
// permissions in time: after several lifetimes the same relay still carries.
TEST_F(CoturnTest, AuffrischenHaeltZuteilungUndErlaubnis) {
  starten({"max-allocate-lifetime=3", "permission-lifetime=3"});
  auto e = einstellungen();
  e.lebensdauer = 3s;
  e.erlaubnis_auffrischen = 1s;
  Teilnehmer a(ctx_, e), b(ctx_, e);
  paar(a, b);
  auto& z = std::get<Klient::Zugeteilt>(a.ereignisse.front());
  ASSERT_EQ(z.lebensdauer, 3s);
  auto relay_a = a.turn->klient().relay();
  ctx_.run_for(10s);
  EXPECT_EQ(a.verluste() + b.verluste(), 0);
  EXPECT_EQ(a.turn->klient().relay(), relay_a);
  EXPECT_TRUE(zustellen(a, b, Bytes{1, 2, 3}));
}

// A client that was not driven for longer than its lifetime (a suspended
// machine) finds its allocation gone and makes a new one that carries.
TEST_F(CoturnTest, AbgelaufeneZuteilungWirdErneuert) {
  starten({"max-allocate-lifetime=2", "permission-lifetime=2"});
  auto e = einstellungen();
  e.lebensdauer = 2s;
  e.erlaubnis_auffrischen = 1s;
  Teilnehmer a(ctx_, e), b(ctx_, e);
  paar(a, b);
  std::this_thread::sleep_for(5s);  // nothing runs: no refresh goes out
  ASSERT_TRUE(warten([&] { return a.zuteilungen() == 2 && b.zuteilungen() == 2; }));
  const auto& v = std::get<Klient::Verloren>(a.ereignisse[1]).grund;
  EXPECT_EQ(v.text(), "TURN-Zuteilung abgelaufen");
  a.turn->erlauben(b.turn->klient().relay()->address());
  b.turn->erlauben(a.turn->klient().relay()->address());
  EXPECT_TRUE(zustellen(a, b, Bytes{4, 5, 6}));
}

}  // namespace
}  // namespace fennik::plattform::turn

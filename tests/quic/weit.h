#pragma once
// Endpoints on computers behind NAT routers, in a namespace world the test
// makes: records by key in a DHT of the public net, a coturn there, and the
// helpers the stories across it share.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "tests/auslassen.h"
#include "plattform/dht/dht.h"
#include "plattform/quic/endpunkt.h"
#include "plattform/quic/kern.h"
#include "tests/geduld.h"
#include "tests/netzwelt/fern.h"
#include "tests/netzwelt/welt.h"
#include "tests/quic/hilfe.h"

namespace fennik::plattform::quic::test::weit {

using namespace std::chrono_literals;
using asio::ip::udp;
using fennik::test::auf;
using fennik::test::fern_zu;
using fennik::test::GEDULD;
using fennik::test::Nat;
using fennik::test::relay_von;
using fennik::test::spaeter;
using fennik::test::Welt;

inline const std::string ALPN = ALPN_A;

// Polls `bedingung` until it holds: a guard against a hang, not a measurement.
template <class F>
bool abwarten(F bedingung) {
  const auto schluss = std::chrono::steady_clock::now() + GEDULD;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > schluss) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline asio::awaitable<Ergebnis<std::vector<std::uint8_t>>> alles_lesen(EmpfangsHaelfte& e) {
  std::vector<std::uint8_t> alles;
  std::vector<std::uint8_t> stueck(1 << 16);
  for (;;) {
    auto n = co_await e.etwas_lesen(stueck);
    if (!n) co_return n.fehler();
    if (*n == 0) co_return alles;
    alles.insert(alles.end(), stueck.begin(), stueck.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

inline asio::awaitable<Ergebnis<Verbindung>> eine_annehmen(Endpunkt e) {
  for (;;) {
    auto ein = co_await e.annehmen();
    if (!ein) co_return Fehler::io(IoArt::Abgebrochen, "zu");
    auto v = co_await ein->annehmen();
    if (v) co_return v;
  }
}

inline asio::awaitable<Ergebnis<>> senden(Verbindung v, std::vector<std::uint8_t> daten) {
  auto s = co_await v.strom_oeffnen();
  if (!s) co_return s.fehler();
  auto r = co_await s->senden.alles_schreiben(daten);
  if (!r) co_return r;
  co_return s->senden.beenden();
}

inline asio::awaitable<Ergebnis<std::vector<std::uint8_t>>> empfangen(Verbindung v) {
  auto s = co_await v.strom_annehmen();
  if (!s) co_return s.fehler();
  co_return co_await alles_lesen(s->empfangen);
}

inline asio::awaitable<void> zu(Endpunkt e) { co_await e.schliessen(); }

// One computer: its run time, its DHT node, its endpoint.
struct Rechner {
  std::unique_ptr<fennik::test::Lauf> lauf;
  std::shared_ptr<dht::Dht> dht;
  std::optional<Endpunkt> e;

  ~Rechner() {
    if (e) auf(*lauf, zu(*e));
    e.reset();
    dht.reset();
    lauf.reset();
  }
};

// One stream of `n` bytes from `von` to `an`, checked byte for byte.
inline void uebertragen(Rechner& von, Rechner& an, Verbindung raus, Verbindung rein, std::size_t n,
                        std::uint8_t saat) {
  const auto daten = muster(n, saat);
  auto ankunft = spaeter(*an.lauf, empfangen(rein));
  auto r = auf(*von.lauf, senden(raus, daten));
  ASSERT_TRUE(r) << r.fehler().text();
  auto angekommen = *ankunft.get();
  ASSERT_TRUE(angekommen) << angekommen.fehler().text();
  EXPECT_TRUE(*angekommen == daten) << angekommen->size();
}

struct Weit : ::testing::Test {
  fennik::test::Fernwelt fern;
  Welt* welt = nullptr;

  void bauen(const std::vector<std::string>& turn_zusatz = {}, std::vector<Nat> nats = {Nat::Zufall, Nat::Portgleich}) {
    std::string grund;
    fern = fennik::test::Fernwelt::bauen(grund, turn_zusatz, std::move(nats));
    if (!fern.welt) FENNIK_AUSLASSEN() << grund;
    welt = fern.welt.get();
  }

  static turn::KlientEinstellungen turn_zugang() { return fennik::test::Fernwelt::turn_zugang(); }

  std::unique_ptr<Rechner> rechner(std::size_t i, std::vector<std::string> alpn,
                                   std::vector<turn::KlientEinstellungen> turn, std::optional<Saat> saat = {}) {
    auto r = std::make_unique<Rechner>();
    const auto& st = welt->standort(i);
    r->lauf = std::make_unique<fennik::test::Lauf>(st.rechner);
    auto neu = fern.knoten_starten(i);
    EXPECT_TRUE(neu);
    if (!neu) return nullptr;
    r->dht = *neu;
    auto o = fennik::test::Fernwelt::bindung(r->dht, std::move(turn));
    auto e = fennik::test::im(st.rechner, [&] { return Endpunkt::binden(r->lauf->ausfuehrer(), saat, alpn, o); });
    EXPECT_TRUE(e);
    if (!e) return nullptr;
    r->e = *e;
    auf(*r->lauf, r->e->online());
    return r;
  }

  // Until the DHT holds the record of `r` naming its relayed address.
  bool im_dht(Rechner& r) {
    auto relay = relay_von(*r.e);
    if (!relay) return false;
    return abwarten([&] {
      auto s = r.dht->stand(r.e->id());
      return s && s->erfolge > 0;
    });
  }

  // Computer 0 dials computer 1 by key alone (no hints, no record folder,
  // no multicast across the NATs); both hold an allocation on the relay.
  std::unique_ptr<Rechner> hinten, dort;
  Verbindung raus, rein;  // the dialler's end and the acceptor's
  void per_schluessel_verbinden(const turn::KlientEinstellungen& turn) {
    hinten = rechner(0, {}, {turn});
    dort = rechner(1, {ALPN}, {turn});
    ASSERT_TRUE(hinten && dort);
    ASSERT_TRUE(relay_von(*hinten->e) && relay_von(*dort->e));
    ASSERT_TRUE(im_dht(*dort));
    auto angenommen = spaeter(*dort->lauf, eine_annehmen(*dort->e));
    auto v = auf(*hinten->lauf, hinten->e->verbinden(dort->e->id(), {}, ALPN));
    ASSERT_TRUE(v) << v.fehler().text();
    auto gegen = *angenommen.get();
    ASSERT_TRUE(gegen) << gegen.fehler().text();
    raus = *v;
    rein = *gegen;
  }
};

}  // namespace fennik::plattform::quic::test::weit

// The endpoint's port mapping against a real miniupnpd on one router of a
// namespace world: the mapped port is published in the own record, and a
// dialler behind the other router finds it through the record folder and
// gets a direct connection on its first dial; the mapping goes at close.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "tests/auslassen.h"
#include "../geduld.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/quic/adresseintrag.h"
#include "plattform/quic/endpunkt.h"
#include "plattform/quic/kern.h"
#include "tests/netzwelt/welt.h"
#include "tests/quic/einblick.h"

namespace fennik::plattform::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
namespace fs = std::filesystem;

constexpr const char* MINIUPNPD = "/usr/sbin/miniupnpd";
constexpr const char* ALPN = "fennik-test";
// The router's outside address as miniupnpd reports it: miniupnpd takes no
// reserved address (the world's 198.18.0.0/15 is one) as its outside.
const auto AUSSEN = asio::ip::make_address_v4("100.128.0.2");

std::string datei(const fs::path& pfad) {
  std::ifstream ein(pfad);
  std::stringstream s;
  s << ein.rdbuf();
  return s.str();
}

std::vector<std::uint8_t> bytes(const fs::path& pfad) {
  const auto t = datei(pfad);
  return {t.begin(), t.end()};
}

using test::warten_bis;

// The world of two computers behind port-preserving NATs; router 0 runs
// miniupnpd and also holds the outside address AUSSEN, which router 1 reaches
// over the public net.
class Weiterleitung : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(MINIUPNPD, X_OK) != 0) FENNIK_AUSLASSEN() << "miniupnpd fehlt (Paket miniupnpd-nftables)";
    std::string grund;
    welt_ = test::Welt::bauen({test::Nat::Portgleich, test::Nat::Portgleich}, grund);
    if (!welt_) FENNIK_AUSLASSEN() << grund;
    const auto& r0 = welt_->standort(0).router;
    test::ausfuehren("", {"ip", "-n", r0, "addr", "add", AUSSEN.to_string() + "/24", "dev", "wan"});
    test::ausfuehren("", {"ip", "-n", welt_->standort(1).router, "route", "add", "100.128.0.0/24", "dev", "wan"});
    // miniupnpd's chains; a forwarded port passes the router's wall.
    const auto regeln = welt_->ordner() / "upnp.nft";
    std::ofstream(regeln) << test::miniupnpd_regeln("");
    test::ausfuehren(r0, {"nft", "-f", regeln.string()});
    test::ausfuehren(r0, {"nft", "insert", "rule", "inet", "wand", "weiter", "ct", "status", "dnat", "accept"});

    const auto conf = welt_->ordner() / "miniupnpd.conf";
    std::ofstream(conf) << test::miniupnpd_konfig({.aussen = "wan",
                                                   .aussen_adresse = AUSSEN.to_string(),
                                                   .lan = "lan",
                                                   .erlaubt = "198.19.1.0/24",
                                                   .leases = welt_->ordner() / "leases"});
    router_ = &welt_->starten(r0, {MINIUPNPD, "-d", "-f", conf.string(), "-P", (welt_->ordner() / "pid").string()});
    auto& p = *router_;
    log_ = welt_->ordner() / "prozess0.log";  // the world's first process
    // Its last socket: once NAT-PMP/PCP listens, the rest does too.
    ASSERT_TRUE(warten_bis([&] {
      return datei(log_).find("Listening for NAT-PMP/PCP traffic") != std::string::npos || !p.laeuft();
    }));
    ASSERT_TRUE(p.laeuft()) << "miniupnpd endete:\n" << datei(log_);
    char muster[] = "/tmp/fennik-eintraege-XXXXXX";
    ASSERT_TRUE(mkdtemp(muster));
    ordner_ = muster;
  }

  void TearDown() override {
    std::error_code f;
    if (!ordner_.empty()) fs::remove_all(ordner_, f);
  }

  // miniupnpd's forwarding rules in router 0.
  std::string regeln() {
    return datei_aus(welt_->standort(0).router, {"nft", "list", "chain", "inet", "fennik", "prerouting_miniupnpd"});
  }
  static std::string datei_aus(const std::string& ns, const std::vector<std::string>& argv) {
    std::string befehl = "ip netns exec " + ns;
    for (const auto& a : argv) befehl += " " + a;
    std::string aus;
    if (FILE* p = popen((befehl + " 2>&1").c_str(), "r")) {
      char puffer[512];
      while (fgets(puffer, sizeof puffer, p)) aus += puffer;
      pclose(p);
    }
    return aus;
  }

  Bindeoptionen optionen(std::size_t standort, bool weiterleiten) {
    Bindeoptionen o;
    o.entdeckung.nur_loopback = false;
    o.entdeckung.ordner = ordner_.string();
    o.portweiterleitung = weiterleiten;
    // The gateway from /proc/net/route would be read in the test's own
    // namespace (the file follows the process's first thread).
    o.weiterleitung.suche.gateway = asio::ip::make_address_v4("198.19." + std::to_string(1 + standort) + ".1");
    o.weiterleitung.suche.schnittstelle = welt_->standort(standort).adresse.to_string();
    return o;
  }

  std::unique_ptr<test::Welt> welt_;
  test::Prozess* router_ = nullptr;  // miniupnpd
  fs::path log_;
  fs::path ordner_;
};

class WeiterleitungAnAus : public Weiterleitung, public ::testing::WithParamInterface<bool> {};

// The own record's addresses from the record folder, once `passt` holds.
std::vector<udp::endpoint> eintrag(const fs::path& ordner, const Schluessel& id,
                                   const std::function<bool(const std::vector<udp::endpoint>&)>& passt) {
  std::vector<udp::endpoint> zuletzt;
  warten_bis([&] {
    auto e = adresseintrag_lesen(bytes(ordner / schluessel_hex(id)));
    if (!e) return false;
    zuletzt = e->adressen;
    return passt(zuletzt);
  });
  return zuletzt;
}

bool enthaelt(const std::vector<udp::endpoint>& a, const udp::endpoint& e) {
  return std::find(a.begin(), a.end(), e) != a.end();
}

// Runs `f` on the Lauf's thread, inside its namespace, and returns its result.
template <class F>
auto auf(test::Lauf& lauf, F f) {
  std::promise<decltype(f())> ergebnis;
  asio::post(lauf.ausfuehrer(), [&] { ergebnis.set_value(f()); });
  return ergebnis.get_future().get();
}

// The accepted connection (kept: its last handle would close it).
asio::awaitable<std::optional<Verbindung>> annehmen(Endpunkt e) {
  auto ein = co_await e.annehmen();
  if (!ein) co_return std::nullopt;
  auto v = co_await ein->annehmen();
  if (!v) co_return std::nullopt;
  co_return std::move(*v);
}

// In an optional: co_spawn wants a result it can make empty.
asio::awaitable<std::optional<Ergebnis<Verbindung>>> waehlen(Endpunkt e, Schluessel ziel, std::chrono::seconds frist) {
  co_return co_await laufzeit::mit_frist(frist, e.verbinden(ziel, {}, ALPN));
}

TEST_P(WeiterleitungAnAus, AbgebildeterPortGibtDenDirektenWegBeimErstenVersuch) {
  const bool an = GetParam();
  test::Lauf lauf0(welt_->standort(0).rechner), lauf1(welt_->standort(1).rechner);
  const std::vector<std::string> alpn{ALPN};
  auto e0 = auf(lauf0, [&] { return Endpunkt::binden(lauf0.ausfuehrer(), std::nullopt, alpn, optionen(0, an)); });
  ASSERT_TRUE(e0) << e0.fehler().beschreibung();
  auto e1 = auf(lauf1, [&] { return Endpunkt::binden(lauf1.ausfuehrer(), std::nullopt, alpn, optionen(1, false)); });
  ASSERT_TRUE(e1) << e1.fehler().beschreibung();
  const udp::endpoint abgebildet(AUSSEN, e0->port());
  const udp::endpoint lokal(welt_->standort(0).adresse, e0->port());

  // The record holds the computer's own address, and the mapped one once the router made it.
  auto adressen = eintrag(ordner_, e0->id(), [&](const auto& a) { return enthaelt(a, lokal) && (!an || enthaelt(a, abgebildet)); });
  ASSERT_TRUE(enthaelt(adressen, lokal));
  EXPECT_EQ(enthaelt(adressen, abgebildet), an);
  EXPECT_EQ(regeln().find("dnat") != std::string::npos, an) << regeln();

  auto annahme = asio::co_spawn(lauf0.ausfuehrer(), annehmen(*e0), asio::use_future);
  // The dialler has no hint: the record folder gives it both addresses; the
  // computer's own lies behind the NAT and leads nowhere from here. Without
  // the mapping nothing else would come in 4 s: a direct path takes milliseconds.
  auto v = asio::co_spawn(lauf1.ausfuehrer(), waehlen(*e1, e0->id(), an ? test::GEDULD : 4s), asio::use_future).get().value();
  if (an) {
    ASSERT_TRUE(v) << v.fehler().beschreibung();
    EXPECT_EQ(v->gegenstelle(), e0->id());
    auto angenommen = annahme.get();
    ASSERT_TRUE(angenommen);
    EXPECT_EQ(angenommen->gegenstelle(), e1->id());
    // The path is the mapped port.
    {
      // The dial's other attempts (the record's own addresses of computer 0) were given up.
      std::vector<udp::endpoint> offen;
      fennik::test::je_verbindung(*e1, [&](const intern::VerbKern& vk) {
        if (vk.z != intern::VZustand::Offen) return false;
        udp::endpoint ziel;
        std::memcpy(ziel.data(), &vk.fern, sizeof(sockaddr_in6));
        offen.push_back(ziel);
        return false;
      });
      ASSERT_EQ(offen.size(), 1u);
      EXPECT_EQ(offen[0].address().to_v6(), asio::ip::make_address_v6(asio::ip::v4_mapped, AUSSEN));
      EXPECT_EQ(offen[0].port(), e0->port());
    }
    v->schliessen(0, "");
  } else {
    EXPECT_FALSE(v);
  }

  // At close the mapping goes (the close waits for it).
  asio::co_spawn(lauf1.ausfuehrer(), e1->schliessen(), asio::use_future).get();
  asio::co_spawn(lauf0.ausfuehrer(), e0->schliessen(), asio::use_future).get();
  EXPECT_EQ(regeln().find("dnat"), std::string::npos) << regeln();
  if (!an) annahme.wait();
}

// The mapping lost at a renewal (the router's daemon ended) leaves the
// record; the computer's own address stays.
TEST_F(Weiterleitung, VerloreneAbbildungVerlaesstDenEintrag) {
  test::Lauf lauf0(welt_->standort(0).rechner);
  const std::vector<std::string> alpn{ALPN};
  auto o = optionen(0, true);
  o.weiterleitung.lebensdauer = 2s;  // renewed every second
  o.weiterleitung.verfahren = {portweiterleitung::Verfahren::Pcp};
  auto e0 = auf(lauf0, [&] { return Endpunkt::binden(lauf0.ausfuehrer(), std::nullopt, alpn, o); });
  ASSERT_TRUE(e0) << e0.fehler().beschreibung();
  const udp::endpoint abgebildet(AUSSEN, e0->port());
  const udp::endpoint lokal(welt_->standort(0).adresse, e0->port());
  EXPECT_TRUE(enthaelt(eintrag(ordner_, e0->id(), [&](const auto& a) { return enthaelt(a, abgebildet); }), abgebildet));

  router_->beenden();
  auto adressen = eintrag(ordner_, e0->id(), [&](const auto& a) { return !enthaelt(a, abgebildet); });
  EXPECT_FALSE(enthaelt(adressen, abgebildet));
  EXPECT_TRUE(enthaelt(adressen, lokal));
  asio::co_spawn(lauf0.ausfuehrer(), e0->schliessen(), asio::use_future).get();
}

INSTANTIATE_TEST_SUITE_P(Weg, WeiterleitungAnAus, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Abgebildet" : "Ausgeschaltet"; });

}  // namespace
}  // namespace fennik::plattform::quic

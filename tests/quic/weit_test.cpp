// Endpoints on two computers behind NAT routers, in a namespace world made
// here: records by key in a DHT of the public net, traffic through the
// coturn there when no direct path exists.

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

#include "plattform/dht/dht.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/quic/adresseintrag.h"
#include "plattform/quic/endpunkt.h"
#include "plattform/quic/kern.h"
#include "tests/geduld.h"
#include "tests/netzwelt/fern.h"
#include "tests/netzwelt/welt.h"
#include "hilfe.h"

namespace fennik::plattform::quic::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using fennik::test::fern_zu;
using fennik::test::GEDULD;
using fennik::test::relay_von;
using fennik::test::Welt;

const std::string ALPN = ALPN_A;

template <class T>
asio::awaitable<std::optional<T>> als_optional(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs `arbeit` on the computer's run time; its result comes later.
template <class T>
std::future<std::optional<T>> spaeter(fennik::test::Lauf& lauf, asio::awaitable<T> arbeit) {
  return asio::co_spawn(lauf.ausfuehrer(), als_optional(std::move(arbeit)), asio::use_future);
}

template <class T>
T auf(fennik::test::Lauf& lauf, asio::awaitable<T> arbeit) {
  return std::move(*spaeter(lauf, std::move(arbeit)).get());
}

void auf(fennik::test::Lauf& lauf, asio::awaitable<void> arbeit) {
  asio::co_spawn(lauf.ausfuehrer(), std::move(arbeit), asio::use_future).get();
}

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

asio::awaitable<Ergebnis<std::vector<std::uint8_t>>> alles_lesen(EmpfangsHaelfte& e) {
  std::vector<std::uint8_t> alles;
  std::vector<std::uint8_t> stueck(1 << 16);
  for (;;) {
    auto n = co_await e.etwas_lesen(stueck);
    if (!n) co_return n.fehler();
    if (*n == 0) co_return alles;
    alles.insert(alles.end(), stueck.begin(), stueck.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<Ergebnis<Verbindung>> eine_annehmen(Endpunkt e) {
  for (;;) {
    auto ein = co_await e.annehmen();
    if (!ein) co_return Fehler::io(IoArt::Abgebrochen, "zu");
    auto v = co_await ein->annehmen();
    if (v) co_return v;
  }
}

asio::awaitable<Ergebnis<>> senden(Verbindung v, std::vector<std::uint8_t> daten) {
  auto s = co_await v.strom_oeffnen();
  if (!s) co_return s.fehler();
  auto r = co_await s->senden.alles_schreiben(daten);
  if (!r) co_return r;
  co_return s->senden.beenden();
}

asio::awaitable<Ergebnis<std::vector<std::uint8_t>>> empfangen(Verbindung v) {
  auto s = co_await v.strom_annehmen();
  if (!s) co_return s.fehler();
  co_return co_await alles_lesen(s->empfangen);
}

asio::awaitable<void> zu(Endpunkt e) { co_await e.schliessen(); }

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

struct Weit : ::testing::Test {
  fennik::test::Fernwelt fern;
  Welt* welt = nullptr;

  void bauen(const std::vector<std::string>& turn_zusatz = {}) {
    std::string grund;
    fern = fennik::test::Fernwelt::bauen(grund, turn_zusatz);
    if (!fern.welt) GTEST_SKIP() << grund;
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
};

TEST_F(Weit, PerSchluesselAusDemDhtDurchDasRelaisHinterDemZufallsNat) {
  bauen();
  if (!welt) return;
  auto hinten = rechner(0, {}, {turn_zugang()});  // behind the random-port NAT
  auto dort = rechner(1, {ALPN}, {turn_zugang()});
  ASSERT_TRUE(hinten && dort);
  ASSERT_TRUE(relay_von(*hinten->e) && relay_von(*dort->e));
  ASSERT_TRUE(im_dht(*dort));

  auto angenommen = spaeter(*dort->lauf, eine_annehmen(*dort->e));
  // By key alone: no hints, no record folder, no multicast across the NATs.
  auto v = auf(*hinten->lauf, hinten->e->verbinden(dort->e->id(), {}, ALPN));
  ASSERT_TRUE(v) << v.fehler().text();
  auto gegen = *angenommen.get();
  ASSERT_TRUE(gegen) << gegen.fehler().text();
  EXPECT_EQ(v->gegenstelle(), dort->e->id());
  // Both ends see the other's relayed address: the path runs through the relay.
  EXPECT_EQ(fern_zu(*hinten->e, dort->e->id()), relay_von(*dort->e));
  EXPECT_EQ(fern_zu(*dort->e, hinten->e->id()), relay_von(*hinten->e));

  const auto daten = muster((64u << 20) + 4321, 7);
  auto rein = spaeter(*dort->lauf, empfangen(*gegen));
  auto raus = auf(*hinten->lauf, senden(*v, daten));
  ASSERT_TRUE(raus) << raus.fehler().text();
  auto angekommen = *rein.get();
  ASSERT_TRUE(angekommen) << angekommen.fehler().text();
  EXPECT_TRUE(*angekommen == daten) << angekommen->size();
}

TEST_F(Weit, GefaelschterDhtEintragWirdIgnoriert) {
  bauen();
  if (!welt) return;
  auto hinten = rechner(0, {}, {turn_zugang()});
  auto fremd = rechner(1, {ALPN}, {turn_zugang()});
  ASSERT_TRUE(hinten && fremd);
  ASSERT_TRUE(im_dht(*fremd));

  // Under key K, validly put there: the record of another key, signed by it.
  auto k = Identitaet::neu();
  auto kern = intern::Einblick::kern(*fremd->e);
  const auto fremder_eintrag =
      adresseintrag_kodieren(adresseintrag_signieren(kern->ich, {*relay_von(*fremd->e)}, jetzt_ms()));
  {
    const auto& unter = k;
    const auto& wert = fremder_eintrag;
    fremd->dht->veroeffentlichen(unter.saat(), [w = wert] { return w; });
    ASSERT_TRUE(abwarten([&] {
      auto s = fremd->dht->stand(unter.oeffentlich());
      return s && s->erfolge > 0;
    }));
    // The DHT hands it out under that key ...
    std::promise<std::optional<dht::Fund>> gefunden;
    hinten->dht->suchen(unter.oeffentlich(), [&](std::optional<dht::Fund> f) { gefunden.set_value(std::move(f)); });
    auto f = gefunden.get_future().get();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->wert, wert);
    // ... but the endpoint takes no address from it.
    auto v = auf(*hinten->lauf, hinten->e->verbinden(unter.oeffentlich(), {}, ALPN));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.fehler().ioart(), IoArt::NichtGefunden) << v.fehler().text();
  }
}

TEST_F(Weit, ZuteilungUndErlaubnisWerdenInLangerRuheErneuert) {
  // Lifetimes of a few seconds on the server; the idle connection outlasts several.
  bauen({"max-allocate-lifetime=3", "permission-lifetime=3"});
  if (!welt) return;
  auto kurz = turn_zugang();
  kurz.erlaubnis_auffrischen = 1500ms;
  auto hinten = rechner(0, {}, {kurz});
  auto dort = rechner(1, {ALPN}, {kurz});
  ASSERT_TRUE(hinten && dort);
  ASSERT_TRUE(im_dht(*dort));
  const auto relay_hinten = relay_von(*hinten->e), relay_dort = relay_von(*dort->e);

  auto angenommen = spaeter(*dort->lauf, eine_annehmen(*dort->e));
  auto v = auf(*hinten->lauf, hinten->e->verbinden(dort->e->id(), {}, ALPN));
  ASSERT_TRUE(v) << v.fehler().text();
  auto gegen = *angenommen.get();
  ASSERT_TRUE(gegen);

  // Idle for four lifetimes: unrenewed, allocation and permission would be gone.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(relay_von(*hinten->e), relay_hinten);
  EXPECT_EQ(relay_von(*dort->e), relay_dort);
  struct Richtung {
    Rechner* von;
    Rechner* an;
    Verbindung raus, rein;
  };
  std::uint8_t saat = 1;
  for (const auto& r : {Richtung{hinten.get(), dort.get(), *v, *gegen}, Richtung{dort.get(), hinten.get(), *gegen, *v}}) {
    const auto daten = muster(300000, saat++);
    auto rein = spaeter(*r.an->lauf, empfangen(r.rein));
    auto raus = auf(*r.von->lauf, senden(r.raus, daten));
    ASSERT_TRUE(raus) << raus.fehler().text();
    auto angekommen = *rein.get();
    ASSERT_TRUE(angekommen) << angekommen.fehler().text();
    EXPECT_TRUE(*angekommen == daten);
  }
  EXPECT_FALSE(v->schliessgrund());
}

TEST_F(Weit, OhneRelaisUndOhneDirektenWegDerFehlerVonHeute) {
  bauen();
  if (!welt) return;
  auto hinten = rechner(0, {}, {turn_zugang()});
  auto dort = rechner(1, {ALPN}, {turn_zugang()});
  ASSERT_TRUE(hinten && dort);
  ASSERT_TRUE(im_dht(*dort));
  welt->turn_beenden();
  // As a partner greeting dials: by key alone, for at most 20 seconds. The
  // record still names the relayed address, but nothing carries any more.
  auto v = auf(*hinten->lauf, laufzeit::mit_frist(20s, hinten->e->verbinden(dort->e->id(), {}, ALPN)));
  ASSERT_FALSE(v);
  // The dial's own: no handshake finished on any address (or the limit ran out).
  EXPECT_TRUE(v.fehler().hat_ioart(IoArt::VerbindungVerloren) || v.fehler().hat_ioart(IoArt::Zeitablauf))
      << v.fehler().beschreibung();
}

}  // namespace
}  // namespace fennik::plattform::quic::test

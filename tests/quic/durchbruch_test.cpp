// A connection that starts on the relay moves to a direct path once both
// sides punched through their NATs, stays on the relay where no direct path
// exists, and goes back to the relay when the direct path is cut.

#include "weit.h"

namespace fennik::plattform::quic::test {
namespace {

// The world's names and helpers (Nat, Welt, Rechner, the fixture).
using namespace weit;
using intern::VerbKern;

struct Stand {
  bool relais;  // started on a relayed address
  VerbKern::Weg weg;
  bool aufgegeben;
};

// The state of the direct path of the open connection of `e` to `peer`.
std::optional<Stand> stand_zu(const Endpunkt& e, const Schluessel& peer) {
  std::optional<Stand> stand;
  fennik::test::je_verbindung(e, [&](const VerbKern& v) {
    if (v.z != intern::VZustand::Offen || v.gegenstelle != peer) return false;
    stand = Stand{v.db.relais, v.db.weg, v.db.aufgegeben};
    return true;
  });
  return stand;
}

udp::endpoint hinter_dem_router(const Welt& welt, std::size_t i, const Endpunkt& e) {
  return {welt.standort(i).oeffentlich, e.port()};
}

// The routers no longer reach each other; both still reach the relay.
void direkten_weg_kappen(const Welt& welt) {
  for (std::size_t i = 0; i < 2; ++i)
    fennik::test::ausfuehren("", {"ip", "-n", welt.standort(i).router, "route", "add", "blackhole",
                                  welt.standort(1 - i).oeffentlich.to_string() + "/32"});
}

struct Durchbruch : Weit {
  void verbinden(std::vector<Nat> nats) {
    bauen({}, std::move(nats));
    if (!welt) return;
    per_schluessel_verbinden(turn_zugang());
    if (HasFatalFailure()) return;
    auto s = stand_zu(*hinten->e, dort->e->id());
    ASSERT_TRUE(s);
    // No direct path exists before the punches: the dial took the relay.
    EXPECT_TRUE(s->relais);
  }

  bool warten_auf(bool (*ziel)(const Stand&)) {
    return abwarten([&] {
      auto s = stand_zu(*hinten->e, dort->e->id());
      return s && ziel(*s);
    });
  }
};

TEST_F(Durchbruch, HinterZweiPortgleichenNatsGehtEsDirektWeiter) {
  verbinden({Nat::Portgleich, Nat::Portgleich});
  if (!welt || HasFatalFailure()) return;
  ASSERT_TRUE(warten_auf([](const Stand& s) { return s.weg == VerbKern::Weg::Direkt; }));
  EXPECT_EQ(fern_zu(*hinten->e, dort->e->id()), hinter_dem_router(*welt, 1, *dort->e));

  // The relay is gone: what moves now moves on the direct path.
  welt->turn_beenden();
  uebertragen(*hinten, *dort, raus, rein, (16u << 20) + 1234, 3);
  uebertragen(*dort, *hinten, rein, raus, 1u << 20, 4);
  EXPECT_EQ(fern_zu(*dort->e, hinten->e->id()), hinter_dem_router(*welt, 0, *hinten->e));
  auto s = stand_zu(*hinten->e, dort->e->id());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->weg, VerbKern::Weg::Direkt);
  EXPECT_FALSE(raus.schliessgrund());
}

TEST_F(Durchbruch, HinterDemZufallsNatBleibtEsBeimRelais) {
  verbinden({Nat::Zufall, Nat::Portgleich});
  if (!welt || HasFatalFailure()) return;
  // Every address of the peer was tried and none answered.
  ASSERT_TRUE(warten_auf([](const Stand& s) { return s.aufgegeben; }));
  EXPECT_EQ(stand_zu(*hinten->e, dort->e->id())->weg, VerbKern::Weg::Relais);
  EXPECT_EQ(fern_zu(*hinten->e, dort->e->id()), relay_von(*dort->e));
  uebertragen(*hinten, *dort, raus, rein, (8u << 20) + 99, 5);
  uebertragen(*dort, *hinten, rein, raus, 1u << 20, 6);
  EXPECT_EQ(fern_zu(*dort->e, hinten->e->id()), relay_von(*hinten->e));
}

std::string grund_text(const std::optional<SchliessGrund>& g) {
  if (!g) return "offen";
  return std::to_string(static_cast<int>(g->art)) + " " + std::to_string(g->code) + " " + g->text;
}

// Who sends while the direct path goes away: the dialler notices its data
// is no longer acknowledged, or that its probes are not.
class Gekappt : public Durchbruch, public ::testing::WithParamInterface<bool> {};

TEST_P(Gekappt, MittenInDerUebertragungZurueckAufsRelais) {
  const bool dialler_sendet = GetParam();
  verbinden({Nat::Portgleich, Nat::Portgleich});
  if (!welt || HasFatalFailure()) return;
  ASSERT_TRUE(warten_auf([](const Stand& s) { return s.weg == VerbKern::Weg::Direkt; }));

  Rechner& von = dialler_sendet ? *hinten : *dort;
  Rechner& an = dialler_sendet ? *dort : *hinten;
  Verbindung v_raus = dialler_sendet ? raus : rein;
  Verbindung v_rein = dialler_sendet ? rein : raus;
  const auto erste = muster(4u << 20, 7), zweite = muster((12u << 20) + 777, 8);
  auto s = auf(*von.lauf, v_raus.strom_oeffnen());
  ASSERT_TRUE(s) << s.fehler().text();
  ASSERT_TRUE(auf(*von.lauf, s->senden.alles_schreiben(erste)));
  auto t = auf(*an.lauf, v_rein.strom_annehmen());
  ASSERT_TRUE(t) << t.fehler().text();
  std::vector<std::uint8_t> gelesen(erste.size());
  ASSERT_TRUE(auf(*an.lauf, t->empfangen.genau_lesen(gelesen)));
  EXPECT_TRUE(gelesen == erste);

  // Halfway: the direct path goes, the rest must come through the relay.
  direkten_weg_kappen(*welt);
  auto rest = spaeter(*an.lauf, alles_lesen(t->empfangen));
  ASSERT_TRUE(auf(*von.lauf, s->senden.alles_schreiben(zweite)))
      << "Schreiber: " << grund_text(v_raus.schliessgrund()) << ", Leser: " << grund_text(v_rein.schliessgrund());
  ASSERT_TRUE(s->senden.beenden());
  auto angekommen = *rest.get();
  ASSERT_TRUE(angekommen) << angekommen.fehler().text();
  EXPECT_TRUE(*angekommen == zweite) << angekommen->size();

  auto stand = stand_zu(*hinten->e, dort->e->id());
  ASSERT_TRUE(stand);
  EXPECT_EQ(stand->weg, VerbKern::Weg::Zurueck);
  EXPECT_EQ(fern_zu(*hinten->e, dort->e->id()), relay_von(*dort->e));
  EXPECT_FALSE(raus.schliessgrund());
}

INSTANTIATE_TEST_SUITE_P(Wer, Gekappt, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WaehlerSendet" : "AnnehmerSendet"; });

asio::awaitable<Ergebnis<>> schreiben_bis(SendeHaelfte& s, const std::atomic<bool>& halt) {
  const auto block = muster(1u << 20, 9);
  while (!halt) {
    auto r = co_await s.alles_schreiben(block);
    if (!r) co_return r;
  }
  co_return s.beenden();
}

asio::awaitable<Ergebnis<>> zaehlend_lesen(EmpfangsHaelfte& e, std::atomic<std::uint64_t>& gelesen) {
  std::vector<std::uint8_t> stueck(1 << 16);
  for (;;) {
    auto n = co_await e.etwas_lesen(stueck);
    if (!n) co_return n.fehler();
    if (*n == 0) co_return Ergebnis<>{};
    gelesen += *n;
  }
}

// A dialler that only receives sends nothing but window updates: their
// acknowledgements tell it the direct path carries, for as long as it takes.
TEST_F(Durchbruch, EinWaehlerDerNurEmpfaengtBleibtDirekt) {
  verbinden({Nat::Portgleich, Nat::Portgleich});
  if (!welt || HasFatalFailure()) return;
  ASSERT_TRUE(warten_auf([](const Stand& s) { return s.weg == VerbKern::Weg::Direkt; }));

  auto s = auf(*dort->lauf, rein.strom_oeffnen());
  ASSERT_TRUE(s) << s.fehler().text();
  std::atomic<bool> halt{false};
  auto geschrieben = spaeter(*dort->lauf, schreiben_bis(s->senden, halt));
  auto t = auf(*hinten->lauf, raus.strom_annehmen());
  ASSERT_TRUE(t) << t.fehler().text();
  std::atomic<std::uint64_t> gelesen{0};
  auto gelesen_fertig = spaeter(*hinten->lauf, zaehlend_lesen(t->empfangen, gelesen));

  // Several times the time after which a silent path is given up, with the
  // transfer under way all along.
  const auto schluss = std::chrono::steady_clock::now() + 8s;
  std::uint64_t vorher = 0;
  while (std::chrono::steady_clock::now() < schluss) {
    auto st = stand_zu(*hinten->e, dort->e->id());
    ASSERT_TRUE(st);
    ASSERT_EQ(st->weg, VerbKern::Weg::Direkt) << gelesen.load() << " bytes read";
    std::this_thread::sleep_for(20ms);
    if (vorher == 0) vorher = gelesen.load();
  }
  EXPECT_GT(gelesen.load(), vorher);
  halt = true;
  auto g = *geschrieben.get();
  EXPECT_TRUE(g) << g.fehler().text();
  auto l = *gelesen_fertig.get();
  EXPECT_TRUE(l) << l.fehler().text();
  EXPECT_EQ(fern_zu(*hinten->e, dort->e->id()), hinter_dem_router(*welt, 1, *dort->e));
  EXPECT_FALSE(raus.schliessgrund());
}

}  // namespace
}  // namespace fennik::plattform::quic::test

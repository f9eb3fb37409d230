// Two partners on computers behind the two NATs of a namespace world made
// here greet each other by key alone: the record comes from a DHT in the
// public net, the traffic through its TURN relay.

#include "dienst/ansprechen.h"
#include "hilfe.h"
#include "plattform/dht/dht.h"
#include "tests/netzwelt/welt.h"

namespace fennik::dienst::test {
namespace {

using fennik::test::Nat;
using fennik::test::Welt;
namespace dht = plattform::dht;

TEST(GrussUeberNats, PartnerGruessenSichPerSchluesselDurchDasRelais) {
  std::string grund;
  auto welt = Welt::bauen({Nat::Zufall, Nat::Portgleich}, grund);
  if (!welt) GTEST_SKIP() << grund;
  welt->turn_starten();
  welt->zweite_server_adresse_anlegen();
  dht::Einstellungen oeffentlich;
  oeffentlich.lauschen = Welt::zweite_server_adresse().to_string() + ":0";
  auto knoten = fennik::test::im(welt->netz(), [&] { return dht::Dht::starten(oeffentlich); });
  ASSERT_TRUE(knoten) << knoten.fehler().beschreibung();

  // Each computer's run time has its threads in the computer's namespace, so
  // the service's endpoint binds there.
  std::vector<std::unique_ptr<plattform::laufzeit::Laufzeit>> laufzeiten;
  std::vector<std::shared_ptr<dht::Dht>> knoten_hier;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& st = welt->standort(i);
    laufzeiten.push_back(std::make_unique<plattform::laufzeit::Laufzeit>(4, 2));
    fennik::test::im(st.rechner, [&] { laufzeiten.back()->starten(); });
    dht::Einstellungen d;
    d.knoten = {Welt::zweite_server_adresse().to_string() + ":" + std::to_string((*knoten)->port())};
    d.lauschen = st.adresse.to_string() + ":0";
    d.neuversuch = std::chrono::seconds(1);
    auto k = fennik::test::im(st.rechner, [&] { return dht::Dht::starten(d); });
    ASSERT_TRUE(k) << k.fehler().beschreibung();
    knoten_hier.push_back(*k);
  }
  Rechner a{*laufzeiten[0], "Anna"};  // behind the random-port NAT
  Rechner b{*laufzeiten[1], "Bert"};
  std::size_t i = 0;
  for (auto* r : {&a, &b}) {
    r->bindung.entdeckung.nur_loopback = false;
    r->bindung.entdeckung.ordner = std::string();
    r->bindung.entdeckung.dht = knoten_hier[i++];
    plattform::turn::KlientEinstellungen t;
    t.server = {Welt::server_adresse(), 3478};
    t.zugang = {fennik::test::Coturn::BENUTZER, fennik::test::Coturn::PASSWORT};
    r->bindung.turn = {t};
  }
  const auto a_id = a.schluessel_setzen(), b_id = b.schluessel_setzen();
  a.einstellungen_aendern([&](Speicher& s) { s.partner.push_back(Partner{b_id, "B alt", std::nullopt}); });
  b.einstellungen_aendern([&](Speicher& s) { s.partner.push_back(Partner{a_id, "A alt", std::nullopt}); });
  a.starten();
  b.starten();
  ASSERT_TRUE(warten_bis([&] {
    auto sa = knoten_hier[0]->stand(a.dienst->endpunkt.id());
    auto sb = knoten_hier[1]->stand(b.dienst->endpunkt.id());
    return sa && sa->erfolge > 0 && sb && sb->erfolge > 0;
  }));

  auto r = laufzeiten[0]->blockierend_ausfuehren(partner_ansprechen(a.dienst, b_id, proto::Anliegen::Gruss{}));
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_FALSE(*r);
  ASSERT_TRUE(warten_bis([&] { return online_pruefen(*a.dienst, b_id) && online_pruefen(*b.dienst, a_id); }));
  ASSERT_TRUE(warten_bis([&] { return partnername_lesen(*b.dienst, a_id) == "Anna"; }));
  a.stoppen();
  b.stoppen();
}

}  // namespace
}  // namespace fennik::dienst::test

// Two partners on computers behind the two NATs of a namespace world made
// here greet each other by key alone: the record comes from a DHT in the
// public net, the traffic through its TURN relay.

#include "tests/auslassen.h"
#include "dienst/ansprechen.h"
#include "hilfe.h"
#include "tests/netzwelt/fern.h"

namespace fennik::dienst::test {
namespace {

using fennik::test::Fernwelt;

TEST(GrussUeberNats, PartnerGruessenSichPerSchluesselDurchDasRelais) {
  std::string grund;
  auto fern = Fernwelt::bauen(grund);
  if (!fern.welt) FENNIK_AUSLASSEN() << grund;

  // Each computer's run time has its threads in the computer's namespace, so
  // the service's endpoint binds there.
  std::vector<std::unique_ptr<plattform::laufzeit::Laufzeit>> laufzeiten;
  std::vector<std::shared_ptr<plattform::dht::Dht>> knoten_hier;
  for (std::size_t i = 0; i < 2; ++i) {
    laufzeiten.push_back(std::make_unique<plattform::laufzeit::Laufzeit>(4, 2));
    fennik::test::im(fern.welt->standort(i).rechner, [&] { laufzeiten.back()->starten(); });
    auto k = fern.knoten_starten(i);
    ASSERT_TRUE(k) << k.fehler().beschreibung();
    knoten_hier.push_back(*k);
  }
  Rechner a{*laufzeiten[0], "Anna"};  // behind the random-port NAT
  Rechner b{*laufzeiten[1], "Bert"};
  a.bindung = Fernwelt::bindung(knoten_hier[0], {Fernwelt::turn_zugang()});
  b.bindung = Fernwelt::bindung(knoten_hier[1], {Fernwelt::turn_zugang()});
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

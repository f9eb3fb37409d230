// The quick send between computers behind two NATs of a namespace world
// made here: the receiver finds the offer by the code alone, through the DHT
// of the public net, and the file goes through the TURN relay there.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/auslassen.h"
#include "code/codeschluessel.h"
#include "code/verbindungscode.h"
#include "hilfe.h"
#include "code/endegrund.h"
#include "tests/netzwelt/fern.h"

namespace fennik::app::test {
namespace {

using fennik::test::Fernwelt;
using fennik::test::fern_zu;
using fennik::test::relay_von;

// One computer of the world: a run time whose threads live in its namespace
// (so every socket made on it does too), its DHT node, a service, the
// application state with the quick send bound for the world.
struct Ferner {
  Ferner(const Fernwelt& fern, std::size_t i, const std::string& name) {
    fennik::test::im(fern.welt->standort(i).rechner, [&] { laufzeit.starten(); });
    auto k = fern.knoten_starten(i);
    if (!k) throw std::runtime_error("DHT-Knoten: " + k.fehler().beschreibung());
    dht = *k;
    rechner.emplace(laufzeit, name);
    // The service is only there for the state; nobody dials it.
    rechner->bindung.entdeckung.ordner = std::string();
    rechner->bindung.entdeckung.ohne_dht = true;
    rechner->starten();
    zustand.emplace(rechner->dienst);
    zustand->bindung = Fernwelt::bindung(dht, {Fernwelt::turn_zugang()});
  }
  ~Ferner() {
    (void)senden_beenden(*zustand);
    (void)empfangen_abbrechen(*zustand);
    if (!melder->senden().empty()) (void)melder->sende_ende(std::chrono::seconds(15));
    if (!melder->empfangen().empty()) (void)melder->empfang_ende(std::chrono::seconds(15));
    // The tasks close their endpoints at their end; closed here too, so that
    // none is still open when the run time goes.
    for (auto& e : endpunkte) laufzeit.blockierend_ausfuehren(e.schliessen());
    zustand.reset();
    rechner.reset();
  }

  std::shared_ptr<schnell::SendeSitzung> sendung() {
    std::lock_guard s(zustand->sendung_sperre);
    return zustand->sendung;
  }
  std::shared_ptr<schnell::EmpfangsSitzung> empfang() {
    std::lock_guard s(zustand->empfang_sperre);
    return zustand->empfang;
  }

  plattform::laufzeit::Laufzeit laufzeit{4, 2};
  std::shared_ptr<plattform::dht::Dht> dht;
  std::optional<Rechner> rechner;
  std::optional<Zustand> zustand;
  std::shared_ptr<Aufnahme> melder = std::make_shared<Aufnahme>();
  std::vector<netz::Endpunkt> endpunkte;
};

TEST(SchnellUeberNats, PerCodeAusDemDhtDurchDasRelais) {
  std::string grund;
  auto fern = Fernwelt::bauen(grund);
  if (!fern.welt) FENNIK_AUSLASSEN() << grund;
  Ferner sender(fern, 0, "Sender");  // behind the random-port NAT
  Ferner empfaenger(fern, 1, "Empfänger");
  TempOrdner quelle, ziel;
  const auto inhalt = muster((64u << 20) + 4321, 16);
  schreiben(quelle.pfad() / "gross.bin", inhalt);

  auto s = sender.laufzeit.blockierend_ausfuehren(
      senden_starten(*sender.zustand, sender.melder, pfade_json({quelle.pfad() / "gross.bin"})));
  ASSERT_TRUE(s.ok) << s.text;
  auto sendung = sender.sendung();
  ASSERT_TRUE(sendung);
  sender.endpunkte.push_back(sendung->endpunkt);
  const auto code = code::code_lesen(json_text(s.text, "code"));
  ASSERT_TRUE(code);
  const auto angebot_id = code::code_id_ableiten(code->kennung);
  ASSERT_EQ(sendung->endpunkt.id(), angebot_id);
  // By the time someone has typed the code, the offer's record is in the DHT.
  const auto relay_sender = relay_von(sendung->endpunkt);
  ASSERT_TRUE(relay_sender);
  ASSERT_TRUE(fennik::test::warten_bis([&] {
    auto st = sender.dht->stand(angebot_id);
    return st && st->erfolge > 0;
  }));

  // The code alone: no record folder, no multicast across the NATs.
  auto v = empfaenger.laufzeit.blockierend_ausfuehren(
      empfangen_verbinden(*empfaenger.zustand, code_json(json_text(s.text, "code"))));
  ASSERT_TRUE(v.ok) << v.text;
  EXPECT_NE(v.text.find("\"name\":\"Sender\"}"), std::string::npos) << v.text;
  auto empfang = empfaenger.empfang();
  ASSERT_TRUE(empfang);
  empfaenger.endpunkte.push_back(empfang->endpunkt);
  // Both ends send to the other's relayed address: the path runs through the relay.
  const auto relay_empfaenger = relay_von(empfang->endpunkt);
  ASSERT_TRUE(relay_empfaenger);
  EXPECT_EQ(fern_zu(empfang->endpunkt, angebot_id), relay_sender);
  EXPECT_EQ(fern_zu(sendung->endpunkt, empfang->endpunkt.id()), relay_empfaenger);

  ASSERT_EQ(empfaenger.laufzeit.blockierend_ausfuehren(
                empfangen_annehmen(*empfaenger.zustand, empfaenger.melder, ordner_json(ziel.pfad()))),
            Antwort::nichts());
  auto ende = empfaenger.melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>())
      << (endegrund(ende) ? code::endegrund_benennen(*endegrund(ende)) : "");
  EXPECT_EQ(ende->als<EmpfangsEreignis::Fertig>()->f.fertig, inhalt.size());
  const auto angekommen = lesen(ziel.pfad() / "gross.bin");
  EXPECT_EQ(angekommen.size(), inhalt.size());
  EXPECT_TRUE(angekommen == inhalt);

  auto gesendet = sender.melder->sende_ende();
  ASSERT_TRUE(gesendet && std::holds_alternative<SendeEreignis::Fertig>(gesendet->wert))
      << (endegrund(gesendet) ? code::endegrund_benennen(*endegrund(gesendet)) : "");
}

}  // namespace
}  // namespace fennik::app::test

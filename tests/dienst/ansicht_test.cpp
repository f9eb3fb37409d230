// The view of a service with partners, folders in several states and
// invitations, against the JSON fixture ansicht.json.

#include "dienst/ansicht.h"
#include "ordner_hilfe.h"

namespace fennik::dienst::test {
namespace {

namespace fs = std::filesystem;

// P1 and P2 are entered as partners in SetUp. P3 is not, yet it is a member of the first folder
// and the sender of an invitation, so the view also meets an id that the partner list does not
// name.
const std::string P1 = fremde_id('1'), P2 = fremde_id('2'), P3 = fremde_id('3');
constexpr std::int64_t JETZT = 1700000000000;

class AnsichtTest : public OrdnerTest {
 protected:
  void SetUp() override {
    OrdnerTest::SetUp();
    fs::create_directories(platz.pfad() / "fotos");
    // The clock is set to a fixed time before the start, so the times in the view can be compared
    // with a stored text.
    a.uhr.zeit->store(JETZT);
    a.einstellungen_aendern([&](Speicher& s) {
      s.partner = {Partner{P1, "Eins", JETZT - 10000}, Partner{P2, "Zwei", std::nullopt}};
      s.ordner = {OrdnerEinst{ordner_id('a'), "Fotos", platz.pfad() / "fotos", {P1, P3}, false, {P1}},
                  OrdnerEinst{ordner_id('b'), "Musik", platz.pfad() / "musik", {P2}, true, {}}};
      s.einladungen = {Einladung{ordner_id('c'), "Urlaub", P2}, Einladung{ordner_id('d'), "Fremd", P3}};
    });
    a.starten();
    kontakt_vermerken(*a.dienst, P1, std::nullopt);
    // Between a change of the settings and its worker: no status to show.
    std::lock_guard sperre(a.dienst->arbeiter_sperre);
    // The folder itself stays in the settings, so the view still lists two folders, the second one
    // without a worker.
    a.dienst->arbeiter.erase(ordner_id('b'));
  }

  std::shared_ptr<OrdnerArbeiter> fotos() { return arbeiter_finden(*a.dienst, ordner_id('a')); }
};

TEST_F(AnsichtTest, JsonWieDieVorlage) {
  auto arbeiter = fotos();
  ASSERT_TRUE(arbeiter);
  {
    // The block gives the lock back before the view is built from the same state.
    std::lock_guard sperre(arbeiter->stand_sperre);
    auto& s = arbeiter->stand;
    s.fehlt = true;
    s.laeuft = AbgleichStand{"Eins", 2, 300, 100};
    s.partner[P1] = PartnerAbgleich{JETZT - 1000000, proto::Grund::Beschaeftigt, true};
    s.partner[P2] = PartnerAbgleich{1, std::nullopt};  // no member: not shown
    s.gesperrt = {"gesperrt.doc"};
    s.konflikte = {"x (Konflikt \xE2\x80\x93 B, 2024-05-01).txt"};
    s.dateien = 7;
    s.groesse = 1234;
    s.verlauf = {Aktivitaet{JETZT - 1000, "Eins", AktivitaetArt::Geaendert, "a.txt"},
                 Aktivitaet{JETZT - 2000, "Eins", AktivitaetArt::Konflikt, "b\"c.txt"},
                 Aktivitaet{JETZT - 3000, "Eins", AktivitaetArt::Blockiert, "x/y"}};
    s.blockiert = {Blockiert{"x/y", "ordner_statt_datei", P1}};
    s.ausgelassen = 7;
    s.ausgelassen_beispiele = {"aux.c", "a:b"};
  }
  auto json = ansicht_json(ansicht_bauen(*a.dienst));
  // The temporary root differs from run to run, so wherever it occurs in the JSON it becomes /T,
  // as the fixture has it.
  const auto wurzel = platz.pfad().string();
  for (auto p = json.find(wurzel); p != std::string::npos; p = json.find(wurzel)) json.replace(p, wurzel.size(), "/T");

  // The fixture may end in line breaks that the JSON does not have, so they are cut off before
  // comparing.
  auto vorlage = datei_text(fs::path(FENNIK_DIENST_TESTORDNER) / "ansicht.json");
  while (!vorlage.empty() && vorlage.back() == '\n') vorlage.pop_back();
  EXPECT_EQ(json, vorlage);
}

TEST_F(AnsichtTest, PauseUndVerlauf) {
  auto arbeiter = fotos();
  ASSERT_TRUE(arbeiter);
  {
    std::lock_guard sperre(arbeiter->stand_sperre);
    // Sixty entries, newest first, from JETZT down to JETZT - 59. The view takes the first 30, so
    // its last one has the time JETZT - 29.
    for (int i = 0; i < 60; ++i) arbeiter->stand.verlauf.push_back({JETZT - i, "Eins", AktivitaetArt::Neu, "p"});
  }
  auto v = ansicht_bauen(*a.dienst);
  ASSERT_EQ(v.ordner.size(), 2u);
  EXPECT_FALSE(v.ordner[0].pausiert);
  EXPECT_TRUE(v.ordner[1].pausiert);
  ASSERT_EQ(v.ordner[0].verlauf.size(), 30u);
  EXPECT_EQ(v.ordner[0].verlauf.front().zeit, JETZT);
  EXPECT_EQ(v.ordner[0].verlauf.back().zeit, JETZT - 29);

  // The first folder's own pause flag is false, so the pause it shows from here on comes from the
  // service-wide switch.
  pausiert_setzen(*a.dienst, true);
  v = ansicht_bauen(*a.dienst);
  EXPECT_TRUE(v.alle_pausiert);
  for (const auto& o : v.ordner) EXPECT_TRUE(o.pausiert) << o.name;

  // Online ends 150000 ms after the last exchange, in the list and in the folder.
  a.uhr.vor(ONLINE_MS - 1);
  v = ansicht_bauen(*a.dienst);
  EXPECT_TRUE(v.partner[0].online);
  EXPECT_TRUE(v.ordner[0].partner[0].online);
  // The contact was noted at JETZT. At ONLINE_MS - 1 after it the partner is still online; this
  // last millisecond makes the distance exactly ONLINE_MS, which already counts as offline.
  a.uhr.vor(1);
  v = ansicht_bauen(*a.dienst);
  EXPECT_FALSE(v.partner[0].online);
  EXPECT_FALSE(v.ordner[0].partner[0].online);
}

}  // namespace
}  // namespace fennik::dienst::test

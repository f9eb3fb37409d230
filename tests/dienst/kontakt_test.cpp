#include "dienst/ansicht.h"
#include "hilfe.h"

namespace fennik::dienst::test {
namespace {

const std::string P(64, 'b');

class Kontakt : public ::testing::Test {
 protected:
  void SetUp() override {
    laufzeit.starten();
    rechner.einstellungen_aendern([](Speicher& s) { s.partner.push_back(Partner{P, "Alt", std::nullopt}); });
    rechner.starten();
  }
  Dienst& d() { return *rechner.dienst; }
  std::optional<std::int64_t> zuletzt_in_datei() { return rechner.gespeichert().partner.at(0).zuletzt; }

  plattform::laufzeit::Laufzeit laufzeit{3, 2};
  Rechner rechner{laufzeit};
};

TEST_F(Kontakt, OnlineGrenzeIstUeberallDieselbe) {
  // Online while the last exchange is less than 150000 ms old; at exactly
  // 150000 ms the partner is offline, and the next exchange brings it online.
  struct Schritt {
    std::int64_t vor_ms;
    bool online_davor;
    bool meldet;
  };
  const Schritt schritte[] = {
      {0, false, true},        // first exchange since the start
      {149999, true, false},   //
      {150000, false, true},   // offline at the boundary, so coming online
      {1, true, false},
      {150001, false, true},
  };
  for (const auto& s : schritte) {
    SCOPED_TRACE(s.vor_ms);
    rechner.uhr.vor(s.vor_ms);
    EXPECT_EQ(online_pruefen(d(), P), s.online_davor);
    const int vorher = rechner.melder->aenderungen;
    kontakt_vermerken(d(), P, std::nullopt);
    EXPECT_EQ(rechner.melder->aenderungen - vorher, s.meldet ? 1 : 0);
    EXPECT_TRUE(online_pruefen(d(), P));
  }
}

TEST_F(Kontakt, GescheiterterKontaktIstOfflineBisZumNaechsten) {
  // What happens, then whether the partner is online (also in the view) and
  // whether the view was told of a change.
  // A failure is of an attempt begun `begonnen_ms` before now.
  enum class Was { Kontakt, Fehlschlag };
  struct Schritt {
    Was was;
    std::int64_t vor_ms;
    std::int64_t begonnen_ms;
    bool online;
    bool meldet;
  };
  const Schritt schritte[] = {
      {Was::Kontakt, 10, 0, true, true},
      {Was::Fehlschlag, 1000, 500, false, true},  // well within ONLINE_MS, yet offline
      {Was::Fehlschlag, 1000, 500, false, false},
      {Was::Kontakt, 1000, 0, true, true},        // back: online again, and told so
      {Was::Kontakt, 1000, 0, true, false},
      {Was::Fehlschlag, 1000, 1500, true, false},  // begun before that exchange: outweighed
      {Was::Fehlschlag, 0, 1000, true, false},     // begun with it: the same
      {Was::Fehlschlag, 0, 999, false, true},
  };
  for (const auto& s : schritte) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(s.was) << " +" << s.vor_ms << " -" << s.begonnen_ms);
    rechner.uhr.vor(s.vor_ms);
    const int vorher = rechner.melder->aenderungen;
    if (s.was == Was::Kontakt)
      kontakt_vermerken(d(), P, std::nullopt);
    else
      kontakt_fehlgeschlagen(d(), P, d().uhr() - s.begonnen_ms);
    EXPECT_EQ(online_pruefen(d(), P), s.online);
    EXPECT_EQ(ansicht_bauen(d()).partner.at(0).online, s.online);
    EXPECT_EQ(rechner.melder->aenderungen - vorher, s.meldet ? 1 : 0);
  }
}

TEST_F(Kontakt, ZuletztWirdNachFuenfMinutenGespeichert) {
  struct Fall {
    std::int64_t alter_ms;
    bool gespeichert;
  };
  for (const auto& f : {Fall{300000, false}, Fall{300001, true}}) {
    SCOPED_TRACE(f.alter_ms);
    const auto jetzt = d().uhr();
    // Online (so no report forces a save) with a stored time of that age.
    {
      std::lock_guard sperre(d().kontakte_sperre);
      d().kontakte[P] = jetzt - 1000;
      d().fehlkontakte.erase(P);  // the start's own call of the partner may have failed
    }
    {
      std::lock_guard sperre(d().speicher_sperre);
      d().speicher.partner[0].zuletzt = jetzt - f.alter_ms;
    }
    einstellungen_speichern(d());
    kontakt_vermerken(d(), P, std::nullopt);
    const auto datei = zuletzt_in_datei();
    ASSERT_TRUE(datei);
    if (f.gespeichert)
      EXPECT_GE(*datei, jetzt);
    else
      EXPECT_EQ(*datei, jetzt - f.alter_ms);
  }
}

TEST_F(Kontakt, NameWirdBereinigtUndGespeichert) {
  kontakt_vermerken(d(), P, std::string_view("  Neu\x01name  "));
  EXPECT_EQ(partnername_lesen(d(), P), "Neuname");
  EXPECT_EQ(rechner.gespeichert().partner.at(0).name, "Neuname");
  EXPECT_EQ(partnername_lesen(d(), std::string(64, 'c')), "?");
}

TEST_F(Kontakt, Nachschlagen) {
  EXPECT_EQ(geraetename_lesen(d(), d().eigene_id), "Rechner");
  EXPECT_EQ(geraetename_lesen(d(), P.substr(0, 16)), "Alt");
  EXPECT_EQ(geraetename_lesen(d(), std::string(16, 'c')), "?");
  EXPECT_EQ(geraetename_lesen(d(), ""), "Alt");
  EXPECT_TRUE(partner_pruefen(d(), P));
  EXPECT_FALSE(partner_pruefen(d(), P.substr(0, 63)));
  EXPECT_TRUE(pause_pruefen(d(), "kein-ordner"));
}

}  // namespace
}  // namespace fennik::dienst::test

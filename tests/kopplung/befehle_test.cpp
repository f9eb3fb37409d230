// The four pairing commands on the application state of two real services.

#include "koppelhilfe.h"
#include "main/koppeln_befehle.h"
#include "main/zustand.h"
#include "proto/json.h"

namespace fennik::kopplung::test {
namespace {

using app::Antwort;

class Befehle : public ::testing::Test {
 protected:
  void SetUp() override {
    laufzeit.starten();
    a.rechner.starten();
    b.rechner.starten();
    za.emplace(a.rechner.dienst);
    zb.emplace(b.rechner.dienst);
  }
  void TearDown() override {
    (void)app::koppeln_abbrechen(*za);
    (void)app::koppeln_abbrechen(*zb);
  }

  std::string anbieten() {
    auto antwort = laufzeit.blockierend_ausfuehren(app::koppeln_anbieten(*za, a.melder));
    EXPECT_TRUE(antwort.ok) << antwort.text;
    auto a = nlohmann::json::parse(antwort.text, nullptr, false);
    versuch_a = versuch_von(antwort);
    return a.is_object() && a.contains("code") && a["code"].is_string() ? a["code"].get<std::string>() : std::string();
  }
  // The number of the pairing an answer started; 0 when it carries none.
  static std::uint64_t versuch_von(const Antwort& antwort) {
    auto a = nlohmann::json::parse(antwort.text, nullptr, false);
    return antwort.ok && a.is_object() && a.contains("versuch") && a["versuch"].is_number_unsigned()
               ? a["versuch"].get<std::uint64_t>()
               : 0;
  }
  Antwort eingeben(const std::string& argumente) {
    return laufzeit.blockierend_ausfuehren(app::koppeln_eingeben(*zb, b.melder, argumente));
  }

  plattform::laufzeit::Laufzeit laufzeit{4, 2};
  Seite a{laufzeit, "Anna"};
  Seite b{laufzeit, "Bert"};
  std::optional<app::Zustand> za, zb;
  std::uint64_t versuch_a = 0;  // of the last offer
};

TEST_F(Befehle, KoppelnUndAntworten) {
  // Nothing pending: both answer null and change nothing.
  EXPECT_EQ(app::koppeln_antwort(*zb, R"({"ja":true})"), Antwort::nichts());
  EXPECT_EQ(app::koppeln_abbrechen(*za), Antwort::nichts());
  EXPECT_EQ(eingeben(R"({"code":"12345678"})"), Antwort::fehler("code_format"));
  const auto ohne = eingeben("{}");
  EXPECT_FALSE(ohne.ok);
  EXPECT_NE(ohne.text.find("\"code\""), std::string::npos) << ohne.text;

  const auto code = anbieten();
  ASSERT_TRUE(code::code_lesen(code)) << code;
  const auto versuch_b = versuch_von(eingeben(nlohmann::json{{"code", code}}.dump()));
  ASSERT_NE(versuch_b, 0u);
  ASSERT_NE(versuch_a, 0u);
  ASSERT_TRUE(a.melder->warten_auf("frage") && b.melder->warten_auf("frage"));
  // Each event names the pairing it belongs to.
  EXPECT_EQ(a.melder->warten_auf("frage")->value("versuch", 0u), versuch_a);
  EXPECT_EQ(b.melder->warten_auf("frage")->value("versuch", 0u), versuch_b);

  // An answer of the wrong type is refused; the question stays pending.
  EXPECT_FALSE(app::koppeln_antwort(*za, R"({"ja":"ja"})").ok);
  EXPECT_EQ(app::koppeln_antwort(*zb, R"({"ja":true})"), Antwort::nichts());
  EXPECT_EQ(app::koppeln_antwort(*za, R"({"ja":true})"), Antwort::nichts());
  EXPECT_EQ(a.melder->ende(), "fertig");
  EXPECT_EQ(b.melder->ende(), "fertig");
  EXPECT_EQ(dienst::partnername_lesen(*a.rechner.dienst, b.rechner.id()), "Bert");
}

TEST_F(Befehle, NeuesAngebotUndAbbrechen) {
  const auto erster = anbieten();
  const auto versuch1 = versuch_a;
  const auto zweiter = anbieten();
  EXPECT_NE(erster, zweiter);
  EXPECT_NE(versuch1, versuch_a);
  EXPECT_EQ(a.melder->ende(0), "abgebrochen_hier");
  // The end of the replaced offer carries its own number, not the new one's.
  EXPECT_EQ(a.melder->warten_auf("ende")->value("versuch", 0u), versuch1);

  // Cancelled while both users are asked: the offer ends, the dialer with it.
  EXPECT_NE(versuch_von(eingeben(nlohmann::json{{"code", zweiter}}.dump())), 0u);
  ASSERT_TRUE(a.melder->warten_auf("frage") && b.melder->warten_auf("frage"));
  EXPECT_EQ(a.melder->warten_auf("frage")->value("versuch", 0u), versuch_a);
  EXPECT_EQ(app::koppeln_antwort(*zb, R"({"ja":true})"), Antwort::nichts());
  EXPECT_EQ(app::koppeln_abbrechen(*za), Antwort::nichts());
  EXPECT_EQ(a.melder->ende(1), "abgebrochen_hier");
  const auto dort = b.melder->ende();
  // The cancel races the no it sends along: either reaches the dialer first.
  EXPECT_TRUE(dort == "verbindung" || dort == "abgelehnt") << dort;
  EXPECT_TRUE(a.rechner.gespeichert().partner.empty());
}

}  // namespace
}  // namespace fennik::kopplung::test

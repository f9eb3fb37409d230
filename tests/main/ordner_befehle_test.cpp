// The page's folder, invitation and partner commands on a real service:
// arguments read, answers and refusal keys as the page gets them.

#include "../dienst/ordner_hilfe.h"
#include "main/ordner_befehle.h"

namespace fennik::dienst::test {
namespace {

namespace fs = std::filesystem;

const std::string P1 = fremde_id('1');

class Ordnerbefehle : public OrdnerTest {};

TEST_F(Ordnerbefehle, ArgumenteUndAntworten) {
  // The folder has to exist: the row with an empty partner list expects "kein_partner" for it, and
  // the last call shares it.
  fs::create_directories(platz.pfad() / "neu");
  // P1 is the only partner entered; the id made from '9' is not among them, and removing it is
  // still answered with "null".
  a.einstellungen_aendern([&](Speicher& s) { s.partner = {Partner{P1, "Eins", std::nullopt}}; });
  a.starten();
  using Befehl = asio::awaitable<app::Antwort> (*)(std::shared_ptr<Dienst>, std::string);
  struct Fall {
    Befehl befehl;
    std::string argumente;
    std::string antwort;  // empty: refused
    std::string schluessel;  // the page's key, empty for the bridge's own refusal
  };
  // Pasted into the JSON texts unescaped, so the path must hold no quote or backslash.
  const auto neu = (platz.pfad() / "neu").string();
  // The rows also pin the order of the checks: a path of 7 with an empty partner list gets the
  // bridge's refusal, and a missing folder with the same empty list gets "kein_ordner", not
  // "kein_partner".
  const Fall faelle[] = {
      {app::ordner_teilen, R"({"pfad":")" + neu + R"("})", "", ""},
      {app::ordner_teilen, R"({"pfad":")" + neu + R"(","partner":"x"})", "", ""},
      {app::ordner_teilen, R"({"pfad":")" + neu + R"(","partner":[1]})", "", ""},
      {app::ordner_teilen, R"({"pfad":7,"partner":[]})", "", ""},
      {app::ordner_teilen, R"({"pfad":")" + neu + R"(","partner":[]})", "", "kein_partner"},
      {app::ordner_teilen, R"({"pfad":"/gibt/es/nicht","partner":[]})", "", "kein_ordner"},
      {app::ordner_teilen, R"({"pfad":")" + a.daten.string() + R"(","partner":[")" + P1 + R"("]})", "", "datenordner"},
      {app::einladung_annehmen, R"({"ordner":")" + ordner_id('e') + R"(","pfad":"/x"})", "", "unbekannt"},
      {app::einladung_annehmen, R"({"ordner":"x"})", "", ""},
      {app::einladung_ablehnen, R"({"ordner":"x","mehr":1})", "null", ""},
      {app::partner_entfernen, R"({"id":")" + fremde_id('9') + R"("})", "null", ""},
      {app::partner_entfernen, R"({})", "", ""},
      {app::ordner_entfernen, R"({"ordner":"x"})", "null", ""},
  };
  // All rows run in turn on the one service, so what a command changes stays for the next.
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.argumente);
    auto r = laufzeit.blockierend_ausfuehren(f.befehl(a.dienst, f.argumente));
    if (!f.antwort.empty()) {
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(r.text, f.antwort);
      continue;
    }
    // A failed ASSERT leaves the whole test, so the remaining rows do not run; a failed EXPECT
    // goes on.
    ASSERT_FALSE(r.ok);
    if (!f.schluessel.empty()) {
      EXPECT_EQ(r.text, f.schluessel);
    } else {
      // The bridge's refusal names the argument, never a key of the page.
      EXPECT_NE(r.text.find(": Argument \""), std::string::npos) << r.text;
    }
  }
  auto r = laufzeit.blockierend_ausfuehren(
      app::ordner_teilen(a.dienst, R"({"pfad":")" + neu + R"(","partner":[")" + P1 + R"("]})"));
  ASSERT_TRUE(r.ok) << r.text;
  // The answer is the new id as a JSON string, hence the quotes. Entry 0 is the new folder only as
  // long as no row above has shared one.
  EXPECT_EQ(r.text, "\"" + einstellungen_lesen(*a.dienst).ordner.at(0).id + "\"");
}

}  // namespace
}  // namespace fennik::dienst::test

// The 31 commands through the dispatcher, on a real service with a
// recording shell: argument errors, unknown names, answers and their key
// order, error keys.

#include <stdlib.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../dienst/hilfe.h"
#include "browserschale.h"
#include "main/programm.h"
#include "main/tray.h"
#include "main/verteiler.h"
#include "plattform/schale/autostart.h"

namespace fennik::test {
namespace {

namespace fs = std::filesystem;
using dienst::test::TempOrdner;

// What one call through rufen gave: behandelt is the dispatcher's own return value, while ok and
// text come from its callback. For a name that is not handled, ok stays false and text empty, so
// ok alone does not tell a refusal from an unknown name.
struct Ergebnis_ {
  bool behandelt = false;
  bool ok = false;
  std::string text;
};

class Verteiler : public ::testing::Test {
 protected:
  // Both variables are set before the runtime starts, since changing the environment while another
  // thread reads it is a data race. The last argument of 1 overwrites what an earlier test left
  // there; nothing restores the old values afterwards.
  void SetUp() override {
    ::setenv("FENNIK_ADRESSORDNER", adressen.pfad().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", konfig.pfad().c_str(), 1);
    programm.laufzeit.starten();
    auto r = app::programm_einrichten(programm, daten.pfad(), false);
    ASSERT_TRUE(r) << r.fehler().text();
  }
  // GoogleTest calls this even when the assertion in SetUp has failed, so zustand is checked
  // first. programm_beenden itself runs on the runtime and is waited for, so it has to come before
  // anhalten and warten.
  void TearDown() override {
    // As quitting does: the service's tasks told to stop, the endpoint closed.
    if (programm.zustand) programm.laufzeit.blockierend_ausfuehren(app::programm_beenden(programm));
    programm.laufzeit.anhalten();
    programm.laufzeit.warten();
  }

  // Turns the callback into a plain return value by waiting on a future. The lambda shares
  // ownership of the promise, so the promise lives as long as the callback does. It takes one
  // value only: a command that answered twice would throw inside the callback.
  Ergebnis_ rufen(const std::string& befehl, const std::string& argumente = "{}") {
    auto versprechen = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto zukunft = versprechen->get_future();
    Ergebnis_ e;
    e.behandelt = app::befehl_verteilen(programm, befehl, argumente,
                                        [versprechen](bool ok, std::string text) { versprechen->set_value({ok, text}); });
    if (!e.behandelt) return e;
    EXPECT_EQ(zukunft.wait_for(std::chrono::seconds(60)), std::future_status::ready) << befehl;
    auto [ok, text] = zukunft.get();
    e.ok = ok;
    e.text = text;
    return e;
  }

  // The order matters: members are destroyed from last to first, so programm goes before the shell
  // it was built with and before the folders it was given.
  TempOrdner adressen, konfig, daten, arbeit;
  BrowserSchale schale;
  app::Programm programm{schale};
};

// Tests dispatch alone: with a bare {} a command such as ordner_pausieren is refused for its
// missing key and still counts as handled.
TEST_F(Verteiler, JederDerEinunddreissigBefehleWirdBehandeltAndereNicht) {
  const std::vector<std::string> namen = {
      "ansicht", "vorgaben", "dateien_waehlen", "ordner_waehlen", "standardordner", "ordner_vorschlag", "kopieren",
      "pfad_oeffnen", "datei_zeigen", "sprache_setzen", "name_setzen", "autostart_setzen", "alle_pausieren",
      "ordner_pausieren", "jetzt_abgleichen", "senden_beenden", "empfangen_abbrechen", "koppeln_antwort",
      "koppeln_abbrechen", "ordner_einladen", "senden_starten", "empfangen_verbinden", "empfangen_annehmen",
      "empfangen_ablehnen", "koppeln_anbieten", "koppeln_eingeben", "partner_entfernen", "ordner_teilen",
      "einladung_annehmen", "einladung_ablehnen", "ordner_entfernen"};
  ASSERT_EQ(namen.size(), 31u);
  // koppeln_abbrechen stands before koppeln_anbieten in the list, so the loop's own cancel comes
  // too early for that offer and a second one has to follow.
  for (const auto& n : namen) EXPECT_TRUE(rufen(n).behandelt) << n;
  (void)rufen("koppeln_abbrechen");
  // The cancelled offer ends with its "koppeln" event; only then is nothing of it left running.
  EXPECT_TRUE(dienst::test::warten_bis([&] {
    // Kept in a named variable so that the array being walked outlives the loop's header.
    const auto protokoll = schale.protokoll();
    for (const auto& e : protokoll["ereignisse"])
      if (e["ereignis"] == "koppeln") return true;
    return false;
  }));
  // Names match exactly: neither another case nor a trailing space is forgiven.
  for (const char* n : {"Ansicht", "ansicht ", "", "befehl_verteilen", "ANSICHT"}) EXPECT_FALSE(rufen(n).behandelt) << n;
}

// Types are not converted: the string "true" and the number 0 are no booleans, and null is no
// string. An optional key is checked as well once it is given: ordner_waehlen works without start
// but refuses the number 5. The refusal names both the key and the command, unlike the bare error
// keys of the next test.
TEST_F(Verteiler, ArgumenteFehlenOderHabenDenFalschenTyp) {
  struct Fall {
    const char* befehl;
    const char* argumente;
    const char* nennt;  // the key the refusal must name
  };
  const Fall faelle[] = {
      {"ordner_pausieren", R"({"ordner":"x"})", "an"},
      {"ordner_pausieren", R"({})", "ordner"},
      {"ordner_pausieren", R"({"ordner":1,"an":true})", "ordner"},
      {"koppeln_antwort", R"({"ja":"true"})", "ja"},
      {"dateien_waehlen", R"({})", "ordner"},
      {"dateien_waehlen", R"({"ordner":"true"})", "ordner"},
      {"ordner_waehlen", R"({"start":5})", "start"},
      {"senden_starten", R"({"pfade":"x"})", "pfade"},
      {"senden_starten", R"({"pfade":["a",1]})", "pfade"},
      {"name_setzen", R"({"name":null})", "name"},
      {"kopieren", R"({})", "text"},
      {"pfad_oeffnen", R"({"pfad":[]})", "pfad"},
      {"datei_zeigen", R"({"pfad":"a"})", "ordner"},
      {"sprache_setzen", R"({})", "lang"},
      {"autostart_setzen", R"({"an":0})", "an"},
      {"alle_pausieren", R"({})", "an"},
      {"ordner_einladen", R"({"ordner":"x"})", "partner"},
      {"ordner_vorschlag", R"({})", "name"},
      {"empfangen_verbinden", R"({})", "code"},
      {"empfangen_annehmen", R"({"ordner":3})", "ordner"},
      {"koppeln_eingeben", R"({"code":9})", "code"},
      {"partner_entfernen", R"({})", "id"},
      {"ordner_teilen", R"({"pfad":"/"})", "partner"},
      {"einladung_annehmen", R"({"ordner":"x"})", "pfad"},
      {"einladung_ablehnen", R"({})", "ordner"},
      {"ordner_entfernen", R"({"ordner":false})", "ordner"},
  };
  for (const auto& f : faelle) {
    auto e = rufen(f.befehl, f.argumente);
    EXPECT_FALSE(e.ok) << f.befehl << " " << f.argumente;
    EXPECT_NE(e.text.find(f.nennt), std::string::npos) << f.befehl << ": " << e.text;
    EXPECT_NE(e.text.find(f.befehl), std::string::npos) << e.text;
  }
}

// The arguments here have the right types, so it is the command's own work that refuses, and the
// answer is the error key and nothing else. Names of spaces, of "?" or of control characters all
// end as name_leer. The control characters are written as JSON escapes, because raw ones would not
// be valid JSON. Where folder and partner are both unknown, ordner_einladen reports the partner.
TEST_F(Verteiler, FehlerschluesselDerBefehle) {
  const fs::path datei = arbeit.pfad() / "datei.txt";
  dienst::test::TempOrdner leer;
  { std::ofstream(datei) << "x"; }
  struct Fall {
    std::string befehl, argumente, schluessel;
  };
  const Fall faelle[] = {
      {"name_setzen", R"({"name":"   "})", "name_leer"},
      {"name_setzen", R"({"name":"?"})", "name_leer"},
      {"name_setzen", "{\"name\":\"\\u0001\\u0002\\u007f\"}", "name_leer"},
      {"pfad_oeffnen", "{\"pfad\":\"" + datei.string() + "\"}", "oeffnen"},
      {"pfad_oeffnen", R"({"pfad":"/gibt/es/nicht"})", "oeffnen"},
      {"datei_zeigen", R"({"ordner":"nope","pfad":"a"})", "unbekannt"},
      {"ordner_einladen", R"({"ordner":"nope","partner":"nope"})", "kein_partner"},
      {"empfangen_annehmen", R"({})", "weg"},
      {"empfangen_verbinden", R"({"code":"12"})", "code_format"},
      {"koppeln_eingeben", R"({"code":"abc"})", "code_format"},
      {"senden_starten", "{\"pfade\":[\"" + leer.pfad().string() + "\"]}", "leer"},
      {"ordner_teilen", R"({"pfad":"/gibt/es/nicht","partner":[]})", "kein_ordner"},
      {"einladung_annehmen", "{\"ordner\":\"abc\",\"pfad\":\"" + arbeit.pfad().string() + "\"}", "unbekannt"},
  };
  for (const auto& f : faelle) {
    auto e = rufen(f.befehl, f.argumente);
    EXPECT_FALSE(e.ok) << f.befehl << " " << f.argumente;
    EXPECT_EQ(e.text, f.schluessel) << f.befehl << " " << f.argumente;
  }
  // Nothing of a refused pfad_oeffnen reached the opener.
  EXPECT_TRUE(schale.protokoll()["geoeffnet"].empty());
}

// The steps share one service and build on each other: language, name and pause set early show in
// later answers. Whole texts are compared, so the alphabetical order of the keys is part of what
// is checked.
TEST_F(Verteiler, AntwortenUndIhreSchluesselfolge) {
  // Ending or cancelling when nothing is running is a success, not an error.
  for (const char* n : {"senden_beenden", "empfangen_abbrechen", "koppeln_abbrechen", "jetzt_abgleichen",
                        "empfangen_ablehnen"}) {
    auto e = rufen(n);
    EXPECT_TRUE(e.ok) << n;
    EXPECT_EQ(e.text, "null") << n;
  }
  EXPECT_EQ(rufen("koppeln_antwort", R"({"ja":true})").text, "null");
  // An unknown folder and a surplus key are both accepted here, whereas datei_zeigen answers
  // "unbekannt" for the same folder.
  EXPECT_EQ(rufen("ordner_pausieren", R"({"ordner":"nope","an":true,"mehr":1})").text, "null");

  auto v = rufen("vorgaben");
  // The version is part of the text, so raising it means changing this line and the second
  // vorgaben below.
  EXPECT_EQ(v.text, R"({"empfangen":null,"koppeln":null,"lang":null,"senden":null,"theme":null,"version":"0.1.1"})");
  // The value is kept and given back as "EN", but only the exact "en" turns ENGLISCH on, so the
  // tray stays German.
  EXPECT_EQ(rufen("sprache_setzen", R"({"lang":"EN"})").text, "null");
  EXPECT_FALSE(app::ENGLISCH.load());
  EXPECT_EQ(rufen("vorgaben").text,
            R"({"empfangen":null,"koppeln":null,"lang":"EN","senden":null,"theme":null,"version":"0.1.1"})");
  EXPECT_EQ(schale.protokoll()["tray"]["beenden"], "Beenden");
  EXPECT_EQ(rufen("sprache_setzen", R"({"lang":"en"})").text, "null");
  EXPECT_TRUE(app::ENGLISCH.load());
  EXPECT_EQ(schale.protokoll()["tray"]["beenden"], "Quit");
  // ENGLISCH outlives this fixture, and the pause label further down is expected in German, so the
  // language is set back.
  EXPECT_EQ(rufen("sprache_setzen", R"({"lang":"de"})").text, "null");

  EXPECT_EQ(rufen("name_setzen", R"({"name":"  Rechner A  "})").text, "null");
  auto a = rufen("ansicht");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.text, R"({"alle_pausiert":false,"autostart":false,"einladungen":[],"name":"Rechner A","ordner":[],"partner":[]})");

  // The tray entry names what a click would do next, hence "fortsetzen" while paused.
  EXPECT_EQ(rufen("alle_pausieren", R"({"an":true})").text, "null");
  EXPECT_EQ(schale.protokoll()["tray"]["pause"], "Abgleich fortsetzen");
  EXPECT_NE(rufen("ansicht").text.find(R"("alle_pausiert":true)"), std::string::npos);

  EXPECT_EQ(rufen("kopieren", R"({"text":""})").text, "null");
  EXPECT_EQ(schale.protokoll()["kopiert"], nlohmann::json::array({""}));
  EXPECT_EQ(rufen("pfad_oeffnen", "{\"pfad\":\"" + arbeit.pfad().string() + "\"}").text, "null");
  EXPECT_EQ(schale.protokoll()["geoeffnet"], nlohmann::json::array({arbeit.pfad().string()}));

  // The answer is a JSON string, so its closing quote counts: /Ordner" has 8 characters and /b"
  // has 3. An empty name falls back to "Ordner".
  const std::string vorschlag = rufen("ordner_vorschlag", R"({"name":""})").text;
  EXPECT_EQ(vorschlag.substr(vorschlag.size() - 8), "/Ordner\"");
  const std::string teil = rufen("ordner_vorschlag", R"({"name":"a/b"})").text;
  EXPECT_EQ(teil.substr(teil.size() - 3), "/b\"");
  EXPECT_EQ(rufen("standardordner").text.front(), '"');
}

// The path is fetched once and used again after switching off, to see that the file itself is gone
// and not just the flag in the view.
TEST_F(Verteiler, AutostartSchaltetDenEintragUndDieAnsichtZeigtIhn) {
  EXPECT_EQ(rufen("autostart_setzen", R"({"an":true})").text, "null");
  auto eintrag = plattform::schale::autostart_eintrag();
  ASSERT_TRUE(eintrag);
  std::ifstream d(*eintrag);
  std::string text((std::istreambuf_iterator<char>(d)), {});
  EXPECT_NE(text.find("--hidden"), std::string::npos);
  EXPECT_NE(rufen("ansicht").text.find(R"("autostart":true)"), std::string::npos);
  EXPECT_EQ(rufen("autostart_setzen", R"({"an":false})").text, "null");
  EXPECT_FALSE(fs::exists(*eintrag));
  EXPECT_NE(rufen("ansicht").text.find(R"("autostart":false)"), std::string::npos);
}

// An empty queue stands for a dialog closed without a choice: the list form answers [], the single
// form null. Each queued answer serves one dialog. The four calls are logged in order, so index 1
// is the choice of several folders and index 3 the one with a start.
TEST_F(Verteiler, WaehlerAntwortenAusDerWarteschlange) {
  EXPECT_EQ(rufen("dateien_waehlen", R"({"ordner":false})").text, "[]");
  schale.antwort_einreihen({"/a", "/b c"});
  EXPECT_EQ(rufen("dateien_waehlen", R"({"ordner":true})").text, R"(["/a","/b c"])");
  EXPECT_EQ(rufen("ordner_waehlen").text, "null");
  schale.antwort_einreihen("/x");
  const std::string start = (arbeit.pfad() / "fehlt").string();
  EXPECT_EQ(rufen("ordner_waehlen", "{\"start\":\"" + start + "\"}").text, R"("/x")");
  // A start that does not exist opens in its existing parent.
  auto gewaehlt = schale.protokoll()["gewaehlt"];
  ASSERT_EQ(gewaehlt.size(), 4u);
  EXPECT_EQ(gewaehlt[3]["start"], arbeit.pfad().string());
  EXPECT_EQ(gewaehlt[1]["art"], "ordner_mehrere");
}

}  // namespace
}  // namespace fennik::test

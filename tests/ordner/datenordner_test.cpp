// Anna shares her home folder, which holds her data folder (the key, the
// settings, the state files): nothing of it leaves, nothing enters.

#include <set>

#include "gegenstelle.h"

namespace fennik::dienst::test {
namespace {

const std::string DATEN = ".local/share/fennik";

bool im_datenordner(std::string_view pfad) { return scan::liegt_in(pfad, DATEN); }

class Heimordner : public Gegenstelle {
 protected:
  void SetUp() override {
    a.daten_verlegen(DATEN);
    wurzel_a = a.ordner.pfad();
    Gegenstelle::SetUp();
    schreiben(wurzel_a / "brief.txt", "Lieber Brief");
    schreiben(wurzel_a / ".local/share/notiz.txt", "daneben");
    schluessel = datei_text(a.daten / "schluessel");
  }

  // Neither side's manifest holds anything of the data folder.
  void nichts_vom_datenordner() {
    for (auto* r : {&a, &b})
      for (const auto& [p, h] : stand_von(*r)) EXPECT_FALSE(im_datenordner(p)) << p;
    EXPECT_FALSE(fs::exists(wurzel_b / DATEN));
    EXPECT_EQ(datei_text(a.daten / "schluessel"), schluessel);
  }

  std::string schluessel;
};

// Two real services: the home folder comes over, the data folder does not,
// also in a later session after the state files changed.
TEST_F(Heimordner, PartnerinBekommtNichtsVomDatenordner) {
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "brief.txt") && inhalt(wurzel_b / ".local/share/notiz.txt") && einig(); }));
  nichts_vom_datenordner();
  EXPECT_TRUE(fs::exists(a.daten / "ordner" / (ORDNER + ".json")));

  schreiben(wurzel_a / "zweiter.txt", "noch einer");
  noch_eine_runde();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "zweiter.txt") && einig(); }));
  nichts_vom_datenordner();
}

// Berta announces files in Anna's data folder and asks for her key: nothing
// is written there, asked for or served; the rest of the session goes on.
struct Einbruchskript {
  std::string berta;
  std::string schluessel_hash;
  std::mutex sperre;
  std::vector<std::string> angekuendigt;  // paths of Anna's manifest inside the data folder
  std::set<std::string> gefragt;
  std::optional<std::string> schluessel_antwort, brief_antwort;

  asio::awaitable<void> ablauf(Gegenlauf& g) {
    auto m = co_await manifest_lesen(g.strom);
    if (!m) co_return;
    {
      std::lock_guard s(sperre);
      for (const auto& [p, e] : *m)
        if (im_datenordner(p)) angekuendigt.push_back(p);
    }
    std::vector<proto::Eintrag> eigen;
    eigen.push_back(bertas_eintrag(berta, DATEN + "/schluessel", std::string_view("boese")));
    eigen.push_back(bertas_eintrag(berta, DATEN + "/ordner/neu.json", std::string_view("{}")));
    eigen.push_back(bertas_eintrag(berta, DATEN, std::string_view("eine Datei statt des Ordners")));
    // A deletion of the settings with a counter far ahead.
    eigen.push_back(bertas_eintrag(berta, DATEN + "/einstellungen.json", std::nullopt, {{berta, 1000}}));
    eigen.push_back(bertas_eintrag(berta, "gut.txt", std::string_view("gut")));
    if (!co_await manifest_schicken(g.strom, std::move(eigen))) co_return;
    auto schluessel = co_await anfragen(g.verbindung, DATEN + "/schluessel", schluessel_hash);
    auto brief = co_await anfragen(g.verbindung, "brief.txt", hash_von("Lieber Brief"));
    {
      std::lock_guard s(sperre);
      schluessel_antwort = std::move(schluessel);
      brief_antwort = std::move(brief);
    }
    const Antwort antwort = [this](Anfrage& a) -> asio::awaitable<void> {
      {
        std::lock_guard s(sperre);
        gefragt.insert(a.hole.pfad);
      }
      (void)co_await datei_antworten(a.strom.senden, "gut", 0, 3, 3);
    };
    (void)co_await fertig_tauschen(g, antwort);
  }
};

TEST_F(Heimordner, PartnermanifestSchreibtNichtsInDenDatenordner) {
  auto skript = std::make_shared<Einbruchskript>();
  skript->berta = id_b;
  skript->schluessel_hash = hash_von(schluessel);
  const auto einstellungen = a.daten / "einstellungen.json";
  mit_gegenstelle([skript](Gegenlauf& g) { return skript->ablauf(g); });

  ASSERT_TRUE(warten_bis([&] { return sitzungen_vorbei(1); }));
  EXPECT_EQ(inhalt(wurzel_a / "gut.txt"), "gut");
  EXPECT_EQ(datei_text(a.daten / "schluessel"), schluessel);
  EXPECT_TRUE(fs::is_directory(a.daten));
  EXPECT_TRUE(fs::is_regular_file(einstellungen));
  EXPECT_FALSE(fs::exists(a.daten / "ordner" / "neu.json"));
  EXPECT_FALSE(fs::exists(papierkorb()) && !namen_in(papierkorb()).empty());
  for (const auto& [p, h] : stand_von(a)) EXPECT_FALSE(im_datenordner(p)) << p;
  std::lock_guard s(skript->sperre);
  EXPECT_TRUE(skript->angekuendigt.empty());
  EXPECT_EQ(skript->gefragt, std::set<std::string>{"gut.txt"});
  EXPECT_FALSE(skript->schluessel_antwort);
  EXPECT_EQ(skript->brief_antwort, "Lieber Brief");
}

}  // namespace
}  // namespace fennik::dienst::test

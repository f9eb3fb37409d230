// Names on the receiving side end to end: a file is never taken for another
// file's partial file, and long names arrive, numbered or not.

#include <thread>

#include "hilfe.h"
#include "code/endegrund.h"

namespace fennik::app::test {
namespace {

namespace fs = std::filesystem;

// Sends `pfade` (below the source folder) into the target folder and waits
// for the end of the receive; every file must arrive.
class Namen : public ZweiRechner {
 protected:
  void alle_empfangen(const std::vector<std::string>& pfade) {
    std::vector<fs::path> gewaehlt;
    for (const auto& p : pfade) gewaehlt.push_back(quelle.pfad() / p);
    anbieten_und_verbinden(gewaehlt);
    ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());
    auto ende = empfaenger_melder->empfang_ende();
    ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>())
        << (endegrund(ende) ? code::endegrund_benennen(*endegrund(ende)) : "kein Ende");
    const auto& fertig = *ende->als<EmpfangsEreignis::Fertig>();
    EXPECT_EQ(fertig.uebersprungen, 0u);
    EXPECT_EQ(fertig.f.dateien_fertig, pfade.size());
  }
  std::size_t eintraege() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(ziel.pfad()), fs::directory_iterator{}));
  }
};

TEST_F(Namen, TeilnameAlsDateiZuerstOderDanach) {
  // Smaller and larger than the other file: both ways it used to be lost.
  for (const bool teil_zuerst : {true, false}) {
    SCOPED_TRACE(teil_zuerst);
    fs::remove_all(ziel.pfad());
    fs::create_directories(ziel.pfad());
    sender_melder = std::make_shared<Aufnahme>();
    empfaenger_melder = std::make_shared<Aufnahme>();
    schreiben(quelle.pfad() / "x.fennik-teil", muster(300000, 3));
    schreiben(quelle.pfad() / "x", "klein");
    alle_empfangen(teil_zuerst ? std::vector<std::string>{"x.fennik-teil", "x"}
                               : std::vector<std::string>{"x", "x.fennik-teil"});
    EXPECT_TRUE(lesen(ziel.pfad() / "x.fennik-teil") == muster(300000, 3));
    EXPECT_EQ(lesen(ziel.pfad() / "x"), "klein");
    EXPECT_EQ(eintraege(), 2u);
    ASSERT_EQ(senden_beenden(*sender), Antwort::nichts());
    (void)sender_melder->sende_ende();
  }
}

TEST_F(Namen, VorhandeneDateiMitTeilnamenBleibt) {
  schreiben(ziel.pfad() / "x.fennik-teil", "war schon da");
  schreiben(quelle.pfad() / "x", muster(5000, 4));
  alle_empfangen({"x"});
  EXPECT_EQ(lesen(ziel.pfad() / "x.fennik-teil"), "war schon da");
  EXPECT_TRUE(lesen(ziel.pfad() / "x") == muster(5000, 4));
  EXPECT_EQ(eintraege(), 2u);
}

TEST_F(Namen, LangeNamenKommenAn) {
  // 250 bytes: the partial name would be 262; numbered, the name 254 + more.
  const std::string lang = std::string(246, 'n') + ".txt";
  const std::string noch_laenger = std::string(251, 'm') + ".txt";
  schreiben(quelle.pfad() / lang, muster(40000, 5));
  schreiben(quelle.pfad() / noch_laenger, muster(400000, 6));
  schreiben(quelle.pfad() / "danach.txt", "danach");
  schreiben(ziel.pfad() / noch_laenger, "alt");
  alle_empfangen({lang, noch_laenger, "danach.txt"});
  EXPECT_TRUE(lesen(ziel.pfad() / lang) == muster(40000, 5));
  EXPECT_EQ(lesen(ziel.pfad() / noch_laenger), "alt");
  EXPECT_TRUE(lesen(ziel.pfad() / (std::string(247, 'm') + " (2).txt")) == muster(400000, 6));
  EXPECT_EQ(lesen(ziel.pfad() / "danach.txt"), "danach");
  EXPECT_EQ(eintraege(), 4u);
  // No reconnection was needed.
  for (const auto& e : empfaenger_melder->empfangen()) EXPECT_EQ(e.als<EmpfangsEreignis::Unterbrochen>(), nullptr);
}

TEST_F(Namen, UebersprungeneDateienWerdenGezaehltNichtGeliefert) {
  // Names this system never stores: both ends tell what arrived.
  schreiben(quelle.pfad() / "ordner" / "gut.txt", "gut");
  schreiben(quelle.pfad() / "ordner" / "sch\"lecht.txt", "xx");
  schreiben(quelle.pfad() / "ordner" / "aux.txt", "xx");
  schreiben(quelle.pfad() / "ordner" / "ende.", "xx");
  anbieten_und_verbinden({quelle.pfad() / "ordner"});
  ASSERT_EQ(annehmen(ziel.pfad()), Antwort::nichts());
  auto ende = empfaenger_melder->empfang_ende();
  ASSERT_TRUE(ende && ende->als<EmpfangsEreignis::Fertig>());
  const auto& fertig = *ende->als<EmpfangsEreignis::Fertig>();
  EXPECT_EQ(fertig.uebersprungen, 3u);
  EXPECT_EQ(fertig.namen, 3u);
  EXPECT_EQ(fertig.beim_absender, 0u);
  EXPECT_EQ(fertig.f.dateien_fertig, 1u);
  EXPECT_EQ(fertig.f.dateien_gesamt, 4u);
  EXPECT_EQ(fertig.gespeichert, 3u);
  EXPECT_EQ(lesen(ziel.pfad() / "ordner" / "gut.txt"), "gut");

  auto gesendet = sender_melder->sende_ende();
  ASSERT_TRUE(gesendet && gesendet->als<SendeEreignis::Fertig>());
  const auto& s = *gesendet->als<SendeEreignis::Fertig>();
  EXPECT_EQ(s.f.dateien_fertig, 1u);
  EXPECT_EQ(s.f.dateien_gesamt, 4u);
  EXPECT_EQ(s.f.fertig, 3u);
  EXPECT_EQ(s.f.gesamt, 9u);
  EXPECT_EQ(s.nicht_lesbar, 0u);
}

}  // namespace
}  // namespace fennik::app::test

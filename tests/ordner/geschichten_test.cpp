// Two real services keep a folder in sync: stories from the user's side.

#include <sys/stat.h>

#include "../scan/ohne_rechte.h"
#include "scan/scan.h"
#include "abgleich.h"

namespace fennik::dienst::test {
namespace {

using std::chrono::minutes;

TEST_F(Abgleich, AenderungKommtAn) {
  schreiben(wurzel_a / "doku" / "brief.txt", "Liebe Berta");
  schreiben(wurzel_a / "leer.txt", "");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "doku" / "brief.txt") == "Liebe Berta"; }));
  ASSERT_TRUE(warten_bis([&] { return einig(); }));
  EXPECT_EQ(inhalt(wurzel_b / "leer.txt"), "");
  // The partner's time, to the millisecond.
  auto ms = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return scan::zeit_ms(st.st_mtim);
  };
  EXPECT_EQ(ms(wurzel_b / "doku" / "brief.txt"), ms(wurzel_a / "doku" / "brief.txt"));
  EXPECT_FALSE(fs::exists(wurzel_b / ".fennik-teile"));

  // An edit: the watcher wakes Anna's folder, the change travels.
  schreiben(wurzel_a / "doku" / "brief.txt", "Liebe Berta, hallo!", minutes(5));
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "doku" / "brief.txt") == "Liebe Berta, hallo!"; }));
  ASSERT_TRUE(warten_bis([&] { return einig(); }));
  const auto log = verlauf(b);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].art, AktivitaetArt::Geaendert);
  EXPECT_EQ(log[0].pfad, "doku/brief.txt");
  EXPECT_EQ(log[0].wer, "Anna");
  EXPECT_TRUE(verlauf(a).empty());  // only what sessions did to the local folder
  auto w = arbeiter(b);
  std::lock_guard sperre(w->stand_sperre);
  EXPECT_TRUE(w->stand.partner[id_a].letzter_abgleich);
  EXPECT_EQ(w->stand.dateien, 2u);
}

TEST_F(Abgleich, BeideAendernDieNeuereGewinnt) {
  schreiben(wurzel_a / "plan.txt", "alt");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "plan.txt") == "alt" && einig(); }));

  ordnerpause_setzen(*a.dienst, ORDNER, true);
  ordnerpause_setzen(*b.dienst, ORDNER, true);
  schreiben(wurzel_a / "plan.txt", "Annas Plan", minutes(4));
  schreiben(wurzel_b / "plan.txt", "Bertas neuerer Plan", minutes(2));
  ordnerpause_setzen(*a.dienst, ORDNER, false);
  ordnerpause_setzen(*b.dienst, ORDNER, false);

  auto kopien = [&](const fs::path& w) {
    std::vector<std::string> k;
    for (const auto& n : namen_in(w))
      if (n.find(" (Konflikt \xE2\x80\x93 Anna, ") != std::string::npos) k.push_back(n);
    return k;
  };
  ASSERT_TRUE(warten_bis([&] { return kopien(wurzel_a).size() == 1 && kopien(wurzel_b).size() == 1 && einig(); }));
  EXPECT_EQ(inhalt(wurzel_a / "plan.txt"), "Bertas neuerer Plan");
  EXPECT_EQ(inhalt(wurzel_b / "plan.txt"), "Bertas neuerer Plan");
  EXPECT_EQ(inhalt(wurzel_a / kopien(wurzel_a)[0]), "Annas Plan");
  EXPECT_EQ(kopien(wurzel_a), kopien(wurzel_b));
  EXPECT_EQ(namen_in(wurzel_a).size(), 2u);
  // Anna made the copy: her hint, her log line.
  const auto hinweise = a.melder->hinweise();
  ASSERT_EQ(hinweise.size(), 1u);
  EXPECT_EQ(hinweise[0], (Hinweis{Hinweis::Konflikt{"Geteilt", "plan.txt"}}));
  EXPECT_TRUE(b.melder->hinweise().empty());
  EXPECT_EQ(verlauf(a).back().art, AktivitaetArt::Konflikt);
}

TEST_F(Abgleich, AenderungSchlaegtLoeschung) {
  schreiben(wurzel_a / "liste.txt", "eins");
  schreiben(wurzel_a / "bleibt.txt", "x");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "liste.txt") == "eins" && einig(); }));

  ordnerpause_setzen(*a.dienst, ORDNER, true);
  ordnerpause_setzen(*b.dienst, ORDNER, true);
  fs::remove(wurzel_a / "liste.txt");
  schreiben(wurzel_b / "liste.txt", "eins und zwei", minutes(3));
  ordnerpause_setzen(*a.dienst, ORDNER, false);
  ordnerpause_setzen(*b.dienst, ORDNER, false);

  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_a / "liste.txt") == "eins und zwei" && einig(); }));
  EXPECT_EQ(inhalt(wurzel_b / "liste.txt"), "eins und zwei");
  EXPECT_TRUE(namen_in(papierkorb()).empty());
}

TEST_F(Abgleich, LoeschungLandetImPapierkorb) {
  schreiben(wurzel_a / "alt" / "tief" / "weg.txt", "weg damit");
  schreiben(wurzel_a / "bleibt.txt", "x");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "alt" / "tief" / "weg.txt") && einig(); }));

  fs::remove_all(wurzel_a / "alt");
  ASSERT_TRUE(warten_bis([&] { return !fs::exists(wurzel_b / "alt") && einig(); }));
  EXPECT_EQ(namen_in(papierkorb()), std::vector<std::string>{"weg.txt"});
  EXPECT_EQ(inhalt(papierkorb() / "weg.txt"), "weg damit");
  const auto info = datei_text(xdg.pfad() / "Trash" / "info" / "weg.txt.trashinfo");
  EXPECT_NE(info.find((wurzel_b / "alt" / "tief" / "weg.txt").string()), std::string::npos) << info;
  EXPECT_TRUE(inhalt(wurzel_b / "bleibt.txt"));
  EXPECT_EQ(verlauf(b)[0].art, AktivitaetArt::Geloescht);
}

TEST_F(Abgleich, GleicherInhaltWirdKopiert) {
  const std::string gross(3 << 20, 'g');
  schreiben(wurzel_a / "eins.bin", gross);
  schreiben(wurzel_a / "zwei.bin", gross);
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "zwei.bin") == gross && einig(); }));
  EXPECT_EQ(inhalt(wurzel_b / "eins.bin"), gross);
}

TEST_F(Abgleich, LeereWurzelLoeschtNichts) {
  schreiben(wurzel_a / "a.txt", "a");
  schreiben(wurzel_a / "b" / "c.txt", "c");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "b" / "c.txt") && einig(); }));

  // Looks like a drive that is not mounted: the folder counts as missing.
  fs::remove_all(wurzel_a / "a.txt");
  fs::remove_all(wurzel_a / "b");
  auto wa = arbeiter(a);
  ASSERT_TRUE(warten_bis([&] {
    std::lock_guard sperre(wa->stand_sperre);
    return wa->stand.fehlt;
  }));
  EXPECT_TRUE(inhalt(wurzel_b / "a.txt"));
  EXPECT_TRUE(inhalt(wurzel_b / "b" / "c.txt"));
  for (const auto& [p, h] : stand_von(a)) EXPECT_FALSE(h.empty()) << p;
}

// Root's overrides of file permissions are dropped before the services'
// threads start, so that a folder of mode 000 cannot be listed.
class Unlesbar : public Abgleich {
 protected:
  void SetUp() override {
    ohne.emplace();
    Abgleich::SetUp();
  }
  void TearDown() override {
    std::error_code e;
    fs::permissions(wurzel_a / "zu", fs::perms::owner_all, e);
  }
  std::optional<fennik::test::OhneRechte> ohne;
};

TEST_F(Unlesbar, UnterordnerOhneRechteLoeschtNichts) {
  schreiben(wurzel_a / "zu" / "x.txt", "x");
  schreiben(wurzel_a / "offen.txt", "o");
  starten();
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "zu" / "x.txt") && einig(); }));

  fs::permissions(wurzel_a / "zu", fs::perms::none);
  schreiben(wurzel_a / "neu.txt", "n");
  ASSERT_TRUE(warten_bis([&] { return inhalt(wurzel_b / "neu.txt") && einig(); }));
  EXPECT_EQ(inhalt(wurzel_b / "zu" / "x.txt"), "x");
  EXPECT_FALSE(stand_von(b).at("zu/x.txt").empty());
}

}  // namespace
}  // namespace fennik::dienst::test

// Event payloads, notification texts, the byte sizes and the view task's
// coalescing.

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "browserschale.h"
#include "main/ereignisse.h"
#include "main/programm.h"
#include "plattform/schale/text.h"
#include "plattform/text/utf8.h"

namespace fennik::test {
namespace {

using schnell::EmpfangsEreignis;
using code::EndeGrund;
using schnell::Fortschritt;
using schnell::SendeEreignis;

TEST(Groesse, AnDenGrenzenInBeidenSprachen) {
  struct Fall {
    std::uint64_t n;
    const char* deutsch;
    const char* englisch;
  };
  const Fall faelle[] = {
      {0, "0 B", "0 B"},
      {999, "999 B", "999 B"},
      {1000, "1,0 KB", "1.0 KB"},
      {1536, "1,5 KB", "1.5 KB"},
      {999999, "1000,0 KB", "1000.0 KB"},
      {1000000, "1,0 MB", "1.0 MB"},
      {2500000000ull, "2,5 GB", "2.5 GB"},
      {1500000000000ull, "1500,0 GB", "1500.0 GB"},
  };
  for (const auto& f : faelle) {
    app::ENGLISCH = false;
    EXPECT_EQ(app::groesse_formatieren(f.n), f.deutsch);
    app::ENGLISCH = true;
    EXPECT_EQ(app::groesse_formatieren(f.n), f.englisch);
  }
  // The language is a global of the program, so it is put back for the tests that follow.
  app::ENGLISCH = false;
}

// Compares the payloads as text, so the order of the keys and the absence of spaces count as well
// as the values.
TEST(Nutzlast, SendenUndEmpfangen) {
  // The missing remaining time must appear as null, not be left out.
  Fortschritt f{10, 20, 1, 2, "a/b.txt", 5, std::nullopt};
  const std::string fj =
      R"({"fertig":10,"gesamt":20,"dateien_fertig":1,"dateien_gesamt":2,"datei":"a/b.txt","rate":5,"rest":null})";
  struct Fall {
    SendeEreignis e;
    std::string json;
  };
  // Ende keeps its "name" key in both cases, with null when no recipient is known.
  const Fall faelle[] = {
      {{SendeEreignis::Bereit{}}, R"({"art":"bereit"})"},
      {{SendeEreignis::Schaut{"B"}}, R"({"art":"schaut","name":"B"})"},
      {{SendeEreignis::Laeuft{"B", f}}, R"({"art":"laeuft","name":"B","f":)" + fj + "}"},
      {{SendeEreignis::Unterbrochen{"B"}}, R"({"art":"unterbrochen","name":"B"})"},
      {{SendeEreignis::Ende{EndeGrund::Abgelaufen, std::nullopt}}, R"({"art":"ende","grund":"abgelaufen","name":null})"},
      {{SendeEreignis::Ende{EndeGrund::AbgebrochenDort, "B"}}, R"({"art":"ende","grund":"abgebrochen_dort","name":"B"})"},
  };
  for (const auto& x : faelle) EXPECT_EQ(app::sendeereignis_nutzlast(x.e), x.json);
  // The last four numbers differ, so two swapped fields would show: 3 skipped, 1 for its name, 2
  // at the sender, 10 bytes stored.
  EXPECT_EQ(app::empfangsereignis_nutzlast({EmpfangsEreignis::Fertig{f, "/z", 3, 1, 2, 10}}),
            R"({"art":"fertig","f":)" + fj + R"(,"ordner":"/z","uebersprungen":3,"namen":1,"beim_absender":2,"gespeichert":10})");
  EXPECT_EQ(app::sendeereignis_nutzlast({SendeEreignis::Fertig{"B", f, 1}}),
            R"({"art":"fertig","name":"B","f":)" + fj + R"(,"nicht_lesbar":1})");
  EXPECT_EQ(app::empfangsereignis_nutzlast({EmpfangsEreignis::Unterbrochen{}}), R"({"art":"unterbrochen"})");
  EXPECT_EQ(app::empfangsereignis_nutzlast({EmpfangsEreignis::Ende{EndeGrund::PlatteVoll}}),
            R"({"art":"ende","grund":"platte_voll"})");
}

TEST(Nutzlast, EinPfadOhneGueltigesUtf8KommtMitErsatzzeichenAn) {
  // Never told to listen, the shell only records what the application sends to it.
  BrowserSchale schale;
  app::Schalenanwendung anwendung(schale);
  // The literal is split after \xff because the hex escape would otherwise take the "b" as a
  // further digit. The byte 0xFF occurs in no valid UTF-8.
  anwendung.empfangen_melden(1, "S", {EmpfangsEreignis::Fertig{{3, 3, 1, 1, "x", 0, 0}, "/tmp/a\xff" "b", 0, 0, 0, 3}});
  auto e = schale.protokoll()["ereignisse"];
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["ereignis"], "empfangen");
  EXPECT_EQ(e[0]["nutzlast"]["ordner"], "/tmp/a\xEF\xBF\xBD" "b");
  // The notification came first and names the sender and the size.
  auto b = schale.protokoll()["benachrichtigt"];
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["titel"], "Empfangen");
  EXPECT_EQ(b[0]["text"], "1 Datei (3 B) von S ist da.");
  // One replacement character per bad byte: two for the overlong C0 AF and three for the surrogate
  // ED A0 80, five in all. The valid four-byte character at the end stays as it is.
  EXPECT_EQ(plattform::utf8::ersetzen("a\xC0\xAF\xED\xA0\x80z\xF0\x9F\x98\x80"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xF0\x9F\x98\x80");
}

// The size in the receiver's text is the bytes stored, not the progress: the last case has 9 bytes
// done but reports 7.
TEST(Benachrichtigung, WasAnkamUndWarumDerRestNicht) {
  using F = EmpfangsEreignis::Fertig;
  using S = SendeEreignis::Fertig;
  const Fortschritt vier{9, 9, 1, 4, "", 0, 0};
  struct Fall {
    F e;
    const char* deutsch;
    const char* englisch;
  };
  // Reasons with a count of zero are left out. What neither the names nor the sender explain is
  // put down to storing here: 3 skipped, less 1 and 1, leaves 1. Zero files take the plural, one
  // file the singular.
  const Fall faelle[] = {
      {F{{2500000, 2500000, 2, 2, "", 0, 0}, "/z", 0, 0, 0, 2500000}, "2 Dateien (2,5 MB) von PC sind da.",
       "2 files (2.5 MB) from PC have arrived."},
      {F{{3, 3, 1, 1, "", 0, 0}, "/z", 0, 0, 0, 3}, "1 Datei (3 B) von PC ist da.", "1 file (3 B) from PC has arrived."},
      {F{vier, "/z", 3, 3, 0, 3}, "1 Datei (3 B) von PC ist da. Übersprungen: 3 Dateien (3 mit Namen, die nicht übertragen werden).",
       "1 file (3 B) from PC has arrived. Skipped: 3 files (3 with names that are not transferred)."},
      {F{{9, 9, 0, 3, "", 0, 0}, "/z", 3, 1, 1, 0},
       "0 Dateien (0 B) von PC sind da. Übersprungen: 3 Dateien (1 mit Namen, die nicht übertragen werden, 1 beim Absender nicht lesbar, 1 hier nicht speicherbar).",
       "0 files (0 B) from PC have arrived. Skipped: 3 files (1 with names that are not transferred, 1 not readable at the sender, 1 could not be stored here)."},
      {F{{9, 9, 3, 4, "", 0, 0}, "/z", 1, 0, 1, 7}, "3 Dateien (7 B) von PC sind da. Übersprungen: 1 Datei (1 beim Absender nicht lesbar).",
       "3 files (7 B) from PC have arrived. Skipped: 1 file (1 not readable at the sender)."},
  };
  struct SFall {
    S e;
    const char* deutsch;
    const char* englisch;
  };
  // The total is named only when some files are missing: 2 of 2 reads "2 files", 1 of 4 reads "1
  // of 4 files". The size is the progress made, 3 of 9 bytes in the last case.
  const SFall senden[] = {
      {S{"Ben", {1500, 1500, 2, 2, "", 0, 0}, 0}, "Ben hat 2 Dateien (1,5 KB) bekommen.", "Ben received 2 files (1.5 KB)."},
      {S{"Ben", {3, 3, 1, 1, "", 0, 0}, 0}, "Ben hat 1 Datei (3 B) bekommen.", "Ben received 1 file (3 B)."},
      {S{"Ben", {3, 9, 1, 4, "", 0, 0}, 1}, "Ben hat 1 von 4 Dateien (3 B) bekommen. Nicht lesbar: 1 Datei.",
       "Ben received 1 of 4 files (3 B). Not readable: 1 file."},
  };
  // Runs every case in both languages, so a text changed in only one of them is noticed.
  for (const bool englisch : {false, true}) {
    app::ENGLISCH = englisch;
    for (const auto& f : faelle) EXPECT_EQ(app::empfangstext("PC", f.e), englisch ? f.englisch : f.deutsch);
    for (const auto& f : senden) EXPECT_EQ(app::sendetext(f.e), englisch ? f.englisch : f.deutsch);
  }
  app::ENGLISCH = false;
}

// Each kind of notice must do three things: show a notification, send an event and ask for a new
// view.
TEST(Nutzlast, JederHinweisGibtBenachrichtigungEreignisUndAnsicht) {
  BrowserSchale schale;
  // Shared with the reporter, so the test can see afterwards that the flag was set.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  app::FensterMelder melder(schale, flag);
  melder.hinweis_melden({dienst::Hinweis::Einladung{"<b>Ana</b>", "Fotos"}});
  melder.hinweis_melden({dienst::Hinweis::Konflikt{"Fotos", "a.txt"}});
  melder.hinweis_melden({dienst::Hinweis::Entkoppelt{"Ben"}});
  auto p = schale.protokoll();
  ASSERT_EQ(p["benachrichtigt"].size(), 3u);
  // Markup in a name passes through unchanged, in the notification as in the payload; neither
  // strips or escapes it.
  EXPECT_EQ(p["benachrichtigt"][0]["text"], "<b>Ana</b> möchte „Fotos“ mit dir teilen.");
  EXPECT_EQ(app::hinweis_nutzlast({dienst::Hinweis::Einladung{"<b>Ana</b>", "Fotos"}}),
            R"({"art":"einladung","von":"<b>Ana</b>","ordner":"Fotos"})");
  // Events keep the order of the calls, so the index tells which notice each one belongs to.
  EXPECT_EQ(p["ereignisse"][0]["nutzlast"]["von"], "<b>Ana</b>");
  EXPECT_EQ(p["ereignisse"][1]["nutzlast"]["art"], "konflikt");
  EXPECT_EQ(p["ereignisse"][2]["nutzlast"]["name"], "Ben");
  EXPECT_TRUE(flag->load());
}

// Plays the view task by hand: ansicht_runde returns true when it has built and sent a view, false
// when the flag was not set.
TEST(Ansicht, ZehnAenderungenEineRundeEinEreignis) {
  std::atomic<bool> flag{true};
  int gebaut = 0, gesendet = 0;
  // A hook that runs inside the build, to place a change at exactly that moment without a second
  // thread.
  std::function<void()> waehrend_bau;
  const auto bauen = [&] {
    ++gebaut;
    if (waehrend_bau) waehrend_bau();
    return std::string("{}");
  };
  const auto senden = [&](std::string) { ++gesendet; };
  // Created set: the first round pushes without any change.
  EXPECT_TRUE(app::ansicht_runde(flag, bauen, senden));
  // The round before has used up the flag, so this one neither builds nor sends.
  EXPECT_FALSE(app::ansicht_runde(flag, bauen, senden));
  // The flag holds no count: ten changes before a round leave it just as set as one would.
  for (int i = 0; i < 10; ++i) flag.exchange(true);
  EXPECT_TRUE(app::ansicht_runde(flag, bauen, senden));
  EXPECT_EQ(gesendet, 2);
  // A change during the build brings exactly one more.
  flag = true;
  // This change arrives after the round has begun and must survive it. That works only if the flag
  // is cleared before the build; cleared afterwards, the change would be lost and the page would
  // keep an old view.
  waehrend_bau = [&] { flag.exchange(true); };
  EXPECT_TRUE(app::ansicht_runde(flag, bauen, senden));
  // Without the hook the next build sets no flag, so the rounds come to rest.
  waehrend_bau = nullptr;
  EXPECT_TRUE(app::ansicht_runde(flag, bauen, senden));
  EXPECT_FALSE(app::ansicht_runde(flag, bauen, senden));
  // One initial view, one for the ten changes, and two around the change during the build.
  EXPECT_EQ(gesendet, 4);
  // As many builds as events: no view is built and then thrown away.
  EXPECT_EQ(gebaut, 4);
}

}  // namespace
}  // namespace fennik::test

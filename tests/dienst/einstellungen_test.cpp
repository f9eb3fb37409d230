/*
 * Checks how the settings record becomes JSON text, how such text becomes a record again, and how
 * the file on disk fares around both. The plain tests pass strings through speicher_schreiben and
 * speicher_lesen in memory; the fixture tests work in a temporary folder with einstellungen_laden,
 * einstellungen_schreiben and EinstellungenSchreiber. A draft takes its rank when entwurf_machen
 * is called, so drafts have to be made in the order of the changes, whatever order they are
 * written in. The last test runs the saver against a pool whose thread it blocks on purpose.
 */
#include "dienst/einstellungen.h"

#include "plattform/laufzeit/laufzeit.h"
#include "plattform/laufzeit/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace fennik::dienst;

namespace {

// Binary mode leaves every byte as it is, so comparisons are exact. A file that cannot be opened
// gives an empty string, not an error.
std::string lesen(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opening truncates, so the old content is replaced whole. The stream is a temporary and closes at
// the end of the statement, before the next step of a test reads the file.
void anlegen(const fs::path& p, const std::string& inhalt) { std::ofstream(p, std::ios::binary) << inhalt; }

// The set sorts the names, because a directory iterator gives them in no fixed order.
std::set<std::string> namen_in(const fs::path& ordner) {
  std::set<std::string> namen;
  for (const auto& e : fs::directory_iterator(ordner)) namen.insert(e.path().filename().string());
  return namen;
}

// Gives each test a new folder, so the names for files put aside start out free in each of them.
class Einstellungsdatei : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place and needs a writable buffer; afterwards muster holds
    // the real path.
    std::string muster = (fs::path(::testing::TempDir()) / "einst-XXXXXX").string();
    ASSERT_NE(::mkdtemp(muster.data()), nullptr);
    ordner_ = muster;
  }
  void TearDown() override { fs::remove_all(ordner_); }
  fs::path ordner_;
};

// Pins the layout byte for byte: key order, two spaces per level, empty lists on one line, an
// unset language as null and no line break at the end. A change to any of these changes the file
// users have on disk.
TEST(Einstellungen, ErsterStartBytegenau) {
  Speicher s;
  s.name = "PC";
  auto text = speicher_schreiben(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"name\": \"PC\",\n"
            "  \"partner\": [],\n"
            "  \"ordner\": [],\n"
            "  \"einladungen\": [],\n"
            "  \"alle_pausiert\": false,\n"
            "  \"autostart\": false,\n"
            "  \"tray_erklaert\": false,\n"
            "  \"sprache\": null\n"
            "}");
}

// Fills the record with values the writer has to treat with care: quotes, backslash, tab, a slash
// that stays bare, text beyond ASCII, a control character, and contact times that are positive,
// missing and negative. The switches alternate true, false, true, so two neighbours swapped by
// mistake would show.
Speicher voller_speicher() {
  Speicher s;
  s.name = "Küche \"PC\" \\ \t/";
  s.partner = {{"a1", "Jürgens Laptop", 1700000000000}, {"b2", "Büro", std::nullopt}, {"c3", "x", -5}};
  s.ordner = {{"0123456789abcdef01234567", "Fotos – Urlaub", "/home/ö/Bilder", {"a1", "b2"}, true, {"b2"}},
              {"f00", "Leer", "/leer", {}, false, {}}};
  s.einladungen = {{"ord1", "Musik\x01\x7f\n", "a1"}};
  s.alle_pausiert = true;
  s.tray_erklaert = true;
  s.sprache = "en";
  return s;
}

// Checks both directions with one record: the text must match exactly, and reading it must give an
// equal record. A round trip alone would miss a mistake that writer and reader share.
TEST(Einstellungen, VollerSpeicherBytegenauUndZurueck) {
  std::string erwartet = R"J({
  "name": "Küche \"PC\" \\ \t/",
  "partner": [
    {
      "id": "a1",
      "name": "Jürgens Laptop",
      "zuletzt": 1700000000000
    },
    {
      "id": "b2",
      "name": "Büro",
      "zuletzt": null
    },
    {
      "id": "c3",
      "name": "x",
      "zuletzt": -5
    }
  ],
  "ordner": [
    {
      "id": "0123456789abcdef01234567",
      "name": "Fotos – Urlaub",
      "pfad": "/home/ö/Bilder",
      "partner": [
        "a1",
        "b2"
      ],
      "pausiert": true,
      "einladen": [
        "b2"
      ]
    },
    {
      "id": "f00",
      "name": "Leer",
      "pfad": "/leer",
      "partner": [],
      "pausiert": false,
      "einladen": []
    }
  ],
  "einladungen": [
    {
      "ordner": "ord1",
      "name": "Musik\u0001<DEL>\n",
      "von": "a1"
    }
  ],
  "alle_pausiert": true,
  "autostart": false,
  "tray_erklaert": true,
  "sprache": "en"
})J";
  erwartet.replace(erwartet.find("<DEL>"), 5, "\x7f");

  const Speicher s = voller_speicher();
  auto text = speicher_schreiben(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, erwartet);

  auto zurueck = speicher_lesen(*text);
  ASSERT_TRUE(zurueck) << zurueck.fehler().beschreibung();
  EXPECT_EQ(*zurueck, s);
}

TEST(Einstellungen, KeinGueltigesUtf8WirdNichtGeschrieben) {
  // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, an overlong slash,
  // the surrogate U+D800, and U+110000, one past the last code point.
  const char* kaputt[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const char* k : kaputt) {
    Speicher s;
    s.name = "PC";
    s.ordner = {{"f00", "Ordner", fs::path(std::string("/home/") + k), {"a1"}, false, {}}};
    EXPECT_FALSE(speicher_schreiben(s));
    // The bad path has to go first, so that the second refusal can come from the partner name
    // alone.
    s.ordner.clear();
    s.partner = {{"a1", std::string("Name") + k, std::nullopt}};
    EXPECT_FALSE(speicher_schreiben(s));
  }
}

// One case of the reader: the text and the record it gives, or none when the
// file must count as unreadable.
struct LeseFall {
  const char* fall;
  std::string text;
  std::optional<Speicher> erwartet;
};

// Starts from a record with just the name "PC", so a row states only what its text adds to that.
Speicher mit(std::function<void(Speicher&)> aendern) {
  Speicher s;
  s.name = "PC";
  aendern(s);
  return s;
}

// Runs the reader over a table of texts. The object form goes by key and the list form by
// position; in both, trailing optional fields may be missing, while a missing required field, a
// wrong type or a surplus list entry makes the whole text unreadable.
TEST(Einstellungen, LeserRegeln) {
  const Speicher nur_name = mit([](Speicher&) {});
  const std::string p = R"("partner":[{"id":"a1","name":"Ben")";  // a partner still open
  // These prefixes stop right after the opening bracket, so a row has to close its entry, the list
  // and the outer object itself. With p, which stops inside the partner, the ending is }]}.
  const std::string o = R"({"name":"PC","ordner":[)";
  const std::string e = R"({"name":"PC","einladungen":[)";
  // The limits sit in neighbouring rows. A settings list may have one to eight entries, and nine
  // fail; a folder needs four, so three fail and seven are too many. The contact time must be a
  // whole number within int64: 9223372036854775807 is read, one more is refused, and so are 1.5
  // and 1e3. An id of 24 hex digits is lowered, but one with a G among its 24 characters stays as
  // written.
  const LeseFall faelle[] = {
      {"nur name", R"({"name":"PC"})", nur_name},
      {"leere datei", "", {}},
      {"nur leerraum", " \n\t\r ", {}},
      {"byte order mark", "\xEF\xBB\xBF{\"name\":\"PC\"}", {}},
      {"leeres objekt", "{}", {}},
      {"leere liste", "[]", {}},
      {"kein record", R"("PC")", {}},
      {"name null", R"({"name":null})", {}},
      {"name zahl", R"({"name":5})", {}},
      {"gross geschrieben", R"({"Name":"PC"})", {}},
      {"leerraum danach", "{\"name\":\"PC\"} \t\r\n", nur_name},
      {"zeichen danach", R"({"name":"PC"}x)", {}},
      {"zweiter wert", R"({"name":"PC"}{})", {}},
      {"kaputtes json", R"({"name":"PC",})", {}},
      {"escape gelesen", R"({"name":"K\u00fcche\/"})", mit([](Speicher& s) { s.name = "Küche/"; })},
      {"unbekannter schluessel", R"({"neu":{"a":[1,2.5,null]},"name":"PC"})", nur_name},
      {"doppelter schluessel", R"({"name":"PC","name":"PC"})", {}},
      // Only the keys the reader reads may not repeat; unknown values are skipped whole.
      {"doppelter unbekannter", R"({"name":"PC","x":1,"x":1})", nur_name},
      {"doppelt im partner", R"({"name":"PC",)" + p + R"(,"id":"a1"}]})", {}},
      {"doppelt in unbekanntem wert", R"({"name":"PC","x":{"y":1,"y":2}})", nur_name},
      {"doppelt tief in unbekanntem wert", R"({"name":"n","x":{"a":1,"a":2}})",
       mit([](Speicher& s) { s.name = "n"; })},
      {"doppelter unbekannter im partner", R"({"name":"PC",)" + p + R"(,"x":1,"x":[{"y":1,"y":1}]}]})",
       mit([](Speicher& s) { s.partner = {{"a1", "Ben", {}}}; })},
      {"doppelt im ordner", o + R"({"id":"f","name":"F","pfad":"/f","partner":[],"pfad":"/g"}]})", {}},
      {"liste mit fuenf", R"(["PC",[],[],[],true])", mit([](Speicher& s) { s.alle_pausiert = true; })},
      {"liste mit einem", R"(["PC"])", nur_name},
      {"liste mit acht", R"(["PC",[],[],[],false,true,true,"de"])", mit([](Speicher& s) {
         // Entries six to eight are autostart, tray_erklaert and sprache, in the order the writer
         // puts them. The false in fifth place is alle_pausiert and equals the default.
         s.autostart = s.tray_erklaert = true;
         s.sprache = "de";
       })},
      {"liste mit neun", R"(["PC",[],[],[],false,false,false,null,1])", {}},
      {"schalter null", R"({"name":"PC","alle_pausiert":null})", {}},
      {"schalter als zahl", R"({"name":"PC","autostart":1})", {}},
      {"sprache null", R"({"name":"PC","sprache":null})", nur_name},
      {"sprache zahl", R"({"name":"PC","sprache":1})", {}},
      {"partner kein array", R"({"name":"PC","partner":{}})", {}},
      {"partner als liste", R"({"name":"PC","partner":[["a1","Ben"]]})",
       mit([](Speicher& s) { s.partner = {{"a1", "Ben", std::nullopt}}; })},
      {"partner liste zu kurz", R"({"name":"PC","partner":[["a1"]]})", {}},
      {"partner liste zu lang", R"({"name":"PC","partner":[["a1","Ben",1,2]]})", {}},
      {"partner ohne name", R"({"name":"PC","partner":[{"id":"a1"}]})", {}},
      {"zuletzt fehlt", "{\"name\":\"PC\"," + p + "}]}", mit([](Speicher& s) { s.partner = {{"a1", "Ben", {}}}; })},
      {"zuletzt null", "{\"name\":\"PC\"," + p + ",\"zuletzt\":null}]}",
       mit([](Speicher& s) { s.partner = {{"a1", "Ben", {}}}; })},
      {"zuletzt negativ", "{\"name\":\"PC\"," + p + ",\"zuletzt\":-12}]}",
       mit([](Speicher& s) { s.partner = {{"a1", "Ben", -12}}; })},
      {"zuletzt groesste", "{\"name\":\"PC\"," + p + ",\"zuletzt\":9223372036854775807}]}",
       mit([](Speicher& s) { s.partner = {{"a1", "Ben", INT64_MAX}}; })},
      {"zuletzt kleinste", "{\"name\":\"PC\"," + p + ",\"zuletzt\":-9223372036854775808}]}",
       mit([](Speicher& s) { s.partner = {{"a1", "Ben", INT64_MIN}}; })},
      {"zuletzt zu gross", "{\"name\":\"PC\"," + p + ",\"zuletzt\":9223372036854775808}]}", {}},
      {"zuletzt zu klein", "{\"name\":\"PC\"," + p + ",\"zuletzt\":-9223372036854775809}]}", {}},
      {"zuletzt bruch", "{\"name\":\"PC\"," + p + ",\"zuletzt\":1.5}]}", {}},
      {"zuletzt exponent", "{\"name\":\"PC\"," + p + ",\"zuletzt\":1e3}]}", {}},
      {"zuletzt text", "{\"name\":\"PC\"," + p + ",\"zuletzt\":\"5\"}]}", {}},
      {"ordner ohne schalter und einladen", o + R"({"id":"f","name":"F","pfad":"/f","partner":["a1"]}]})",
       mit([](Speicher& s) { s.ordner = {{"f", "F", "/f", {"a1"}, false, {}}}; })},
      {"ordner ohne partner", o + R"({"id":"f","name":"F","pfad":"/f"}]})", {}},
      {"ordner id gross", o + R"({"id":"0123456789ABCDEF01234567","name":"F","pfad":"/f","partner":[]}]})",
       mit([](Speicher& s) { s.ordner = {{"0123456789abcdef01234567", "F", "/f", {}, false, {}}}; })},
      {"einladung id gross", e + R"({"von":"a1","name":"M","ordner":"0123456789ABCDEF0123456a"}]})",
       mit([](Speicher& s) { s.einladungen = {{"0123456789abcdef0123456a", "M", "a1"}}; })},
      {"ordner id gross kein hex", o + R"({"id":"0123456789ABCDEFG1234567","name":"F","pfad":"/f","partner":[]}]})",
       mit([](Speicher& s) { s.ordner = {{"0123456789ABCDEFG1234567", "F", "/f", {}, false, {}}}; })},
      {"ordner partner mit zahl", o + R"({"id":"f","name":"F","pfad":"/f","partner":["a1",2]}]})", {}},
      {"ordner pfad null", o + R"({"id":"f","name":"F","pfad":null,"partner":[]}]})", {}},
      {"ordner als liste", o + R"(["f","F","/f",[],true]]})",
       mit([](Speicher& s) { s.ordner = {{"f", "F", "/f", {}, true, {}}}; })},
      {"ordner liste zu kurz", o + R"(["f","F","/f"]]})", {}},
      {"ordner liste zu lang", o + R"(["f","F","/f",[],true,[],1]]})", {}},
      {"einladung", e + R"({"von":"a1","name":"M","ordner":"f"}]})",
       mit([](Speicher& s) { s.einladungen = {{"f", "M", "a1"}}; })},
      {"einladung ohne von", e + R"({"ordner":"f","name":"M"}]})", {}},
      {"einladung als liste", e + R"(["f","M","a1"]]})", mit([](Speicher& s) { s.einladungen = {{"f", "M", "a1"}}; })},
      {"einladung liste zu kurz", e + R"(["f","M"]]})", {}},
      {"einladung liste zu lang", e + R"(["f","M","a1",null]]})", {}},
      {"einladung kein record", e + R"("f"]})", {}},
  };
  for (const auto& f : faelle) {
    auto r = speicher_lesen(f.text);
    // A refused text has no record to compare, so the row ends here.
    if (!f.erwartet) {
      EXPECT_FALSE(r) << f.fall;
      continue;
    }
    // Reports the failure and goes on, so one bad row does not hide the rest; *r must not be read
    // when r holds an error.
    if (!r) {
      ADD_FAILURE() << f.fall << ": " << r.fehler().beschreibung();
      continue;
    }
    EXPECT_EQ(*r, *f.erwartet) << f.fall;
  }
}

// The invitation has no "von". The message must name the record type that failed, which tells a
// reader of the log where in the file to look; the rest of the wording is left open.
TEST(Einstellungen, FehlertextNenntDenRecord) {
  auto r = speicher_lesen(R"({"name":"PC","einladungen":[{"ordner":"f","name":"M"}]})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.fehler().beschreibung().find("struct Einladung"), std::string::npos) << r.fehler().beschreibung();
}

// The steps share one folder and build on each other: each unreadable file takes the next free
// name, first .defekt, then .defekt.2, then .defekt.3. Reordering them changes the expected names.
TEST_F(Einstellungsdatei, UnlesbareDateiWirdBeiseiteGelegt) {
  const fs::path datei = ordner_ / "einstellungen.json";

  // Missing: the defaults, and nothing on disk.
  EXPECT_EQ(einstellungen_laden(ordner_), Speicher{});
  EXPECT_TRUE(namen_in(ordner_).empty());

  // Readable, in the array form: read and left where it is.
  anlegen(datei, R"(["Ich"])");
  EXPECT_EQ(einstellungen_laden(ordner_).name, "Ich");
  EXPECT_EQ(lesen(datei), R"(["Ich"])");

  // Unreadable: the defaults, and the file kept beside under a free name.
  anlegen(datei, R"({"name":"Ich","partner":[{"id":"a1"}]})");
  // The JSON is well formed, but the partner lacks its name, and that is enough to reject the
  // whole file.
  EXPECT_EQ(einstellungen_laden(ordner_), Speicher{});
  EXPECT_FALSE(fs::exists(datei));
  EXPECT_EQ(lesen(ordner_ / "einstellungen.json.defekt"), R"({"name":"Ich","partner":[{"id":"a1"}]})");

  anlegen(datei, "zweiter");
  EXPECT_EQ(einstellungen_laden(ordner_), Speicher{});
  // The first file put aside must survive the second, since it may be the last copy of somebody's
  // settings.
  EXPECT_EQ(lesen(ordner_ / "einstellungen.json.defekt"), R"({"name":"Ich","partner":[{"id":"a1"}]})");
  EXPECT_EQ(lesen(ordner_ / "einstellungen.json.defekt.2"), "zweiter");

  // One that cannot be read at all (a folder in its place) goes aside too.
  fs::create_directory(datei);
  EXPECT_EQ(einstellungen_laden(ordner_), Speicher{});
  EXPECT_TRUE(fs::is_directory(ordner_ / "einstellungen.json.defekt.3"));

  // The first save then writes the defaults beside what was kept.
  Speicher s;
  s.name = "PC";
  // The text is used without a check because a record holding just "PC" is valid UTF-8 and can be
  // written.
  ASSERT_TRUE(einstellungen_schreiben(ordner_, *speicher_schreiben(s)));
  EXPECT_EQ(einstellungen_laden(ordner_), s);
  // Comparing the full set of names also proves that the save left no extra file behind.
  EXPECT_EQ(namen_in(ordner_), (std::set<std::string>{"einstellungen.json", "einstellungen.json.defekt",
                                                      "einstellungen.json.defekt.2", "einstellungen.json.defekt.3"}));
}

// The rank of a save is fixed when its draft is made, not when it is written. Here "alt" is
// drafted first and written last, and "neu" has to stay in the file.
TEST_F(Einstellungsdatei, AelteresSpeichernUeberschreibtNeueresNicht) {
  EinstellungenSchreiber schreiber(ordner_ / "daten");  // created by the first write
  Speicher s;
  s.name = "alt";
  auto alt = schreiber.entwurf_machen(s);
  s.name = "neu";
  auto neu = schreiber.entwurf_machen(s);
  // Copied now, because the draft is moved away in the next step.
  const std::string neuer_text = *neu.text;

  ASSERT_TRUE(schreiber.entwurf_schreiben(std::move(neu)));
  // A dropped draft still counts as success: what the file holds is newer than what the caller
  // wanted to save.
  ASSERT_TRUE(schreiber.entwurf_schreiben(std::move(alt)));  // too late: dropped
  EXPECT_EQ(lesen(ordner_ / "daten" / "einstellungen.json"), neuer_text);
  EXPECT_FALSE(fs::exists(ordner_ / "daten" / "einstellungen.neu"));

  // A record that cannot become text leaves the file as it was.
  s.ordner = {{"f", "F", fs::path("/\xff"), {}, false, {}}};
  // The path is not UTF-8, so there is no text. The draft can still be made; the error comes back
  // when it is written.
  EXPECT_FALSE(schreiber.entwurf_schreiben(schreiber.entwurf_machen(s)));
  EXPECT_EQ(lesen(ordner_ / "daten" / "einstellungen.json"), neuer_text);

  // A failed draft must not block the ones after it, so a valid record has to get through again.
  s.ordner.clear();
  s.name = "neuer";
  ASSERT_TRUE(schreiber.entwurf_schreiben(schreiber.entwurf_machen(s)));
  EXPECT_EQ(einstellungen_laden(ordner_ / "daten").name, "neuer");
}

// The saver on the pool: a save returns while the pool is busy, what
// arrives meanwhile is merged into the newest text, and the end of the
// schreiber writes what still waits.
TEST_F(Einstellungsdatei, SpeichererImPoolVerschmilztUndVerliertNichts) {
  fennik::plattform::laufzeit::Laufzeit laufzeit(1, 1);
  laufzeit.starten();
  const auto ausfuehrer = laufzeit.ausfuehrer();
  const fs::path datei = ordner_ / "daten" / "einstellungen.json";

  // Two rounds: in the first abwarten brings the text to disk, in the second the destructor of the
  // schreiber has to do it.
  for (const bool abwarten : {true, false}) {
    SCOPED_TRACE(abwarten ? "abwarten" : "Ende des Schreibers");
    // Without this the second round would find the file of the first, and its checks would prove
    // nothing.
    fs::remove_all(ordner_ / "daten");
    // The one pool thread is held until the saves are handed over.
    std::promise<void> frei;
    // Shared, because the lambda keeps its own copy of the future and a plain std::future cannot
    // be copied.
    auto halt = frei.get_future().share();
    fennik::plattform::laufzeit::im_pool_starten(ausfuehrer, [halt] { halt.wait(); });
    // Lives outside the block, since it is compared once more after the schreiber has ended.
    std::string letzter;
    {
      EinstellungenSchreiber schreiber(ordner_ / "daten");
      Speicher s;
      for (int i = 1; i <= 5; ++i) {
        s.name = "Name " + std::to_string(i);
        auto e = schreiber.entwurf_machen(s);
        if (i == 5) letzter = *e.text;
        schreiber.abgeben(std::move(e), ausfuehrer);
      }
      // An older text handed over late is dropped.
      s.name = "alt";
      auto alt = schreiber.entwurf_machen(s);
      // This draft was made sixth and would rank as the newest. Setting its number back to 1 makes
      // it older than the fifth, which must win.
      alt.nummer = 1;
      schreiber.abgeben(std::move(alt), ausfuehrer);
      // Handing over does not write on the calling thread, and the pool thread is still held, so
      // there can be no file yet.
      EXPECT_FALSE(fs::exists(datei));
      if (abwarten) {
        // The pool thread is released only at the end of the round, so abwarten would hang here if
        // it relied on a job in the pool.
        schreiber.abwarten();
        EXPECT_EQ(lesen(datei), letzter);
      }
    }
    // In the second round this shows that the destructor wrote the text while the pool was still
    // blocked.
    EXPECT_EQ(lesen(datei), letzter);
    // Whatever abgeben left in the pool gets to run only now, after the schreiber is gone. The
    // release must also come before the shutdown below, which would otherwise wait for the held
    // job.
    frei.set_value();
  }
  laufzeit.anhalten();
  laufzeit.warten();
}

}  // namespace

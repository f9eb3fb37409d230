// A folder's worker: its state files written and read back at start, its
// counts, and its watcher on a real folder.

#include <future>
#include <thread>

#include "dienst/ansicht.h"
#include "plattform/laufzeit/pool.h"

#include "ordner_hilfe.h"

namespace fennik::dienst::test {
namespace {

namespace fs = std::filesystem;

// A live entry with a hash of 64 characters; its negative time is valid. The entry below leaves
// the hash out altogether, which the reader takes like a null.
const std::string EINTRAG_A =
    R"({"pfad":"a","groesse":3,"geaendert":-5,"hash":")" + std::string(64, 'a') + R"(","version":{"x":1},"autor":"x"})";
const std::string EINTRAG_OHNE_HASH = R"({"pfad":"b","groesse":0,"geaendert":1,"version":{},"autor":"y"})";

TEST(Zustandsdateien, Manifest) {
  struct Fall {
    std::string text;
    int eintraege;  // -1: refused
  };
  // Accepted are white space around the text, unknown fields, and arrays in place of objects if
  // their values come in field order. An array must hold a null for a missing hash: six values
  // pass, five do not. Equal keys inside "eintraege" fall together into one entry, while a field
  // given twice, be it "eintraege" or "pfad", refuses the whole text. So do a missing "autor", a
  // negative or fractional size, anything but white space after the end, and a key that is not
  // UTF-8.
  const Fall faelle[] = {
      {R"({"eintraege":{"a":)" + EINTRAG_A + R"(,"b":)" + EINTRAG_OHNE_HASH + "}}", 2},
      {" \t\r\n{\"eintraege\":{}} \n", 0},
      {R"({"andere":[1,{"x":2}],"eintraege":{"a":)" + EINTRAG_A + "}}", 1},
      {R"([{"a":["a",3,5,null,{"x":1},"x"]}])", 1},
      {R"({"eintraege":{"a":)" + EINTRAG_A + R"(,"a":)" + EINTRAG_OHNE_HASH + "}}", 1},
      {R"({"eintraege":{"a":{"pfad":"a","groesse":0,"geaendert":1,"hash":null,"version":{},"autor":"y","neu":7}}})", 1},
      {"{}", -1},
      {"[]", -1},
      {"[{},{}]", -1},
      {"kein json", -1},
      {R"({"eintraege":{}}x)", -1},
      {R"({"eintraege":{},"eintraege":{}})", -1},
      {R"({"eintraege":[]})", -1},
      {R"({"eintraege":{"a":{"pfad":"a","groesse":0,"geaendert":1,"version":{}}}})", -1},
      {R"({"eintraege":{"a":{"pfad":"a","groesse":-1,"geaendert":1,"version":{},"autor":"y"}}})", -1},
      {R"({"eintraege":{"a":{"pfad":"a","groesse":1.5,"geaendert":1,"version":{},"autor":"y"}}})", -1},
      {R"({"eintraege":{"a":{"pfad":"a","pfad":"a","groesse":1,"geaendert":1,"version":{},"autor":"y"}}})", -1},
      {R"({"eintraege":{"a":["a",3,5,{"x":1},"x"]}})", -1},
      {"{\"eintraege\":{\"\xff\":" + EINTRAG_A + "}}", -1},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    auto m = manifest_lesen(f.text);
    if (f.eintraege < 0) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m) << m.fehler().beschreibung();
    EXPECT_EQ(m->size(), static_cast<std::size_t>(f.eintraege));
  }
  // The later of two equal keys counts; a missing hash is a deleted file.
  auto m = manifest_lesen(R"({"eintraege":{"a":)" + EINTRAG_A + R"(,"a":)" + EINTRAG_OHNE_HASH + "}}");
  ASSERT_TRUE(m);
  // The entry under the key "a" names the path "b": the reader does not compare the two.
  EXPECT_EQ(m->at("a").pfad, "b");
  EXPECT_FALSE(m->at("a").hash);
}

TEST(Zustandsdateien, Verlauf) {
  struct Fall {
    std::string text;
    int eintraege;  // -1: refused
  };
  // One bad entry refuses the whole history: the second text fails on ["B"] although the object
  // after it is sound. The names of the kinds must match exactly, so "Neu" fails where "neu"
  // passes. 9223372036854775808 is one more than a signed 64-bit number can hold.
  const Fall faelle[] = {
      {R"([{"zeit":2,"wer":"B","art":"neu","pfad":"a"},{"zeit":-1,"wer":"B","art":"konflikt","pfad":"b"}])", 2},
      {R"( [ ["B"], {"zeit":1,"wer":"B","art":"geaendert","pfad":"a"} ] )", -1},
      {R"([[1,"B","geloescht","a"],{"zeit":1,"wer":"B","art":"geaendert","pfad":"a","mehr":null}])", 2},
      {"[]", 0},
      {"{}", -1},
      {R"([{"zeit":1,"wer":"B","art":"umbenannt","pfad":"a"}])", -1},
      {R"([{"zeit":1,"wer":"B","art":"Neu","pfad":"a"}])", -1},
      {R"([{"zeit":1,"wer":"B","art":3,"pfad":"a"}])", -1},
      {R"([{"zeit":1,"wer":"B","pfad":"a"}])", -1},
      {R"([{"zeit":1,"zeit":1,"wer":"B","art":"neu","pfad":"a"}])", -1},
      {R"([{"zeit":1.5,"wer":"B","art":"neu","pfad":"a"}])", -1},
      {R"([{"zeit":9223372036854775808,"wer":"B","art":"neu","pfad":"a"}])", -1},
      {R"([{"zeit":1,"wer":2,"art":"neu","pfad":"a"}])", -1},
      {R"([] [])", -1},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    auto v = verlauf_lesen(f.text);
    if (f.eintraege < 0) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v) << v.fehler().beschreibung();
    EXPECT_EQ(v->size(), static_cast<std::size_t>(f.eintraege));
  }
  // As an array an entry gives its values in the order time, who, kind, path.
  auto v = verlauf_lesen(R"([[-7,"B","geloescht","x/y"]])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at(0), (Aktivitaet{-7, "B", AktivitaetArt::Geloescht, "x/y"}));
}

TEST(Zustandsdateien, GeschriebenWieGelesen) {
  EXPECT_EQ(manifest_text({}), R"({"eintraege":{}})");
  EXPECT_EQ(verlauf_text({}), "[]");

  Eintraege m;
  // Entered out of order on purpose, both the paths and the version counters, and with quotation
  // marks in the path, so that sorting and escaping have something to do.
  m.emplace("b/\"x\"", proto::Eintrag{"b/\"x\"", 3, -5, std::string(64, 'a'), {{"z", 2}, {"a", 1}}, "z"});
  m.emplace("a", proto::Eintrag{"a", 0, 7, std::nullopt, {}, "a"});
  const auto text = manifest_text(m);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The keys come out sorted whatever the order of insertion, and the quotation marks in the
  // second key are escaped.
  EXPECT_LT(text.find("\"a\":"), text.find("\"b/\\\"x\\\"\":"));
  auto gelesen = manifest_lesen(text);
  ASSERT_TRUE(gelesen);
  EXPECT_EQ(*gelesen, m);

  const std::deque<Aktivitaet> v{{-7, "Be\xC3\xA4", AktivitaetArt::Konflikt, "x/y"},
                                 {3, "A", AktivitaetArt::Neu, "a"},
                                 {4, "A", AktivitaetArt::Blockiert, "b"}};
  EXPECT_EQ(verlauf_text(v), R"([{"zeit":-7,"wer":"Beä","art":"konflikt","pfad":"x/y"},{"zeit":3,"wer":"A","art":"neu","pfad":"a"},)"
                             R"({"zeit":4,"wer":"A","art":"blockiert","pfad":"b"}])");
  auto v2 = verlauf_lesen(verlauf_text(v));
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, v);
}

// The saves go to the pool: the caller does not wait for the disk, and what
// the pool has not written yet is written by a wait for it or by the end of
// the worker.
TEST(Zustandsdateien, SpeichernImPoolVerliertNichts) {
  plattform::laufzeit::Laufzeit laufzeit(1, 1);
  laufzeit.starten();
  TempOrdner daten;
  const auto manifestdatei = manifestdatei_fuer(daten.pfad(), ordner_id('a'));
  const Eintraege manifest{{"a", proto::Eintrag{"a", 1, 2, std::string(64, 'b'), {{"x", 1}}, "x"}}};
  const std::deque<Aktivitaet> verlauf{{5, "B", AktivitaetArt::Neu, "a"}};

  // The first round writes through zustand_abwarten, the second leaves the writing to the end of
  // the worker's scope.
  for (const bool abwarten : {true, false}) {
    SCOPED_TRACE(abwarten ? "abwarten" : "Ende des Arbeiters");
    // Without this the second round could pass on the files of the first.
    fs::remove_all(daten.pfad() / "ordner");
    fs::create_directories(daten.pfad() / "ordner");
    // The one pool thread is held until the saves are handed over.
    std::promise<void> frei;
    // A plain future cannot be copied into the lambda below; a shared one can.
    auto halt = frei.get_future().share();
    plattform::laufzeit::im_pool_starten(laufzeit.ausfuehrer(), [halt] { halt.wait(); });
    {
      OrdnerArbeiter w;
      w.manifestdatei = manifestdatei;
      w.ausfuehrer = laufzeit.ausfuehrer();
      w.stand.verlauf = {{1, "A", AktivitaetArt::Geloescht, "alt"}};
      // An older state is saved first, so two saves are pending at once. The checks below expect
      // the later one, so the older must not be written over it.
      zustand_speichern(w);
      w.manifest = manifest;
      w.stand.verlauf = verlauf;
      zustand_speichern(w);
      // The pool thread is still held, so a file here would mean that the caller had written it
      // itself.
      EXPECT_FALSE(fs::exists(manifestdatei));
      if (abwarten) {
        // The pool thread is not released until the end of the round. So this wait has to get the
        // pending save written without it; if it merely waited for the pool, the test would hang
        // here.
        zustand_abwarten(w);
        EXPECT_EQ(manifestdatei_laden(manifestdatei), manifest);
      }
    }
    // The worker is gone by now and the pool thread still held, so in the second round it was the
    // end of the worker that wrote both files.
    EXPECT_EQ(manifestdatei_laden(manifestdatei), manifest);
    EXPECT_EQ(verlaufdatei_laden(verlaufdatei_fuer(manifestdatei)), verlauf);
    frei.set_value();
  }
  laufzeit.anhalten();
  laufzeit.warten();
}

class Arbeiter : public OrdnerTest {};

TEST_F(Arbeiter, StartAusDenZustandsdateien) {
  const auto gut = ordner_id('a'), kaputt = ordner_id('b'), leer = ordner_id('c'), weg = ordner_id('d');
  const auto zustand = a.ordner.pfad() / "ordner";
  const std::string konflikt = "b/a (Konflikt \xE2\x80\x93 Laptop, 2024-05-01).txt";
  // Gives one member of "eintraege", the path as key and the encoded entry as value. With `lebt`
  // false the entry has no hash, which stands for a deleted file.
  auto eintrag = [](const std::string& pfad, std::uint64_t groesse, bool lebt) {
    std::string e;
    proto::eintrag_kodieren({pfad, groesse, 1, lebt ? std::optional(std::string(64, 'f')) : std::nullopt, {}, "x"}, e);
    return "\"" + pfad + "\":" + e;
  };
  // Four entries, three of them live: 10 + 5 + 1 = 16 bytes. The deleted one adds neither to the
  // files nor to the 100 bytes it once had. Just one counts as a conflict: in the third the mark
  // is in the name of the directory, not of the file, and the fourth is deleted.
  datei_anlegen(zustand / (gut + ".json"),
                "{\"eintraege\":{" + eintrag("a.txt", 10, true) + "," + eintrag(konflikt, 5, true) + "," +
                    eintrag("c (Konflikt \xE2\x80\x93 y)/f.txt", 1, true) + "," +
                    eintrag("d (Konflikt \xE2\x80\x93 z).txt", 100, false) + "}}");
  // 75 entries, newest first, with the times 1000 down to 926.
  std::string log = "[";
  for (int i = 0; i < 75; ++i) {
    if (i) log += ',';
    log += R"({"zeit":)";
    log += std::to_string(1000 - i);
    log += R"(,"wer":"B","art":"neu","pfad":"p"})";
  }
  log += ']';
  datei_anlegen(zustand / (gut + ".log.json"), log);
  // Valid JSON, but the entry lacks required fields and the history names an unknown kind, so both
  // readers refuse their file.
  datei_anlegen(zustand / (kaputt + ".json"), R"({"eintraege":{"a":{"pfad":"a"}}})");
  datei_anlegen(zustand / (kaputt + ".log.json"), R"([{"zeit":1,"wer":"B","art":"umbenannt","pfad":"a"}])");
  fs::create_directories(platz.pfad() / "da");
  a.einstellungen_aendern([&](Speicher& s) {
    s.ordner = {
        OrdnerEinst{gut, "Gut", platz.pfad() / "da", {}, false, {}},
        OrdnerEinst{kaputt, "Kaputt", platz.pfad() / "da", {}, false, {}},
        OrdnerEinst{leer, "Leer", platz.pfad() / "da", {}, false, {}},
        OrdnerEinst{weg, "Weg", platz.pfad() / "fehlt", {}, false, {}},
        OrdnerEinst{"ABCDEF0123456789abcdef01", "Gross", platz.pfad() / "da", {}, false, {}},
        OrdnerEinst{"../../aaaaaaaaaaaaaaaaaaaa", "Weg", platz.pfad() / "da", {}, false, {}},
    };
  });
  // Kept to show after the start that a manifest which could not be read is left on disk as it
  // was.
  const auto kaputt_vorher = datei_text(zustand / (kaputt + ".json"));
  a.starten();

  auto g = arbeiter_finden(*a.dienst, gut);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->manifest.size(), 4u);
  EXPECT_EQ(g->stand.dateien, 3u);
  EXPECT_EQ(g->stand.groesse, 16u);
  EXPECT_EQ(g->stand.konflikte, std::vector<std::string>{konflikt});
  ASSERT_EQ(g->stand.verlauf.size(), 75u);  // cut to the limit only by the next entry
  EXPECT_EQ(g->stand.verlauf.front().zeit, 1000);
  EXPECT_EQ(g->stand.verlauf.back().zeit, 926);
  EXPECT_TRUE(g->beobachter);

  // An unreadable state and a missing one lead to the same thing: a worker that starts empty.
  for (const auto& id : {kaputt, leer}) {
    auto k = arbeiter_finden(*a.dienst, id);
    ASSERT_TRUE(k) << id;
    EXPECT_TRUE(k->manifest.empty());
    EXPECT_TRUE(k->stand.verlauf.empty());
    EXPECT_EQ(k->stand.dateien, 0u);
    EXPECT_EQ(k->stand.groesse, 0u);
  }
  EXPECT_EQ(datei_text(zustand / (kaputt + ".json")), kaputt_vorher);
  // Starting alone does not write a state file for a folder that had none.
  EXPECT_FALSE(fs::exists(zustand / (leer + ".json")));

  auto w = arbeiter_finden(*a.dienst, weg);
  ASSERT_TRUE(w);
  // The folder's path does not exist. It gets a worker all the same, but one without a watcher.
  EXPECT_FALSE(w->beobachter);
  // An id in upper case is read as the same id in lower case; one that is
  // no id starts nothing.
  EXPECT_EQ(arbeiter_finden(*a.dienst, "ABCDEF0123456789abcdef01"), nullptr);
  EXPECT_NE(arbeiter_finden(*a.dienst, "abcdef0123456789abcdef01"), nullptr);
  EXPECT_EQ(arbeiter_finden(*a.dienst, "../../aaaaaaaaaaaaaaaaaaaa"), nullptr);
  std::lock_guard sperre(a.dienst->arbeiter_sperre);
  // Six folders are in the settings; the one whose id is a path gets no worker, which leaves five.
  EXPECT_EQ(a.dienst->arbeiter.size(), 5u);
}

// A hand-edited or foreign id: the folder stays in the settings and on the
// page, which says why it does not sync, and it can still be removed.
TEST_F(Arbeiter, OrdnerOhneGueltigeIdSagtWarum) {
  // A plain word, a path, the right length of 24 but no hex digits, a good id with one character
  // too many, and an empty id.
  const std::vector<std::string> fremd = {"meinordner", "../../aaaaaaaaaaaaaaaaaaaa", std::string(24, 'g'),
                                          ordner_id('a') + "0", ""};
  fs::create_directories(platz.pfad() / "da");
  a.einstellungen_aendern([&](Speicher& s) {
    s.ordner.push_back(OrdnerEinst{ordner_id('a'), "Gut", platz.pfad() / "da", {}, false, {}});
    for (const auto& id : fremd) s.ordner.push_back(OrdnerEinst{id, "Fremd", platz.pfad() / "da", {}, false, {}});
  });
  a.starten();

  const auto ansicht = ansicht_bauen(*a.dienst);
  // The view keeps the order of the settings: the good folder comes first, so fremd[i] is found at
  // i + 1.
  ASSERT_EQ(ansicht.ordner.size(), fremd.size() + 1);
  EXPECT_NE(arbeiter_finden(*a.dienst, ordner_id('a')), nullptr);
  EXPECT_EQ(ansicht.ordner[0].fehler, std::nullopt);
  for (std::size_t i = 0; i < fremd.size(); ++i) {
    EXPECT_EQ(arbeiter_finden(*a.dienst, fremd[i]), nullptr) << fremd[i];
    EXPECT_EQ(ansicht.ordner[i + 1].id, fremd[i]);
    EXPECT_EQ(ansicht.ordner[i + 1].fehler, "id_ungueltig") << fremd[i];
  }
  const auto json = ansicht_json(ansicht);
  EXPECT_NE(json.find(R"("id":"meinordner","name":"Fremd",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("fehler":"id_ungueltig")"), std::string::npos) << json;
  // The start has not dropped the folder from the settings file either.
  EXPECT_NE(datei_text(a.ordner.pfad() / "einstellungen.json").find("\"meinordner\""), std::string::npos);

  // Removing works by the id as it stands in the settings, though no worker belongs to it, and
  // leaves the good folder alone.
  entfernen(a, "meinordner");
  EXPECT_EQ(ordner_mit_id(a, "meinordner"), 0u);
  EXPECT_EQ(ordner_mit_id(a, ordner_id('a')), 1u);
}

TEST_F(Arbeiter, NeuStartErsetztUndHaeltDenAlten) {
  fs::create_directories(platz.pfad() / "da");
  a.starten();
  const OrdnerEinst einst{ordner_id('a'), "Da", platz.pfad() / "da", {}, false, {}};
  ordner_starten(a.dienst, einst);
  // This pointer keeps the old worker alive after it is replaced, so that its state can still be
  // looked at below.
  auto alt = arbeiter_finden(*a.dienst, einst.id);
  ASSERT_TRUE(alt);
  ASSERT_TRUE(alt->beobachter);
  ordner_starten(a.dienst, einst);
  auto neu = arbeiter_finden(*a.dienst, einst.id);
  ASSERT_TRUE(neu);
  EXPECT_NE(neu, alt);
  // The old worker is told to stop and loses its watcher; otherwise two workers would go on
  // watching the same folder.
  EXPECT_TRUE(alt->abschaltung.abgebrochen());
  EXPECT_FALSE(alt->beobachter);
  EXPECT_FALSE(neu->abschaltung.abgebrochen());
  EXPECT_TRUE(neu->beobachter);
}

TEST_F(Arbeiter, AenderungenDieWecken) {
  using plattform::system::Aenderung;
  struct Fall {
    std::vector<fs::path> pfade;
    bool weckt;
  };
  // One path that is not ignored is enough to wake, and a change without paths wakes nothing.
  // Ignored names are matched regardless of case and in any part of the path. The function is not
  // told the folder's root, so even a directory above it counts: /home/ordner.tmp/r/a.txt does not
  // wake.
  const Fall faelle[] = {
      {{"/r/a.txt"}, true},
      {{"/r/sub/dir/a.txt"}, true},
      {{"/r"}, true},
      {{"/r/.fennik-teile/abc.teil"}, false},
      {{"/r/.fennik-teile"}, false},
      {{"/r/thumbs.db"}, false},
      {{"/r/Desktop.INI"}, false},
      {{"/r/~$brief.docx"}, false},
      {{"/r/x.tmp"}, false},
      {{"/r/alt.tmp/neu.txt"}, false},
      {{"/home/ordner.tmp/r/a.txt"}, false},
      {{"/r/desktop.ini", "/r/a.txt"}, true},
      {{"/r/desktop.ini", "/r/.fennik-teile/a"}, false},
      {{}, false},
  };
  for (const auto& f : faelle) {
    // An empty list has no front(), hence the name of its own.
    SCOPED_TRACE(f.pfade.empty() ? std::string("leer") : f.pfade.front().string());
    plattform::laufzeit::Wecker wecker;
    aenderung_bemerken(wecker, Aenderung{f.pfade});
    // A wake that is expected gets the long limit. Where none is expected the wait runs out in
    // full, so it is kept to 20 ms.
    EXPECT_EQ(geweckt(wecker, f.weckt ? std::chrono::milliseconds(fennik::test::GEDULD) : std::chrono::milliseconds(20)), f.weckt);
  }
  plattform::laufzeit::Wecker wecker;
  // An error from the watcher carries no change and so does not wake the folder.
  aenderung_bemerken(wecker, Fehler::text("Beobachter kaputt"));
  EXPECT_FALSE(geweckt(wecker, std::chrono::milliseconds(20)));
}

TEST_F(Arbeiter, BeobachterWecktDenOrdner) {
  // The folder has no members: every round of its task reports one change,
  // so the count of reports tells how many rounds ran.
  const auto wurzel = platz.pfad() / "da";
  fs::create_directories(wurzel);
  a.einstellungen_aendern([&](Speicher& s) { s.ordner.push_back(OrdnerEinst{ordner_id('a'), "Da", wurzel, {}, false, {}}); });
  a.starten();
  auto arbeiter = arbeiter_finden(*a.dienst, ordner_id('a'));
  ASSERT_TRUE(arbeiter && arbeiter->beobachter);
  auto& runden = a.melder->aenderungen;
  // Without this wait the round that belongs to the start could be taken for the answer to the
  // first change below.
  ASSERT_TRUE(warten_bis([&] { return runden >= 1; }));  // the first tick

  // A file dated back is hashed at once, so no later rescan is planned.
  auto anlegen = [&](const fs::path& p) {
    datei_anlegen(p);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  // One change may come as several events: wait until no round follows.
  auto beruhigen = [&] {
    // Starting at -1 forces at least one pause. If the count goes from 4 to 5 during the three
    // seconds, the loop waits again; it ends once a whole pause has passed without a new round.
    for (int vorher = -1; vorher != runden;) {
      vorher = runden;
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  };
  // Settles first, so that a late round of the previous change is not credited to this one, and
  // takes the count before making the change, so that a quick round is not missed.
  auto weckt = [&](const std::function<void()>& aenderung) {
    beruhigen();
    const int vorher = runden;
    aenderung();
    return warten_bis([&] { return runden > vorher; });
  };

  EXPECT_TRUE(weckt([&] { anlegen(wurzel / "brief.txt"); }));
  // A folder made after the start is watched too.
  EXPECT_TRUE(weckt([&] { fs::create_directories(wurzel / "neu"); }));
  // The directory's own events have settled by now, so this wake comes from the file inside it,
  // which takes a watch on the new directory.
  EXPECT_TRUE(weckt([&] { anlegen(wurzel / "neu" / "drin.txt"); }));

  // Partial downloads and ignored names: a watcher of our own sees them
  // arrive, the folder's task is not woken.
  beruhigen();
  const int vorher = runden;
  // Atomic, since the watcher's callback may count on another thread while the test reads.
  std::atomic<int> gesehen{0};
  auto zeuge = plattform::system::Beobachter::starten(wurzel, [&](Ergebnis<plattform::system::Aenderung> e) {
    if (e)
      for (const auto& p : e->pfade)
        if (p.filename() == "ende.tmp") ++gesehen;
  });
  ASSERT_TRUE(zeuge);
  datei_anlegen(wurzel / ".fennik-teile" / "abc.teil");
  datei_anlegen(wurzel / "Thumbs.db");
  // Written last, as the mark that the witness waits for. Its own name is an ignored one too, so
  // it must not wake the folder either.
  datei_anlegen(wurzel / "neu" / "ende.tmp");
  ASSERT_TRUE(warten_bis([&] { return gesehen > 0; }));
  // A wrongly started round may come late, so it gets the same three seconds that count as quiet
  // above.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(runden, vorher);
}

// The hash index beside the manifest: every change through the two
// functions moves it along, and a look-up never names a path whose entry
// lost the content.
TEST(Hashindex, FolgtDemManifest) {
  // A bare worker without a service or files: the index needs nothing but the manifest functions.
  OrdnerArbeiter a;
  const std::string h1(64, '1'), h2(64, '2');
  auto e = [](std::string p, std::optional<std::string> h) { return proto::Eintrag{p, 1, 0, h, {}, "x"}; };
  // Looks for a path with the content `h` other than `ausser`, and turns the result into a plain
  // path for comparing.
  auto anderswo = [&](const std::string& h, std::string_view ausser) -> std::optional<std::string> {
    auto r = anderswo_mit_hash(a, h, ausser);
    if (!r) return std::nullopt;
    return r->pfad;
  };
  manifest_eintragen(a, e("b", h1));
  EXPECT_EQ(anderswo(h1, "x"), "b");
  // The one path with this content is the one left out, so nothing remains to be found.
  EXPECT_EQ(anderswo(h1, "b"), std::nullopt);
  manifest_eintragen(a, e("a", h1));
  EXPECT_EQ(anderswo(h1, "b"), "a");
  EXPECT_EQ(anderswo(h1, "a"), "b");
  // Entering a path again with another hash takes it out of the old hash's list and puts it under
  // the new one.
  manifest_eintragen(a, e("a", h2));
  EXPECT_EQ(anderswo(h1, "b"), std::nullopt);
  EXPECT_EQ(anderswo(h2, "b"), "a");
  // An entry without a hash is a deleted file: it leaves the index but stays in the manifest,
  // which therefore still has two entries.
  manifest_eintragen(a, e("b", std::nullopt));
  EXPECT_EQ(anderswo(h1, "x"), std::nullopt);
  // When the last path of a hash goes, the hash goes too, rather than staying with an empty list.
  EXPECT_FALSE(a.nach_hash.contains(h1));
  EXPECT_EQ(a.manifest.size(), 2u);

  // Replacing the manifest rebuilds the index: h2 from before is gone, and "d" has no hash to be
  // listed under, which leaves h1 alone.
  manifest_ersetzen(a, {{"c", e("c", h1)}, {"d", e("d", std::nullopt)}});
  EXPECT_EQ(anderswo(h1, "x"), "c");
  EXPECT_EQ(anderswo(h2, "x"), std::nullopt);
  EXPECT_EQ(a.nach_hash.size(), 1u);
  // The index still lists "c" under h1 now. The look-up has to compare with the hash in the
  // manifest entry itself, or it would name a file whose content is no longer the one asked for.
  a.manifest.at("c").hash = h2;  // past the index
  EXPECT_EQ(anderswo(h1, "x"), std::nullopt);
}

}  // namespace
}  // namespace fennik::dienst::test

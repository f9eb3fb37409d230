// The folder, invitation and partner commands on a real service with real
// folders; the partners' side with two services on loopback.

#include <latch>
#include <thread>

#include "dienst/ansicht.h"
#include "ordner_hilfe.h"

namespace fennik::dienst::test {
namespace {

namespace fs = std::filesystem;

// Turns a command's answer into an optional error, so one comparison can cover both outcomes: the
// error it holds, or nullopt when it holds the success value instead.
template <class T>
std::optional<OrdnerFehler> fehler_von(const OrdnerAntwort<T>& a) {
  if (const auto* f = std::get_if<OrdnerFehler>(&a)) return *f;
  return std::nullopt;
}

// P3 is never written into a partner list here, so it serves as the well-formed id of somebody who
// is not a partner.
const std::string P1 = fremde_id('1'), P2 = fremde_id('2'), P3 = fremde_id('3');

class Ordnerbefehle : public OrdnerTest {};

// The name is the last part of the path, with trailing slashes ignored: "/home/anna/Fotos//" gives
// "Fotos". Paths without a usable last part ("/", "..", ".", empty) fall back to "Ordner". The
// last case shows that the name is not cleaned: its leading space and control byte stay.
TEST(Ordnername, AusDemPfad) {
  const std::pair<const char*, const char*> faelle[] = {
      {"/home/anna/Fotos", "Fotos"}, {"/home/anna/Fotos/", "Fotos"}, {"/home/anna/Fotos//", "Fotos"},
      {"Fotos", "Fotos"},           {"/", "Ordner"},                 {"/home/..", "Ordner"},
      {".", "Ordner"},              {"", "Ordner"},                  {"/a/ b\x01", " b\x01"},
  };
  for (const auto& [pfad, name] : faelle) EXPECT_EQ(ordnername_bilden(pfad), name) << pfad;
}

// Cases with two things wrong at once fix the order of the checks: a missing folder with no
// partners reports KeinOrdner, and a shared folder with no partners reports SchonGeteilt. Only a
// path that passes gets as far as KeinPartner.
TEST_F(Ordnerbefehle, TeilenPrueftPfadDannPartner) {
  const auto geteilt = platz.pfad() / "geteilt";
  fs::create_directories(geteilt / "innen");
  fs::create_directories(platz.pfad() / "neu");
  // A second way to reach the shared folder. Its refusal below needs a comparison of resolved
  // paths, since the two path texts differ.
  fs::create_symlink(geteilt, platz.pfad() / "verweis");
  datei_anlegen(platz.pfad() / "datei");
  a.einstellungen_aendern([&](Speicher& s) {
    s.partner = {Partner{P1, "Eins", std::nullopt}, Partner{P2, "Zwei", std::nullopt}};
    s.ordner.push_back(OrdnerEinst{ordner_id('a'), "geteilt", geteilt, {P1}, false, {}});
  });
  a.starten();
  // The raw text is kept so that the refused commands can be shown to leave the stored settings
  // unchanged to the byte.
  const auto vorher = datei_text(a.ordner.pfad() / "einstellungen.json");

  struct Fall {
    fs::path pfad;
    std::vector<std::string> partner;
    OrdnerFehler fehler;
  };
  // One unknown id is enough to refuse the whole list: P1 and P2 are partners, P3 is not, and the
  // answer is KeinPartner. SchonGeteilt works in both directions, for a folder inside the shared
  // one and for platz itself, which contains it.
  const Fall faelle[] = {
      {platz.pfad() / "fehlt", {}, OrdnerFehler::KeinOrdner},
      {platz.pfad() / "fehlt", {P1}, OrdnerFehler::KeinOrdner},
      {platz.pfad() / "datei", {P1}, OrdnerFehler::KeinOrdner},
      {platz.pfad() / "neu", {}, OrdnerFehler::KeinPartner},
      {platz.pfad() / "neu", {P1, P2, P3}, OrdnerFehler::KeinPartner},
      {geteilt, {}, OrdnerFehler::SchonGeteilt},
      {geteilt / "innen", {P1}, OrdnerFehler::SchonGeteilt},
      {platz.pfad(), {P1}, OrdnerFehler::SchonGeteilt},
      {platz.pfad() / "verweis", {P1}, OrdnerFehler::SchonGeteilt},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad.string() + " / " + std::to_string(f.partner.size()));
    EXPECT_EQ(fehler_von(ordner_teilen(a.dienst, f.pfad.string(), f.partner)), f.fehler);
  }
  // Sharing does not create a missing folder, unlike accepting an invitation.
  EXPECT_FALSE(fs::exists(platz.pfad() / "fehlt"));
  EXPECT_EQ(einstellungen_lesen(*a.dienst).ordner.size(), 1u);
  // Saves are written in the background, so the file is read only after the pending ones are done;
  // otherwise a wrong write could land after the comparison.
  einstellungen_abwarten(*a.dienst);
  EXPECT_EQ(datei_text(a.ordner.pfad() / "einstellungen.json"), vorher);

  // Shared as passed: trailing separator kept in the path, ids in order with repeats.
  const int meldungen = a.melder->aenderungen;
  const auto pfad = (platz.pfad() / "neu").string() + "/";
  auto antwort = ordner_teilen(a.dienst, pfad, {P2, P1, P2});
  // Must hold before std::get below, which throws when the answer carries an error.
  ASSERT_FALSE(fehler_von(antwort));
  const auto id = std::get<std::string>(antwort);
  EXPECT_TRUE(ordner_id_gueltig(id)) << id;
  // The partner list appears twice: once as the members of the folder and once as `einladen`,
  // those who still have to be invited. Both keep the order and the repeated P2.
  const OrdnerEinst erwartet{id, "neu", fs::path(pfad), {P2, P1, P2}, false, {P2, P1, P2}};
  EXPECT_EQ(einstellungen_lesen(*a.dienst).ordner.at(1), erwartet);
  EXPECT_EQ(a.gespeichert().ordner.at(1), erwartet);
  // Compared with "greater" and not with an exact count, because background work of the running
  // service may report changes too.
  EXPECT_GT(a.melder->aenderungen, meldungen);
  auto arbeiter = arbeiter_finden(*a.dienst, id);
  ASSERT_TRUE(arbeiter);
  EXPECT_EQ(arbeiter->name, "neu");
  EXPECT_EQ(arbeiter->manifestdatei, a.ordner.pfad() / "ordner" / (id + ".json"));
}

// The data folder holds the key: it and every folder inside it are refused,
// a folder that holds it (a home folder, "/") may be shared.
TEST_F(Ordnerbefehle, DatenordnerWirdNichtGeteilt) {
  // Puts the data folder three levels below a.ordner, which then plays the home folder. It has to
  // come before the settings are changed and the service starts, as both use a.daten.
  a.daten_verlegen(".local/share/fennik");
  const auto heim = a.ordner.pfad();
  fs::create_directories(a.daten / "innen");
  // A link from outside into the data folder must not get round the rule, so it is expected to be
  // refused like the folder itself.
  fs::create_directory_symlink(a.daten, platz.pfad() / "verweis");
  a.einstellungen_aendern([&](Speicher& s) {
    s.partner = {Partner{P1, "Eins", std::nullopt}};
    s.einladungen.push_back(Einladung{ordner_id('e'), "Einladung", P1});
  });
  a.starten();

  // nullopt means that the path may be shared. The last three contain the data folder instead of
  // lying in it.
  const std::pair<fs::path, std::optional<OrdnerFehler>> faelle[] = {
      {a.daten, OrdnerFehler::Datenordner},
      {a.daten / "innen", OrdnerFehler::Datenordner},
      {a.daten / "ordner", OrdnerFehler::Datenordner},
      {platz.pfad() / "verweis", OrdnerFehler::Datenordner},
      {heim, std::nullopt},
      {heim / ".local", std::nullopt},
      {"/", std::nullopt},
  };
  // Asks only for the verdict on the path and shares nothing, which is why even "/" can be a case.
  for (const auto& [pfad, fehler] : faelle) EXPECT_EQ(ordnerpfad_pruefen(*a.dienst, pfad), fehler) << pfad;
  EXPECT_EQ(fehler_von(ordner_teilen(a.dienst, a.daten.string(), {P1})), OrdnerFehler::Datenordner);
  // Accepting into a new folder inside it makes nothing there.
  EXPECT_EQ(fehler_von(einladung_annehmen(a.dienst, ordner_id('e'), (a.daten / "neu").string())),
            OrdnerFehler::Datenordner);
  // The path is refused before the folder is made. This differs from SchonGeteilt in the next
  // test, where the new folder stays behind.
  EXPECT_FALSE(fs::exists(a.daten / "neu"));
  EXPECT_EQ(ordnerfehler_anzeigen(OrdnerFehler::Datenordner), "datenordner");
  EXPECT_TRUE(einstellungen_lesen(*a.dienst).ordner.empty());
}

TEST_F(Ordnerbefehle, EinladungAnnehmen) {
  const auto geteilt = platz.pfad() / "geteilt";
  fs::create_directories(geteilt);
  const auto x = ordner_id('b'), y = ordner_id('c');
  a.einstellungen_aendern([&](Speicher& s) {
    s.partner = {Partner{P1, "Eins", std::nullopt}, Partner{P2, "Zwei", std::nullopt}};
    s.ordner.push_back(OrdnerEinst{ordner_id('a'), "geteilt", geteilt, {P1}, false, {}});
    // The id x is offered twice, by P1 and by P2, to show which entry an acceptance uses and what
    // becomes of the other.
    s.einladungen = {Einladung{x, "Fotos", P1}, Einladung{y, "Innen", P1}, Einladung{x, "Andere", P2}};
  });
  a.starten();

  // An id without an invitation is refused before the disk is touched, so the folder "nie" does
  // not appear.
  EXPECT_EQ(fehler_von(einladung_annehmen(a.dienst, ordner_id('d'), (platz.pfad() / "nie").string())),
            OrdnerFehler::Unbekannt);
  EXPECT_FALSE(fs::exists(platz.pfad() / "nie"));

  // Refused inside a shared folder: the made folder and the invitation stay.
  const auto innen = geteilt / "neu" / "tief";
  EXPECT_EQ(fehler_von(einladung_annehmen(a.dienst, y, innen.string())), OrdnerFehler::SchonGeteilt);
  EXPECT_TRUE(fs::is_directory(innen));
  EXPECT_EQ(einstellungen_lesen(*a.dienst).einladungen.size(), 3u);

  // A file already in the chosen folder, dated back so the first rescan hashes it.
  datei_anlegen(platz.pfad() / "fotos" / "bild.jpg");
  fs::last_write_time(platz.pfad() / "fotos" / "bild.jpg", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(fehler_von(einladung_annehmen(a.dienst, x, (platz.pfad() / "fotos").string())), std::nullopt);
  datei_anlegen(platz.pfad() / "eine_datei");
  // A plain file can be neither the target nor a parent of it. Both attempts leave the invitation
  // y in place, as the saved list below shows.
  EXPECT_EQ(fehler_von(einladung_annehmen(a.dienst, y, (platz.pfad() / "eine_datei").string())),
            OrdnerFehler::KeinOrdner);
  EXPECT_EQ(fehler_von(einladung_annehmen(a.dienst, y, (platz.pfad() / "eine_datei" / "drin").string())),
            OrdnerFehler::KeinOrdner);

  // The first invitation of the id counts, and every one of the id goes.
  const auto s = a.gespeichert();
  EXPECT_EQ(s.einladungen, (std::vector<Einladung>{Einladung{y, "Innen", P1}}));
  ASSERT_EQ(s.ordner.size(), 2u);
  // `einladen` is empty here, unlike after ordner_teilen: P1 sent the invitation and need not be
  // invited back.
  EXPECT_EQ(s.ordner[1], (OrdnerEinst{x, "Fotos", platz.pfad() / "fotos", {P1}, false, {}}));
  EXPECT_TRUE(fs::is_directory(platz.pfad() / "fotos"));
  auto arbeiter = arbeiter_finden(*a.dienst, x);
  ASSERT_TRUE(arbeiter);
  // The folder's task runs: its rescan finds the file.
  EXPECT_TRUE(warten_bis([&] {
    // The folder's task changes the manifest while the test polls, so each look at it takes the
    // lock.
    std::lock_guard sperre(arbeiter->manifest_sperre);
    return arbeiter->manifest.contains("bild.jpg");
  }));

  // A missing folder is made with its parents.
  const auto tief = platz.pfad() / "a" / "b" / "c";
  EXPECT_EQ(fehler_von(einladung_annehmen(a.dienst, y, tief.string())), std::nullopt);
  EXPECT_TRUE(fs::is_directory(tief));
  // The first acceptance used up the invitation, so repeating the same call finds none.
  EXPECT_EQ(fehler_von(einladung_annehmen(a.dienst, y, tief.string())), OrdnerFehler::Unbekannt);
}

TEST_F(Ordnerbefehle, PartnerEntfernenUndEinladungAblehnen) {
  const auto f = ordner_id('a'), g = ordner_id('b'), x = ordner_id('c'), y = ordner_id('d');
  a.einstellungen_aendern([&](Speicher& s) {
    s.partner = {Partner{P1, "Eins", std::nullopt}, Partner{P2, "Zwei", std::nullopt}};
    // P1 stands twice in this list, so removing the partner has to drop every occurrence and not
    // just the first.
    s.ordner.push_back(OrdnerEinst{f, "F", platz.pfad(), {P1, P2, P1}, false, {P1, P2}});
    // This folder lies inside F, which ordner_teilen would refuse. Settings written before the
    // start do not pass through that check.
    s.ordner.push_back(OrdnerEinst{g, "G", platz.pfad() / "g", {P1}, false, {}});
    // The id y is offered by both partners. Removing P1 must go by the sender, not the id: "Y2"
    // goes and "Y" from P2 stays.
    s.einladungen = {Einladung{x, "X", P1}, Einladung{y, "Y", P2}, Einladung{y, "Y2", P1}};
  });
  a.starten();

  partner_entfernen(a.dienst, P1);
  auto s = a.gespeichert();
  EXPECT_EQ(s.partner, (std::vector<Partner>{Partner{P2, "Zwei", std::nullopt}}));
  EXPECT_EQ(s.einladungen, (std::vector<Einladung>{Einladung{y, "Y", P2}}));
  ASSERT_EQ(s.ordner.size(), 2u);
  EXPECT_EQ(s.ordner[0].partner, std::vector<std::string>{P2});
  EXPECT_EQ(s.ordner[0].einladen, std::vector<std::string>{P2});
  // A folder that loses its last partner remains in the settings with an empty list.
  EXPECT_TRUE(s.ordner[1].partner.empty());

  // Nothing to remove: still saved and reported.
  struct Fall {
    const char* name;
    std::function<void()> befehl;
  };
  const Fall faelle[] = {
      {"kein Partner", [&] { partner_entfernen(a.dienst, P3); }},
      {"keine Einladung", [&] { einladung_ablehnen(a.dienst, x); }},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    // With the file gone, the settings read back below can equal `s` only if the command wrote
    // them anew.
    fs::remove(a.ordner.pfad() / "einstellungen.json");
    const int meldungen = a.melder->aenderungen;
    fall.befehl();
    EXPECT_EQ(a.gespeichert(), s);
    EXPECT_GT(a.melder->aenderungen, meldungen);
  }

  einladung_ablehnen(a.dienst, y);
  EXPECT_TRUE(a.gespeichert().einladungen.empty());
}

TEST_F(Ordnerbefehle, OrdnerEntfernen) {
  const auto f = ordner_id('a'), g = ordner_id('b');
  const auto wurzel = platz.pfad() / "f";
  // Four kinds of content: a plain file, one in a subfolder, a conflict copy and a partial file.
  // The first three belong to the user and must survive the removal; the folder .fennik-teile must
  // go.
  for (const auto* name : {"a.txt", "sub/b.txt", "x (Konflikt \xE2\x80\x93 B, 2024-05-01).txt", ".fennik-teile/abc.teil"})
    datei_anlegen(wurzel / name);
  const auto zustand = a.ordner.pfad() / "ordner";
  // Both folders get a manifest and a log, so that removing f can be shown to spare the state of
  // g.
  for (const auto& id : {f, g}) {
    datei_anlegen(zustand / (id + ".json"), R"({"eintraege":{}})");
    datei_anlegen(zustand / (id + ".log.json"), "[]");
  }
  // Paused: the folders' own rounds report nothing that the counts below would see.
  a.einstellungen_aendern([&](Speicher& s) {
    s.ordner.push_back(OrdnerEinst{f, "F", wurzel, {}, true, {}});
    s.ordner.push_back(OrdnerEinst{g, "G", platz.pfad() / "g", {}, true, {}});
  });
  a.starten();

  const auto vorher = datei_text(a.ordner.pfad() / "einstellungen.json");
  const int meldungen = a.melder->aenderungen;
  // An unknown folder id changes neither the stored text nor the number of reports, whereas
  // partner_entfernen with an unknown id still saves and reports.
  entfernen(a, ordner_id('c'));
  einstellungen_abwarten(*a.dienst);
  EXPECT_EQ(datei_text(a.ordner.pfad() / "einstellungen.json"), vorher);
  EXPECT_EQ(a.melder->aenderungen, meldungen);

  // Fetched before the removal, because the lookup by id finds nothing afterwards while the
  // worker's final state is still to be checked.
  auto arbeiter = arbeiter_finden(*a.dienst, f);
  ASSERT_TRUE(arbeiter);
  entfernen(a, f);
  EXPECT_EQ(ordner_mit_id(a, f), 0u);
  EXPECT_EQ(a.gespeichert().ordner.size(), 1u);
  EXPECT_FALSE(arbeiter_finden(*a.dienst, f));
  EXPECT_TRUE(arbeiter->abschaltung.abgebrochen());
  EXPECT_FALSE(arbeiter->beobachter);
  // No session of the removed folder starts any more.
  EXPECT_FALSE(arbeiter->sitzungssperre.versuchen());
  for (const auto* name : {"a.txt", "sub/b.txt", "x (Konflikt \xE2\x80\x93 B, 2024-05-01).txt"})
    EXPECT_TRUE(fs::exists(wurzel / name)) << name;
  EXPECT_FALSE(fs::exists(wurzel / ".fennik-teile"));
  EXPECT_FALSE(fs::exists(zustand / (f + ".json")));
  EXPECT_FALSE(fs::exists(zustand / (f + ".log.json")));
  EXPECT_TRUE(fs::exists(zustand / (g + ".json")));

  // Already gone, or a folder that never had files: still fine.
  entfernen(a, f);
  // Without its state files, g stands for a folder that has none to delete; the removal must still
  // take it out of the settings.
  fs::remove(zustand / (g + ".json"));
  fs::remove(zustand / (g + ".log.json"));
  entfernen(a, g);
  EXPECT_TRUE(a.gespeichert().ordner.empty());
}

// A session that is still running when the folder is removed saves once
// more before it sees the cancellation; the removal must come after that.
TEST_F(Ordnerbefehle, EntfernenWartetAufLaufendeSitzung) {
  const auto f = ordner_id('a');
  const auto wurzel = platz.pfad() / "f";
  fs::create_directories(wurzel);
  // Paused: the folder's own rounds then never take the session permit the test holds.
  a.einstellungen_aendern([&](Speicher& s) { s.ordner.push_back(OrdnerEinst{f, "F", wurzel, {}, true, {}}); });
  a.starten();
  auto arbeiter = arbeiter_finden(*a.dienst, f);
  ASSERT_TRUE(arbeiter);
  // By holding the permit the test plays the running session itself, which lets it decide when
  // that session ends.
  auto sitzung = arbeiter->sitzungssperre.versuchen();
  ASSERT_TRUE(sitzung);

  // Needs its own thread: the removal blocks until the permit is returned, and this thread is the
  // one that returns it.
  std::thread befehl([&] { entfernen(a, f); });
  // The removal cancels first and then waits for the permit. Waiting for the cancellation here
  // makes sure that the files below are created after the removal has begun.
  ASSERT_TRUE(warten_bis([&] { return arbeiter->abschaltung.abgebrochen(); }));
  datei_anlegen(arbeiter->manifestdatei, R"({"eintraege":{}})");
  datei_anlegen(verlaufdatei_fuer(arbeiter->manifestdatei), "[]");
  datei_anlegen(wurzel / ".fennik-teile" / "abc.teil");
  // Ends the played session. From here the removal can get the permit and delete the state, and
  // join returns once it is done.
  sitzung->freigeben();
  befehl.join();

  // These files appeared only after the cancellation. Had the removal deleted them before waiting
  // for the session, they would still be here.
  EXPECT_FALSE(fs::exists(arbeiter->manifestdatei));
  EXPECT_FALSE(fs::exists(verlaufdatei_fuer(arbeiter->manifestdatei)));
  EXPECT_FALSE(fs::exists(wurzel / ".fennik-teile"));
  EXPECT_TRUE(fs::exists(wurzel));
}

// A double click: the same invitation accepted by several commands at once.
TEST_F(Ordnerbefehle, DoppeltAnnehmenGibtEinenOrdner) {
  a.einstellungen_aendern([&](Speicher& s) { s.partner = {Partner{P1, "Eins", std::nullopt}}; });
  a.starten();
  constexpr int RUNDEN = 10, GLEICHZEITIG = 8;
  for (int runde = 0; runde < RUNDEN; ++runde) {
    // A fresh id per round keeps the rounds independent, so the count of folders with this id
    // starts at zero each time.
    const auto id = ordner_id_machen();
    {
      // The service is already running, so the invitation is put straight into its settings in
      // memory, under the lock that guards them.
      std::lock_guard sperre(a.dienst->speicher_sperre);
      a.dienst->speicher.einladungen.push_back(Einladung{id, "Doppelt", P1});
    }
    const auto pfad = (platz.pfad() / std::to_string(runde)).string();
    // Lets the threads go only when all eight have arrived, so that their commands overlap as much
    // as possible. Without it, early threads could finish before later ones start.
    std::latch start(GLEICHZEITIG);
    std::atomic<int> angenommen{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < GLEICHZEITIG; ++i)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (!fehler_von(einladung_annehmen(a.dienst, id, pfad))) ++angenommen;
      });
    for (auto& t : threads) t.join();
    // Looking up the invitation and turning it into a folder must act as one step. If two threads
    // both found it, there would be two entries with the same id; instead one call succeeds and
    // seven get an error.
    ASSERT_EQ(ordner_mit_id(a, id), 1u) << "Runde " << runde;
    EXPECT_EQ(angenommen.load(), 1);
    EXPECT_TRUE(arbeiter_finden(*a.dienst, id));
  }
}

TEST_F(Ordnerbefehle, DoppeltTeilenGibtEinenOrdner) {
  a.einstellungen_aendern([&](Speicher& s) { s.partner = {Partner{P1, "Eins", std::nullopt}}; });
  a.starten();
  constexpr int RUNDEN = 10, GLEICHZEITIG = 8;
  for (int runde = 0; runde < RUNDEN; ++runde) {
    const auto pfad = platz.pfad() / std::to_string(runde);
    // Sharing needs an existing folder, so it is made here; in the test above, accepting makes it.
    fs::create_directories(pfad);
    std::latch start(GLEICHZEITIG);
    std::atomic<int> geteilt{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < GLEICHZEITIG; ++i)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (!fehler_von(ordner_teilen(a.dienst, pfad.string(), {P1}))) ++geteilt;
      });
    for (auto& t : threads) t.join();
    const auto s = einstellungen_lesen(*a.dienst);
    // Counted by path and not by id: the caller passes no id when sharing, so the path is what
    // marks two entries as the same folder.
    ASSERT_EQ(std::count_if(s.ordner.begin(), s.ordner.end(), [&](const OrdnerEinst& o) { return o.pfad == pfad; }),
              1)
        << "Runde " << runde;
    EXPECT_EQ(geteilt.load(), 1);
  }
}

// Two computers: what the partner learns of each command.
class OrdnerZweiRechner : public OrdnerTest {
 protected:
  // The base sets the loopback environment and starts the runtime first. Both keys must exist
  // before either service starts, because each computer's settings name the other by the id
  // derived from its key.
  void SetUp() override {
    OrdnerTest::SetUp();
    a_id = a.schluessel_setzen();
    b_id = b.schluessel_setzen();
    a.einstellungen_aendern([&](Speicher& s) { s.partner.push_back(Partner{b_id, "B", std::nullopt}); });
    b.einstellungen_aendern([&](Speicher& s) { s.partner.push_back(Partner{a_id, "A", std::nullopt}); });
    a.starten();
    b.starten();
  }
  // Returns a copy, or nullopt for an unknown id, so a polling condition can tell "folder gone"
  // from "folder without partners".
  static std::optional<OrdnerEinst> ordner_von(const Speicher& s, std::string_view id) {
    for (const auto& o : s.ordner)
      if (o.id == id) return o;
    return std::nullopt;
  }

  // As a member of the derived class, b is destroyed before the base's members. Its destructor
  // stops the service through `laufzeit`, which therefore still exists.
  Rechner b{laufzeit, "Bert"};
  std::string a_id, b_id;
};

TEST_F(OrdnerZweiRechner, TeilenAnnehmenAblehnenEntfernen) {
  fs::create_directories(platz.pfad() / "fotos");
  fs::create_directories(platz.pfad() / "musik");

  // A shares; the partner loop invites B, and B's welcome clears A's list.
  auto f = ordner_teilen(a.dienst, (platz.pfad() / "fotos").string(), {b_id});
  ASSERT_FALSE(fehler_von(f));
  const auto fotos = std::get<std::string>(f);
  // The invitation travels between the services in the background, so the test polls the partner's
  // saved settings instead of checking once.
  ASSERT_TRUE(warten_bis([&] { return !b.gespeichert().einladungen.empty(); }));
  EXPECT_EQ(b.gespeichert().einladungen, (std::vector<Einladung>{Einladung{fotos, "fotos", a_id}}));
  ASSERT_TRUE(warten_bis([&] { return a.gespeichert().ordner.at(0).einladen.empty(); }));
  auto ansicht = ansicht_bauen(*b.dienst);
  ASSERT_EQ(ansicht.einladungen.size(), 1u);
  // B's settings first called this partner "A"; "Anna" is the name the computer gave itself,
  // learned through contact between the two.
  EXPECT_EQ(ansicht.einladungen[0].von_name, "Anna");

  // B accepts into a folder that does not exist yet.
  const auto ziel = platz.pfad() / "b" / "Fotos von A";
  ASSERT_FALSE(fehler_von(einladung_annehmen(b.dienst, fotos, ziel.string())));
  EXPECT_TRUE(fs::is_directory(ziel));
  auto s = b.gespeichert();
  EXPECT_TRUE(s.einladungen.empty());
  ASSERT_EQ(s.ordner.size(), 1u);
  EXPECT_EQ(s.ordner[0], (OrdnerEinst{fotos, "fotos", ziel, {a_id}, false, {}}));
  ansicht = ansicht_bauen(*b.dienst);
  EXPECT_TRUE(ansicht.einladungen.empty());
  ASSERT_EQ(ansicht.ordner.size(), 1u);
  ASSERT_EQ(ansicht.ordner[0].partner.size(), 1u);
  EXPECT_EQ(ansicht.ordner[0].partner[0].name, "Anna");
  EXPECT_TRUE(ansicht.ordner[0].partner[0].online);
  EXPECT_FALSE(ansicht.ordner[0].partner[0].eingeladen);

  // B refuses a second folder: A drops B from it.
  auto m = ordner_teilen(a.dienst, (platz.pfad() / "musik").string(), {b_id});
  ASSERT_FALSE(fehler_von(m));
  const auto musik = std::get<std::string>(m);
  // One entry is enough to identify it: accepting removed the invitation for fotos, so this one
  // must be for musik.
  ASSERT_TRUE(warten_bis([&] { return b.gespeichert().einladungen.size() == 1; }));
  einladung_ablehnen(b.dienst, musik);
  EXPECT_TRUE(b.gespeichert().einladungen.empty());
  ASSERT_TRUE(warten_bis([&] {
    // Both parts matter: A must still have the folder, and only its partner list may have become
    // empty.
    const auto o = ordner_von(a.gespeichert(), musik);
    return o && o->partner.empty();
  }));

  // B stops sharing the first folder: A drops B from it too.
  entfernen(b, fotos);
  EXPECT_TRUE(b.gespeichert().ordner.empty());
  ASSERT_TRUE(warten_bis([&] {
    const auto o = ordner_von(a.gespeichert(), fotos);
    return o && o->partner.empty();
  }));

  // A ends the pairing: B forgets A and tells its user.
  partner_entfernen(a.dienst, b_id);
  EXPECT_TRUE(a.gespeichert().partner.empty());
  ASSERT_TRUE(warten_bis([&] { return b.gespeichert().partner.empty(); }));
  ASSERT_TRUE(warten_bis([&] {
    // Searches the whole list, since B may have received other notices. The name is the learned
    // "Anna", although the partner entry itself is already gone by now.
    for (const auto& h : b.melder->hinweise())
      if (h == Hinweis{Hinweis::Entkoppelt{"Anna"}}) return true;
    return false;
  }));
}

}  // namespace
}  // namespace fennik::dienst::test

// Stories against a partner whose side of the session the test writes:
// a fetch cut off and resumed, edits that come between the scan and the
// step, and a hostile partner.

#include <algorithm>
#include <set>

#include "gegenstelle.h"
#include "plattform/quic/kern.h"
#include "plattform/system/dateisperre.h"
#include "uebertragung/uebertragung.h"

namespace fennik::dienst::test {
namespace {

using uebertragung::STUECKGROESSE;

std::string muster(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

std::string hash_der_datei(const fs::path& p) { return fs::is_regular_file(p) ? hash_von(datei_text(p)) : ""; }

// Files below `ordner`, links not followed, the work folder left out.
std::set<std::string> dateien_unter(const fs::path& ordner) {
  std::set<std::string> n;
  for (auto it = fs::recursive_directory_iterator(ordner); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".fennik-teile") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory() || it->is_symlink()) n.insert(it->path().lexically_relative(ordner).string());
  }
  return n;
}

// ---------------------------------------------------------------------------
// A 50 MiB fetch that breaks off resumes from the bytes already written.

struct Schnitt {
  const char* name;
  std::size_t bis;        // bytes Berta sends in the first session
  bool verbindung_weg;    // the connection is cut; else the stream just ends
};

// Berta's side: the first answer breaks off after `bis` bytes, later ones
// send the rest.
struct Fortsetzungsskript {
  Schnitt schnitt;
  std::string gross;
  proto::Eintrag eintrag;
  std::shared_ptr<OrdnerArbeiter> anna;
  std::mutex sperre;
  std::vector<std::uint64_t> abs;  // resume points asked for

  asio::awaitable<void> ablauf(Gegenlauf& g) {
    if (!co_await manifest_lesen(g.strom)) co_return;
    std::vector<proto::Eintrag> eigen;
    eigen.push_back(eintrag);
    if (!co_await manifest_schicken(g.strom, std::move(eigen))) co_return;
    const Antwort antwort = [this, &g](Anfrage& a) { return antworten(g, a); };
    (void)co_await fertig_tauschen(g, antwort);
  }

  asio::awaitable<void> antworten(Gegenlauf& g, Anfrage& a) {
    {
      std::lock_guard s(sperre);
      abs.push_back(a.hole.ab);
    }
    if (g.nummer > 0) {
      (void)co_await datei_antworten(a.strom.senden, gross, a.hole.ab, gross.size(), gross.size());
      co_return;
    }
    (void)co_await datei_antworten(a.strom.senden, gross, a.hole.ab, gross.size(), schnitt.bis,
                                   !schnitt.verbindung_weg);
    if (!schnitt.verbindung_weg) co_return;
    // Cut once Anna has written all that was sent.
    const std::function<bool()> alles_geschrieben = [this] { return geschrieben() >= schnitt.bis; };
    (void)co_await abwarten(alles_geschrieben);
    g.verbindung.schliessen(1, "weg");
  }

  std::uint64_t geschrieben() {
    std::shared_ptr<OrdnerArbeiter> w;
    {
      std::lock_guard s(sperre);
      w = anna;
    }
    if (!w) return 0;
    std::lock_guard s(w->stand_sperre);
    return w->stand.laeuft ? w->stand.laeuft->fertig : 0;
  }
};

class Fortsetzung : public Gegenstelle, public ::testing::WithParamInterface<Schnitt> {};

TEST_P(Fortsetzung, HoltNurDenRest) {
  auto skript = std::make_shared<Fortsetzungsskript>();
  skript->schnitt = GetParam();
  skript->gross = muster(50 << 20);
  skript->eintrag = bertas_eintrag(id_b, "gross.bin", skript->gross);
  const std::uint64_t bis = skript->schnitt.bis;
  const std::string hash = *skript->eintrag.hash;
  mit_gegenstelle([skript](Gegenlauf& g) { return skript->ablauf(g); });
  {
    std::lock_guard s(skript->sperre);
    skript->anna = arbeiter(a);
  }

  ASSERT_TRUE(warten_bis([&] { return sitzungen_vorbei(1); }));
  const fs::path teil = wurzel_a / ".fennik-teile" / (hash.substr(0, 40) + ".teil");
  EXPECT_EQ(fs::file_size(teil), bis);
  EXPECT_FALSE(inhalt(wurzel_a / "gross.bin"));

  noch_eine_runde();
  ASSERT_TRUE(warten_bis([&] { return sitzungen_vorbei(2) && inhalt(wurzel_a / "gross.bin"); }));
  EXPECT_EQ(hash_der_datei(wurzel_a / "gross.bin"), hash);
  EXPECT_FALSE(fs::exists(wurzel_a / ".fennik-teile"));
  std::lock_guard s(skript->sperre);
  EXPECT_EQ(skript->abs, (std::vector<std::uint64_t>{0, bis}));
}

INSTANTIATE_TEST_SUITE_P(Schnitte, Fortsetzung,
                         ::testing::Values(Schnitt{"VerbindungWeg", 80 * STUECKGROESSE, true},
                                           Schnitt{"StromEndetMittenImStueck", (33 << 20) + 12345, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Anna dies in the middle of a fetch, so abruptly that no close reaches
// Berta, and starts again at once: her new call takes over from the session
// Berta still holds (not "beschaeftigt"), and the fetch goes on from the
// bytes already written.

struct Wiederkehrskript {
  std::string gross;
  proto::Eintrag eintrag;
  std::uint64_t bis = 0;
  std::mutex sperre;
  std::shared_ptr<OrdnerArbeiter> anna;
  std::vector<std::uint64_t> abs;  // resume points asked for

  asio::awaitable<void> ablauf(Gegenlauf& g) {
    if (!co_await manifest_lesen(g.strom)) co_return;
    std::vector<proto::Eintrag> eigen;
    eigen.push_back(eintrag);
    if (!co_await manifest_schicken(g.strom, std::move(eigen))) co_return;
    if (g.nummer == 0) {
      // Up to `bis`, then quiet like a partner whose next bytes are on their
      // way, until the connection ends.
      auto a = co_await anfrage_annehmen(g.verbindung);
      if (!a) co_return;
      merken(a->hole.ab);
      (void)co_await datei_antworten(a->strom.senden, gross, a->hole.ab, gross.size(), bis, false);
      co_await g.verbindung.geschlossen();
      co_return;
    }
    const Antwort antwort = [this](Anfrage& a) -> asio::awaitable<void> {
      merken(a.hole.ab);
      (void)co_await datei_antworten(a.strom.senden, gross, a.hole.ab, gross.size(), gross.size());
    };
    (void)co_await fertig_tauschen(g, antwort);
  }
  void merken(std::uint64_t ab) {
    std::lock_guard s(sperre);
    abs.push_back(ab);
  }
  std::uint64_t geschrieben() {
    std::shared_ptr<OrdnerArbeiter> w;
    {
      std::lock_guard s(sperre);
      w = anna;
    }
    if (!w) return 0;
    std::lock_guard s(w->stand_sperre);
    return w->stand.laeuft ? w->stand.laeuft->fertig : 0;
  }
};

TEST_F(Gegenstelle, NeugestarteteHolerinUebernimmt) {
  auto skript = std::make_shared<Wiederkehrskript>();
  skript->gross = muster(50 << 20);
  skript->eintrag = bertas_eintrag(id_b, "gross.bin", skript->gross);
  skript->bis = 20 * STUECKGROESSE;
  const std::string hash = *skript->eintrag.hash;
  // The attempts of Anna's folder task: a second one means Berta said "beschaeftigt".
  auto versuche = std::make_shared<std::vector<int>>();
  auto versuche_sperre = std::make_shared<std::mutex>();
  a.haken = fennik::ordner::abgleichhaken([versuche, versuche_sperre](int versuch, bool beantwortet) -> asio::awaitable<void> {
    if (beantwortet) {
      std::lock_guard s(*versuche_sperre);
      versuche->push_back(versuch);
    }
    co_return;
  });
  mit_gegenstelle([skript](Gegenlauf& g) { return skript->ablauf(g); });
  {
    std::lock_guard s(skript->sperre);
    skript->anna = arbeiter(a);
  }
  ASSERT_TRUE(warten_bis([&] { return skript->geschrieben() >= skript->bis; }));

  // Gone without a word, then back on the same data folder.
  plattform::quic::intern::Einblick::kern(a.dienst->endpunkt)->verstummen();
  {
    std::lock_guard s(skript->sperre);
    skript->anna.reset();
  }
  a.stoppen();
  const fs::path teil = wurzel_a / ".fennik-teile" / (hash.substr(0, 40) + ".teil");
  EXPECT_EQ(fs::file_size(teil), skript->bis);
  // The old service lets its data folder go as the last step of its end,
  // which may still run on another thread.
  ASSERT_TRUE(warten_bis([&] { return plattform::system::Dateisperre::nehmen(a.ordner.pfad() / SPERRDATEI).ok(); }));
  a.starten();

  ASSERT_TRUE(warten_bis([&] { return stand->beendet >= 2 && inhalt(wurzel_a / "gross.bin"); }));
  EXPECT_EQ(hash_der_datei(wurzel_a / "gross.bin"), hash);
  {
    std::lock_guard s(skript->sperre);
    EXPECT_EQ(skript->abs, (std::vector<std::uint64_t>{0, skript->bis}));
  }
  std::lock_guard s(*versuche_sperre);
  EXPECT_GE(versuche->size(), 2u);
  EXPECT_EQ(std::count_if(versuche->begin(), versuche->end(), [](int v) { return v != 0; }), 0);
}

// ---------------------------------------------------------------------------
// The user edits the file after the scan that the step is based on: the
// step leaves the edit alone.

enum class Schritt : std::uint8_t { Holen, HolenWaehrendDerUebertragung, Loeschen, Konfliktkopie };

struct Bearbeitung {
  const char* name;
  Schritt schritt;
};

// Berta's side: a newer version, a deletion or a conflicting version of
// x.txt; the user's edit comes after Anna's scan (or while the body travels).
struct Zwischenskript {
  Schritt schritt;
  std::string berta;
  fs::path datei;
  std::atomic<int> anfragen{0};
  const std::string text = "Bertas Text";

  void bearbeiten() const {
    datei_anlegen(datei, "Annas neuere Fassung");
    fs::last_write_time(datei, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  }

  asio::awaitable<void> ablauf(Gegenlauf& g) {
    auto m = co_await manifest_lesen(g.strom);
    if (!m) co_return;
    std::vector<proto::Eintrag> eigen;
    if (g.nummer == 0 && m->count("x.txt")) {
      const auto& l = m->at("x.txt");
      if (schritt == Schritt::Loeschen) {
        eigen.push_back(bertas_eintrag(berta, "x.txt", std::nullopt, l.version));
      } else if (schritt == Schritt::Konfliktkopie) {
        eigen.push_back(bertas_eintrag(berta, "x.txt", text, {}, l.geaendert + 60'000));
      } else {
        eigen.push_back(bertas_eintrag(berta, "x.txt", text, l.version));
      }
      // Anna has scanned; her steps are still to come.
      if (schritt != Schritt::HolenWaehrendDerUebertragung) bearbeiten();
    }
    if (!co_await manifest_schicken(g.strom, eigen)) co_return;
    const Antwort antwort = [this](Anfrage& a) { return antworten(a); };
    (void)co_await fertig_tauschen(g, antwort);
  }

  asio::awaitable<void> antworten(Anfrage& a) {
    ++anfragen;
    if (schritt == Schritt::HolenWaehrendDerUebertragung) bearbeiten();
    (void)co_await datei_antworten(a.strom.senden, text, 0, text.size(), text.size());
  }
};

class Zwischendurch : public Gegenstelle, public ::testing::WithParamInterface<Bearbeitung> {};

TEST_P(Zwischendurch, BearbeitungBleibt) {
  auto skript = std::make_shared<Zwischenskript>();
  skript->schritt = GetParam().schritt;
  skript->berta = id_b;
  skript->datei = wurzel_a / "x.txt";
  schreiben(skript->datei, "Annas Text");
  mit_gegenstelle([skript](Gegenlauf& g) { return skript->ablauf(g); });

  ASSERT_TRUE(warten_bis([&] { return sitzungen_vorbei(1); }));
  EXPECT_EQ(inhalt(skript->datei), "Annas neuere Fassung");
  EXPECT_EQ(dateien_unter(wurzel_a), std::set<std::string>{"x.txt"});
  EXPECT_EQ(skript->anfragen, skript->schritt == Schritt::HolenWaehrendDerUebertragung ? 1 : 0);
  EXPECT_TRUE(verlauf(a).empty());
  EXPECT_FALSE(fs::exists(papierkorb()) && !namen_in(papierkorb()).empty());
}

INSTANTIATE_TEST_SUITE_P(Schritte, Zwischendurch,
                         ::testing::Values(Bearbeitung{"Holen", Schritt::Holen},
                                           Bearbeitung{"HolenWaehrendDerUebertragung",
                                                       Schritt::HolenWaehrendDerUebertragung},
                                           Bearbeitung{"Loeschen", Schritt::Loeschen},
                                           Bearbeitung{"Konfliktkopie", Schritt::Konfliktkopie}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A hostile partner: what it announces and what it asks for never leads
// outside the folder.

// What Berta announces and how she answers a request for it.
struct Angebot {
  std::string pfad;
  std::string inhalt;
  std::optional<std::uint64_t> angesagt;  // manifest size, else the true one
  std::optional<std::uint64_t> geliefert;  // size in the answer, else the true one
  std::optional<std::size_t> bis;          // bytes sent, else all
  std::optional<std::string> hash;         // else the true one
  bool fragbar = false;                     // Anna may ask for it
};

// What Berta asks Anna for, and what Anna must answer.
struct Frage {
  std::string pfad;
  std::string hash;
  std::optional<std::string> erwartet;
};

// Berta's side: announces every offer, asks every question, and answers
// Anna's requests as each offer says.
struct Feindskript {
  std::vector<Angebot> angebote;
  std::vector<Frage> fragen;
  std::string berta;
  fs::path anna, draussen;
  std::mutex sperre;
  std::vector<std::optional<std::string>> antworten_erhalten;
  std::set<std::string> gefragt;

  asio::awaitable<void> ablauf(Gegenlauf& g) {
    if (!co_await manifest_lesen(g.strom)) co_return;
    std::vector<proto::Eintrag> eigen;
    if (g.nummer == 0) {
      // After Anna's scan the folder she still has an entry for becomes a
      // link to the outside.
      fs::remove_all(anna / "ordner");
      fs::create_directory_symlink(draussen, anna / "ordner");
      for (const auto& angebot : angebote) {
        auto e = bertas_eintrag(berta, angebot.pfad, angebot.inhalt);
        if (angebot.angesagt) e.groesse = *angebot.angesagt;
        if (angebot.hash) e.hash = angebot.hash;
        eigen.push_back(std::move(e));
      }
    }
    if (!co_await manifest_schicken(g.strom, eigen)) co_return;
    if (g.nummer == 0) {
      for (const auto& f : fragen) {
        auto r = co_await anfragen(g.verbindung, f.pfad, f.hash);
        std::lock_guard s(sperre);
        antworten_erhalten.push_back(std::move(r));
      }
    }
    const Antwort antwort = [this](Anfrage& a) { return antworten(a); };
    (void)co_await fertig_tauschen(g, antwort);
  }

  asio::awaitable<void> antworten(Anfrage& anfrage) {
    {
      std::lock_guard s(sperre);
      gefragt.insert(anfrage.hole.pfad);
    }
    for (const auto& angebot : angebote) {
      if (angebot.pfad != anfrage.hole.pfad) continue;
      (void)co_await datei_antworten(anfrage.strom.senden, angebot.inhalt, 0,
                                     angebot.geliefert.value_or(angebot.inhalt.size()),
                                     angebot.bis.value_or(angebot.inhalt.size()));
      co_return;
    }
  }
};

TEST_F(Gegenstelle, FeindlichePartnerinBleibtDraussen) {
  auto skript = std::make_shared<Feindskript>();
  const fs::path draussen = platz.pfad() / "draussen";
  skript->draussen = draussen;
  skript->anna = wurzel_a;
  skript->berta = id_b;
  datei_anlegen(draussen / "geheim.txt", "geheim");
  datei_anlegen(draussen / "datei.txt", "teilbar");
  schreiben(wurzel_a / "gut.txt", "gut");
  schreiben(wurzel_a / "ordner" / "datei.txt", "teilbar");
  fs::create_directory_symlink(draussen, wurzel_a / "link");

  skript->angebote = {
      {"../draussen/neu.txt", "boese", {}, {}, {}, {}},
      {(draussen / "absolut.txt").string(), "boese", {}, {}, {}, {}},
      {"link/durch.txt", "boese", {}, {}, {}, {}},
      {"a\\b.txt", "boese", {}, {}, {}, {}},
      {"CON", "boese", {}, {}, {}, {}},
      {"aux.txt", "boese", {}, {}, {}, {}},
      {".fennik-teile/feind.teil", "boese", {}, {}, {}, {}},
      {"tief/desktop.ini", "boese", {}, {}, {}, {}},
      {"kleiner_gesagt.txt", std::string(4000, 'k'), 4, {}, {}, {}, true},
      {"groesser_geliefert.txt", "klein", {}, 5'000'000, {}, {}, true},
      {"kuerzer_geliefert.txt", std::string(400'000, 'q'), {}, {}, 1000, {}, true},
      {"falscher_inhalt.txt", "falsch", {}, {}, {}, hash_von("fal5ch"), true},
      {"willkommen.txt", "willkommen", {}, {}, {}, {}, true},
  };
  skript->fragen = {
      {"gut.txt", hash_von("gut"), "gut"},
      {"gut.txt", hash_von("anders"), std::nullopt},
      {"../draussen/geheim.txt", hash_von("geheim"), std::nullopt},
      {(draussen / "geheim.txt").string(), hash_von("geheim"), std::nullopt},
      {"link/geheim.txt", hash_von("geheim"), std::nullopt},
      {"ordner/datei.txt", hash_von("teilbar"), std::nullopt},
      {"ordner\\datei.txt", hash_von("teilbar"), std::nullopt},
      {".fennik-teile/x.teil", hash_von("teilbar"), std::nullopt},
      {"CON", hash_von("gut"), std::nullopt},
  };
  mit_gegenstelle([skript](Gegenlauf& g) { return skript->ablauf(g); });

  ASSERT_TRUE(warten_bis([&] { return sitzungen_vorbei(1); }));
  EXPECT_EQ(inhalt(wurzel_a / "willkommen.txt"), "willkommen");
  EXPECT_EQ(dateien_unter(platz.pfad()),
            (std::set<std::string>{"anna/gut.txt", "anna/link", "anna/ordner", "anna/willkommen.txt",
                                   "draussen/datei.txt", "draussen/geheim.txt"}));
  EXPECT_EQ(inhalt(draussen / "geheim.txt"), "geheim");
  EXPECT_EQ(inhalt(draussen / "datei.txt"), "teilbar");
  for (const auto& [p, h] : stand_von(a))
    EXPECT_TRUE(p == "gut.txt" || p == "willkommen.txt" || p == "ordner/datei.txt") << p;
  // Paths refused on sight are never even asked for.
  std::set<std::string> fragbar;
  for (const auto& angebot : skript->angebote)
    if (angebot.fragbar) fragbar.insert(angebot.pfad);
  std::lock_guard s(skript->sperre);
  EXPECT_EQ(skript->gefragt, fragbar);
  ASSERT_EQ(skript->antworten_erhalten.size(), skript->fragen.size());
  for (std::size_t i = 0; i < skript->fragen.size(); ++i)
    EXPECT_EQ(skript->antworten_erhalten[i], skript->fragen[i].erwartet) << skript->fragen[i].pfad;
}

// ---------------------------------------------------------------------------
// Quitting cuts off a round that waits for the partner in the middle of a
// session.

// Berta's side: she never sends her manifest, or never answers Anna's
// request; she only waits for the connection to close.
struct Haltskript {
  bool beim_holen = false;
  std::string berta;
  std::atomic<bool> gehalten{false};
  std::atomic<bool> geschlossen{false};

  asio::awaitable<void> ablauf(Gegenlauf& g) {
    if (g.nummer > 0) co_return;
    if (!co_await manifest_lesen(g.strom)) co_return;
    std::optional<Anfrage> anfrage;
    if (beim_holen) {
      std::vector<proto::Eintrag> eigen;
      eigen.push_back(bertas_eintrag(berta, "nie.txt", std::string_view("kommt nie")));
      if (!co_await manifest_schicken(g.strom, std::move(eigen))) co_return;
      anfrage = co_await anfrage_annehmen(g.verbindung);
      if (!anfrage) co_return;
    }
    gehalten = true;
    co_await g.verbindung.geschlossen();
    geschlossen = true;
  }
};

struct Halt {
  const char* name;
  bool beim_holen;
};

class Beenden : public Gegenstelle, public ::testing::WithParamInterface<Halt> {};

TEST_P(Beenden, SchneidetDieLaufendeRundeAb) {
  auto skript = std::make_shared<Haltskript>();
  skript->beim_holen = GetParam().beim_holen;
  skript->berta = id_b;
  mit_gegenstelle([skript](Gegenlauf& g) { return skript->ablauf(g); });
  ASSERT_TRUE(warten_bis([&] { return skript->gehalten.load(); }));

  // What quitting the program does first: the service's token and every folder's.
  auto wa = arbeiter(a);
  a.dienst->abschaltung.abbrechen();
  wa->abschaltung.abbrechen();
  // The round let go of the permit and the session closed its connection.
  EXPECT_TRUE(warten_bis([&] { return skript->geschlossen && wa->sitzungssperre.versuchen().has_value(); }));
  std::lock_guard sperre(wa->stand_sperre);
  EXPECT_FALSE(wa->stand.laeuft);
}

INSTANTIATE_TEST_SUITE_P(Halte, Beenden,
                         ::testing::Values(Halt{"VorDemManifest", false}, Halt{"BeimHolen", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennik::dienst::test

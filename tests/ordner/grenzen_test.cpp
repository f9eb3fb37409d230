// A partner that sends more than a manifest may hold, or stops in the middle
// of a message or a body: the entry is refused or the session ends as a lost
// connection, and the next honest session works.

#include <sys/resource.h>

#include <cstdio>

#include "gegenstelle.h"
#include "ordner/sitzung.h"
#include "uebertragung/uebertragung.h"

namespace fennik::dienst::test {
namespace {

enum class Feind : std::uint8_t { VieleIds, Grabsteine, Kette, StillImManifest, StillImKoerper };

struct Feindfall {
  const char* name;
  Feind feind;
};

double spitze_mib() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

constexpr std::size_t GRABSTEINE = 200'000;
constexpr std::size_t IDS = 1'000'000;
constexpr int KETTE = 2040;
const std::string EHRLICH = "ehrlich";

std::string kettenpfad() {
  std::string p;
  for (int i = 0; i < KETTE; ++i) p += "k/";
  return p + "tief.txt";
}

// Berta's side: the first session is the hostile one, every later one honest.
struct Grenzskript {
  Feind feind;
  std::string berta;
  // Larger than one piece, so that a broken body leaves a partial file.
  std::string koerper = std::string(2 * uebertragung::STUECKGROESSE + 1000, 'b');
  std::mutex sperre;
  std::set<std::string> gefragt;
  std::vector<std::uint64_t> abs;  // resume points asked for koerper.bin
  std::atomic<bool> ehrlich_gelesen{false};

  asio::awaitable<void> ablauf(Gegenlauf& g) {
    if (!co_await manifest_lesen(g.strom)) co_return;
    if (g.nummer > 0) {
      std::vector<proto::Eintrag> eigen;
      eigen.push_back(bertas_eintrag(berta, "ehrlich.txt", EHRLICH));
      if (feind == Feind::StillImKoerper) eigen.push_back(bertas_eintrag(berta, "koerper.bin", koerper));
      if (!co_await manifest_schicken(g.strom, std::move(eigen))) co_return;
      const Antwort antwort = [this, &g](Anfrage& a) { return antworten(a, false, g.verbindung); };
      (void)co_await fertig_tauschen(g, antwort);
      co_return;
    }
    std::vector<proto::Eintrag> eigen;
    switch (feind) {
      case Feind::VieleIds: {
        auto e = bertas_eintrag(berta, "viele.txt", std::string_view("viele"));
        char id[17];
        for (std::size_t i = 0; i < IDS; ++i) {
          std::snprintf(id, sizeof id, "%016zx", i);
          e.version.emplace_hint(e.version.end(), id, 1);
        }
        eigen.push_back(std::move(e));
        break;
      }
      case Feind::Grabsteine: {
        char pfad[32];
        for (std::size_t i = 0; i < GRABSTEINE; ++i) {
          std::snprintf(pfad, sizeof pfad, "grab/%06zu.txt", i);
          eigen.push_back(bertas_eintrag(berta, pfad, std::nullopt));
        }
        break;
      }
      case Feind::Kette:
        eigen.push_back(bertas_eintrag(berta, kettenpfad(), std::string_view("tief")));
        break;
      case Feind::StillImManifest: {
        // A frame that announces 1000 bytes and brings 10.
        const std::uint8_t kopf[4] = {0, 0, 0x03, 0xe8};
        const std::string anfang = R"({"typ":"ma)";
        if (!co_await g.strom.senden.alles_schreiben(kopf)) co_return;
        if (!co_await g.strom.senden.alles_schreiben(
                std::span(reinterpret_cast<const std::uint8_t*>(anfang.data()), anfang.size())))
          co_return;
        co_await g.verbindung.geschlossen();
        co_return;
      }
      case Feind::StillImKoerper:
        eigen.push_back(bertas_eintrag(berta, "koerper.bin", koerper));
        break;
    }
    if (!co_await manifest_schicken(g.strom, std::move(eigen))) co_return;
    const Antwort antwort = [this, &g](Anfrage& a) { return antworten(a, true, g.verbindung); };
    (void)co_await fertig_tauschen(g, antwort);
  }

  asio::awaitable<void> antworten(Anfrage& a, bool feindlich, netz::Verbindung verbindung) {
    {
      std::lock_guard s(sperre);
      gefragt.insert(a.hole.pfad);
      if (a.hole.pfad == "koerper.bin") abs.push_back(a.hole.ab);
    }
    if (a.hole.pfad == "ehrlich.txt") {
      (void)co_await datei_antworten(a.strom.senden, EHRLICH, 0, EHRLICH.size(), EHRLICH.size());
    } else if (a.hole.pfad == "koerper.bin" && feindlich) {
      // 1000 bytes of the body, then nothing: the stream stays open.
      (void)co_await datei_antworten(a.strom.senden, koerper, 0, koerper.size(), 1000, false);
      co_await verbindung.geschlossen();
    } else if (a.hole.pfad == "koerper.bin") {
      (void)co_await datei_antworten(a.strom.senden, koerper, a.hole.ab, koerper.size(), koerper.size());
    }
  }
};

class Grenzen : public Gegenstelle, public ::testing::WithParamInterface<Feindfall> {};

TEST_P(Grenzen, FeindlichesManifestKostetNurDieSitzung) {
  auto skript = std::make_shared<Grenzskript>();
  skript->feind = GetParam().feind;
  skript->berta = id_b;
  const bool still = skript->feind == Feind::StillImManifest || skript->feind == Feind::StillImKoerper;
  // Where the silence is the case, a short limit instead of a minute; no
  // limit elsewhere, so that building a large manifest may take Berta as
  // long as the machine needs.
  a.haken.stille = still ? std::chrono::steady_clock::duration(std::chrono::seconds(2))
                         : std::chrono::steady_clock::duration::zero();
  const double vorher = spitze_mib();
  mit_gegenstelle([skript](Gegenlauf& g) { return skript->ablauf(g); });

  ASSERT_TRUE(warten_bis([&] { return sitzungen_vorbei(1); }));
  const double nachher = spitze_mib();
  std::printf("%s: Spitze %.0f MiB -> %.0f MiB\n", GetParam().name, vorher, nachher);
  auto w = arbeiter(a);
  const auto gesehen = stand_von(a);
  const auto log = verlauf(a);
  {
    std::lock_guard s(skript->sperre);
    switch (skript->feind) {
      case Feind::VieleIds:
      case Feind::Kette: {
        EXPECT_TRUE(gesehen.empty());
        EXPECT_TRUE(skript->gefragt.empty());
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].wer, "Berta");
        if (skript->feind == Feind::VieleIds) {
          EXPECT_EQ(log[0].art, AktivitaetArt::ZuVieleGeraete);
          EXPECT_EQ(log[0].pfad, "viele.txt");
        } else {
          EXPECT_EQ(log[0].art, AktivitaetArt::ZuTief);
          EXPECT_EQ(log[0].pfad, kettenpfad().substr(0, 200) + "\xE2\x80\xA6");
          EXPECT_FALSE(fs::exists(wurzel_a / "k"));
        }
        break;
      }
      case Feind::Grabsteine:
        // Deletions of files never seen here are taken as the rules say;
        // what they cost is printed above.
        EXPECT_EQ(gesehen.size(), GRABSTEINE);
        break;
      case Feind::StillImManifest:
        EXPECT_TRUE(gesehen.empty());
        break;
      case Feind::StillImKoerper: {
        // What arrived before the silence is kept for the next session.
        EXPECT_FALSE(inhalt(wurzel_a / "koerper.bin"));
        const auto teil = wurzel_a / ".fennik-teile" / (hash_von(skript->koerper).substr(0, 40) + ".teil");
        EXPECT_EQ(fs::file_size(teil), 1000u);
        break;
      }
    }
  }
  {
    std::lock_guard s(w->stand_sperre);
    EXPECT_FALSE(w->stand.laeuft);
  }

  // The next session is an honest one and goes through, however slowly.
  w->stille = std::chrono::steady_clock::duration::zero();
  noch_eine_runde();
  ASSERT_TRUE(warten_bis([&] { return sitzungen_vorbei(2) && inhalt(wurzel_a / "ehrlich.txt"); }));
  EXPECT_EQ(inhalt(wurzel_a / "ehrlich.txt"), EHRLICH);
  if (skript->feind == Feind::StillImKoerper) {
    EXPECT_EQ(inhalt(wurzel_a / "koerper.bin"), skript->koerper);
    std::lock_guard s(skript->sperre);
    EXPECT_EQ(skript->abs, (std::vector<std::uint64_t>{0, 1000}));
  }
}

INSTANTIATE_TEST_SUITE_P(Faelle, Grenzen,
                         ::testing::Values(Feindfall{"MillionVersionsIds", Feind::VieleIds},
                                           Feindfall{"Grabsteine200000", Feind::Grabsteine},
                                           Feindfall{"Kette2040", Feind::Kette},
                                           Feindfall{"StillMittenImManifest", Feind::StillImManifest},
                                           Feindfall{"StillMittenImKoerper", Feind::StillImKoerper}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennik::dienst::test

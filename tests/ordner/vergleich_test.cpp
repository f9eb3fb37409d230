// The decision per file between two manifests, as a table.

#include <gtest/gtest.h>

#include "ordner/vergleich.h"

namespace fennik::ordner {
namespace {

using Art = Aktion::Art;
using V = proto::Versionsvektor;

// Feeds pairs of manifests to manifeste_vergleichen and checks which steps it returns for the
// local side. The table covers one path at a time, from the version vectors through hashes and
// deletions to the time of change; the later tests cover several paths at once. The last one first
// runs eigene_zaehler_anheben, which changes the local manifest in place, so the comparison after
// it sees the raised counters.
const std::string H1(64, '1'), H2(64, '2');

// An entry without a hash stands for a deletion and gets size 0, a live one size 5. The path is
// fixed to "f", which the table also uses as map key.
proto::Eintrag eintrag(std::optional<std::string> hash, V version, std::int64_t geaendert = 10,
                       std::string autor = "a") {
  return proto::Eintrag{"f", hash ? 5u : 0u, geaendert, std::move(hash), std::move(version), std::move(autor)};
}

TEST(Vergleich, Entscheidungstabelle) {
  struct Fall {
    const char* name;
    std::optional<proto::Eintrag> lokal;
    proto::Eintrag partner;
    // Empty means that no step may come back, so the local entry stays as it is.
    std::optional<Aktion> schritt;
  };
  const auto P_live = eintrag(H2, {{"a", 1}, {"b", 1}}, 20, "b");
  // When both sides are ahead, the expected vector takes the larger counter per device: {a:2} and
  // {a:1, b:1} give {a:2, b:1}. Keeping a local edit against a deletion also counts up this
  // device, "c": {a:1, c:1} and {a:2} merge to {a:2, c:1}, then become {a:2, c:2}. In a conflict
  // the later time wins, then the larger hash; a local win yields no step, a partner win a
  // Konfliktkopie carrying the local entry's author.
  const Fall faelle[] = {
      {"nur beim Partner, lebt", std::nullopt, P_live, Aktion{Art::Holen, P_live, {}}},
      {"nur beim Partner, gelöscht", std::nullopt, eintrag(std::nullopt, {{"b", 1}}),
       Aktion{Art::Uebernehmen, eintrag(std::nullopt, {{"b", 1}}), {}}},
      {"gleiche Vektoren, andere Hashes", eintrag(H1, {{"a", 1}}), eintrag(H2, {{"a", 1}}), std::nullopt},
      {"nur lokal voraus", eintrag(H1, {{"a", 2}}), eintrag(H2, {{"a", 1}}), std::nullopt},
      // Only the partner ahead.
      {"gelöscht/gelöscht", eintrag(std::nullopt, {{"a", 1}}), eintrag(std::nullopt, {{"a", 2}}),
       Aktion{Art::Uebernehmen, eintrag(std::nullopt, {{"a", 2}}), {}}},
      {"gelöscht/lebt", eintrag(std::nullopt, {{"a", 1}}), eintrag(H2, {{"a", 2}}),
       Aktion{Art::Holen, eintrag(H2, {{"a", 2}}), {}}},
      {"lebt/gelöscht", eintrag(H1, {{"a", 1}}), eintrag(std::nullopt, {{"a", 2}}),
       Aktion{Art::Loeschen, eintrag(std::nullopt, {{"a", 2}}), {}}},
      {"gleicher Hash: lokale Zeit bleibt", eintrag(H1, {{"a", 1}}, 7), eintrag(H1, {{"a", 2}}, 99, "b"),
       Aktion{Art::Uebernehmen, eintrag(H1, {{"a", 2}}, 7, "b"), {}}},
      {"anderer Hash", eintrag(H1, {{"a", 1}}), P_live, Aktion{Art::Holen, P_live, {}}},
      // Both ahead: the merged vector.
      {"beide gelöscht", eintrag(std::nullopt, {{"a", 2}}), eintrag(std::nullopt, {{"a", 1}, {"b", 1}}),
       Aktion{Art::Uebernehmen, eintrag(std::nullopt, {{"a", 2}, {"b", 1}}), {}}},
      {"Änderung schlägt Löschung (holen)", eintrag(std::nullopt, {{"a", 2}}), eintrag(H2, {{"a", 1}, {"b", 1}}),
       Aktion{Art::Holen, eintrag(H2, {{"a", 2}, {"b", 1}}), {}}},
      {"Änderung schlägt Löschung (behalten)", eintrag(H1, {{"a", 1}, {"c", 1}}), eintrag(std::nullopt, {{"a", 2}}),
       Aktion{Art::Behalten, eintrag(H1, {{"a", 2}, {"c", 2}}), {}}},
      {"beide gleich geändert", eintrag(H1, {{"a", 2}}), eintrag(H1, {{"a", 1}, {"b", 1}}, 30),
       Aktion{Art::Uebernehmen, eintrag(H1, {{"a", 2}, {"b", 1}}), {}}},
      {"Konflikt, Partner neuer", eintrag(H1, {{"a", 2}}, 10, "a"), eintrag(H2, {{"a", 1}, {"b", 1}}, 11, "b"),
       Aktion{Art::Konfliktkopie, eintrag(H2, {{"a", 2}, {"b", 1}}, 11, "b"), "a"}},
      {"Konflikt, lokal neuer", eintrag(H2, {{"a", 2}}, 1000), eintrag(H1, {{"a", 1}, {"b", 1}}, 999), std::nullopt},
      {"Konflikt, gleiche Zeit, größerer Hash gewinnt", eintrag(H1, {{"a", 2}}), eintrag(H2, {{"a", 1}, {"b", 1}}),
       Aktion{Art::Konfliktkopie, eintrag(H2, {{"a", 2}, {"b", 1}}), "a"}},
      {"Konflikt, gleiche Zeit, kleinerer Hash verliert", eintrag(H2, {{"a", 2}}), eintrag(H1, {{"a", 1}, {"b", 1}}),
       std::nullopt},
      {"vor 1970 ist kleiner", eintrag(H1, {{"a", 2}}, 0), eintrag(H2, {{"a", 1}, {"b", 1}}, -5), std::nullopt},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Eintraege lokal, partner{{"f", f.partner}};
    if (f.lokal) lokal.emplace("f", *f.lokal);
    // "c" is the local device's id; among the rows only the kept edit has a counter for it.
    const auto schritte = manifeste_vergleichen(lokal, partner, "c");
    if (!f.schritt) {
      EXPECT_TRUE(schritte.empty());
      continue;
    }
    // Guards the index below. A failure here leaves the whole test, so later rows do not run.
    ASSERT_EQ(schritte.size(), 1u);
    EXPECT_EQ(schritte[0], *f.schritt);
  }
}

TEST(Vergleich, ReihenfolgeUndLeereManifeste) {
  Eintraege lokal{{"nur_lokal", eintrag(H1, {{"a", 1}})}};
  EXPECT_TRUE(manifeste_vergleichen(lokal, {}, "a").empty());
  Eintraege partner;
  for (const char* p : {"a/b", "a.txt", "B.txt"}) partner.emplace(p, eintrag(H1, {{"b", 1}}));
  std::vector<std::string> pfade;
  for (const auto& [p, e] : partner) pfade.push_back(p);
  // Paths sort by byte value: "B" (0x42) before "a" (0x61), and "." (0x2e) before "/" (0x2f), so
  // a.txt precedes a/b.
  EXPECT_EQ(pfade, (std::vector<std::string>{"B.txt", "a.txt", "a/b"}));
  // One step for each path the partner has; nur_lokal adds none, as the partner does not list it.
  EXPECT_EQ(manifeste_vergleichen(lokal, partner, "a").size(), 3u);
}

TEST(Vergleich, VerloreneGeschichteHebtEigeneZaehler) {
  // The partner knows this device up to 3; after a lost manifest the local
  // scan restarted at 1.  A local edit must not look like an old state.
  auto bei = [](std::string pfad, proto::Eintrag e) {
    // The path is copied into the entry before the next line moves it into the key; the other way
    // round the entry could lose its path.
    e.pfad = pfad;
    return std::pair{std::move(pfad), std::move(e)};
  };
  Eintraege lokal{bei("f", eintrag(H1, {{"c", 1}})), bei("g", eintrag(H1, {{"c", 1}})), bei("h", eintrag(H1, {{"c", 5}}))};
  const Eintraege partner{bei("f", eintrag(H2, {{"c", 3}})), bei("g", eintrag(H1, {{"c", 3}})),
                          bei("h", eintrag(H2, {{"c", 3}}))};
  // Only f is raised, to one above the partner's count: 3 + 1 = 4. Left at 1 it would be behind
  // with another hash, and the comparison would fetch the partner's file over the local edit. h
  // already stands at 5, above 3, and needs nothing.
  EXPECT_EQ(eigene_zaehler_anheben(lokal, partner, "c"), std::vector<std::string>{"f"});
  EXPECT_EQ(lokal.at("f").version, (V{{"c", 4}}));
  EXPECT_EQ(lokal.at("g").version, (V{{"c", 1}}));  // same content: nothing to protect
  const auto schritte = manifeste_vergleichen(lokal, partner, "c");
  ASSERT_EQ(schritte.size(), 1u);  // g takes the partner's vector; f and h stay
  EXPECT_EQ(schritte[0].eintrag.pfad, "g");
  EXPECT_EQ(schritte[0].art, Art::Uebernehmen);
}

}  // namespace
}  // namespace fennik::ordner

// A folder's state files written and read back, the activity log's length,
// the locked list.

#include <gtest/gtest.h>

#include "ordner/zustand.h"

namespace fennik::ordner {
namespace {

// Writes manifests and activity logs to JSON text, pins parts of that text exactly, and reads it
// back with the dienst readers, expecting equal values. The last test works on the state in memory
// instead, adding to the log and the locked list.
TEST(Zustand, GeschriebenWieGelesen) {
  EXPECT_EQ(manifest_text({}), R"({"eintraege":{}})");
  EXPECT_EQ(verlauf_text({}), "[]");

  Eintraege m;
  // The quotes in the path must be escaped as a JSON key, and the negative time must survive the
  // round trip.
  m.emplace("b/\"x\"", proto::Eintrag{"b/\"x\"", 3, -5, std::string(64, 'a'), {{"z", 2}, {"a", 1}}, "z"});
  m.emplace("a", proto::Eintrag{"a", 0, 7, std::nullopt, {}, "a"});
  const auto text = manifest_text(m);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Entries come out in path order. The version key "a" inside the second entry also matches the
  // search, but lies behind that entry's path and cannot fake the order.
  EXPECT_LT(text.find("\"a\":"), text.find("\"b/\\\"x\\\"\":"));
  auto gelesen = dienst::manifest_lesen(text);
  ASSERT_TRUE(gelesen);
  EXPECT_EQ(*gelesen, m);

  const std::deque<Aktivitaet> v{{-7, "Be\xC3\xA4", AktivitaetArt::Konflikt, "x/y"},
                                 {3, "A", AktivitaetArt::Neu, "a"},
                                 {4, "A", AktivitaetArt::Blockiert, "b"}};
  // Log entries keep their order in the deque, and the umlaut is written as plain UTF-8, not as an
  // escape.
  EXPECT_EQ(verlauf_text(v), R"([{"zeit":-7,"wer":"Beä","art":"konflikt","pfad":"x/y"},{"zeit":3,"wer":"A","art":"neu","pfad":"a"},)"
                             R"({"zeit":4,"wer":"A","art":"blockiert","pfad":"b"}])");
  auto v2 = dienst::verlauf_lesen(verlauf_text(v));
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, v);
}

TEST(Zustand, VerlaufHoechstensSechzigUndGesperrtEinmal) {
  dienst::OrdnerArbeiter a;
  for (int i = 0; i < 75; ++i) a.stand.verlauf.push_back({i, "A", AktivitaetArt::Neu, "alt"});
  aktivitaet_eintragen(a, "B", AktivitaetArt::Geloescht, "neu");
  ASSERT_EQ(a.stand.verlauf.size(), VERLAUF_HOECHSTENS);
  EXPECT_EQ(a.stand.verlauf.front().pfad, "neu");
  EXPECT_EQ(a.stand.verlauf.back().zeit, 58);

  gesperrt_vermerken(a, "x");
  gesperrt_vermerken(a, "x");
  // Case counts: "X" is a path of its own, and removing "x" leaves it.
  gesperrt_vermerken(a, "X");
  EXPECT_EQ(a.stand.gesperrt, (std::vector<std::string>{"x", "X"}));
  gesperrt_austragen(a.stand.gesperrt, "x");
  EXPECT_EQ(a.stand.gesperrt, std::vector<std::string>{"X"});
}

}  // namespace
}  // namespace fennik::ordner

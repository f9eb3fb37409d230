// The activity log's length, the locked list.

#include <gtest/gtest.h>

#include "ordner/statusaenderungen.h"

namespace fennik::ordner {
namespace {

// Overfills the log of a bare OrdnerArbeiter and repeats paths in its locked list, to check that
// new activity goes in front, old activity drops off the back and locked paths stay unique.
TEST(Zustand, VerlaufHoechstensSechzigUndGesperrtEinmal) {
  dienst::OrdnerArbeiter a;
  for (int i = 0; i < 75; ++i) a.stand.verlauf.push_back({i, "A", AktivitaetArt::Neu, "alt"});
  aktivitaet_eintragen(a, "B", AktivitaetArt::Geloescht, "neu");
  ASSERT_EQ(a.stand.verlauf.size(), VERLAUF_HOECHSTENS);
  EXPECT_EQ(a.stand.verlauf.front().pfad, "neu");
  // The new entry plus times 0 to 58 make 60, so 59 to 74 were cut.
  EXPECT_EQ(a.stand.verlauf.back().zeit, 58);

  gesperrt_vermerken(a, "x");
  gesperrt_vermerken(a, "x");
  gesperrt_vermerken(a, "X");
  EXPECT_EQ(a.stand.gesperrt, (std::vector<std::string>{"x", "X"}));
  gesperrt_austragen(a.stand.gesperrt, "x");
  EXPECT_EQ(a.stand.gesperrt, std::vector<std::string>{"X"});
}

}  // namespace
}  // namespace fennik::ordner

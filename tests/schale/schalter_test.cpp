// The switches of the command line, as the start reads them once.

#include <gtest/gtest.h>

#include <vector>

#include "main/programm.h"

namespace fennik::app {
namespace {

TEST(Schalter, JederSchalterEinmalGelesen) {
  using O = std::optional<std::string>;
  struct Fall {
    std::vector<const char*> argumente;  // after the program's name
    bool entfernen, unsichtbar;
    O sprache, farbschema;
  };
  const Fall faelle[] = {
      {{}, false, false, {}, {}},
      {{"--purge"}, true, false, {}, {}},
      {{"--hidden"}, false, true, {}, {}},
      {{"x", "--minimized"}, false, true, {}, {}},
      {{"--lang", "EN", "--theme", "Dark"}, false, false, "en", "dark"},
      {{"--lang", "de", "--purge", "--hidden"}, true, true, "de", {}},
      // A value that is not one of the two, or none at all, gives none.
      {{"--lang", "fr"}, false, false, {}, {}},
      {{"--theme"}, false, false, {}, {}},
      {{"--theme", "--lang", "en"}, false, false, "en", {}},
      // Of a switch given twice, the first counts.
      {{"--lang", "fr", "--lang", "de"}, false, false, {}, {}},
      {{"--theme", "light", "--theme", "dark"}, false, false, {}, "light"},
      // Only the whole word is the switch.
      {{"--hidden=1", "--lang=en", "-purge"}, false, false, {}, {}},
  };
  for (const auto& f : faelle) {
    std::vector<const char*> argv{"fennik"};
    argv.insert(argv.end(), f.argumente.begin(), f.argumente.end());
    const auto s = schalter_lesen(static_cast<int>(argv.size()), argv.data());
    std::string spur;
    for (const char* a : f.argumente) spur += std::string(a) + " ";
    SCOPED_TRACE(spur);
    EXPECT_EQ(s.entfernen, f.entfernen);
    EXPECT_EQ(s.unsichtbar, f.unsichtbar);
    EXPECT_EQ(s.sprache, f.sprache);
    EXPECT_EQ(s.farbschema, f.farbschema);
  }
}

}  // namespace
}  // namespace fennik::app

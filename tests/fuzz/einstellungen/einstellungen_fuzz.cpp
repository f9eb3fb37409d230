// Any text in einstellungen.json (a user's editor, a broken disk, an older
// or newer version): no fault, and an accepted text writes a text that reads
// back to the same settings and writes itself again byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dienst/einstellungen.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace fennik::dienst;
  const std::string_view text(reinterpret_cast<const char*>(daten), groesse);
  auto gelesen = speicher_lesen(text);
  if (!gelesen) return 0;
  auto geschrieben = speicher_schreiben(*gelesen);
  if (!geschrieben) return 0;  // a text or path that is no valid UTF-8
  auto zurueck = speicher_lesen(*geschrieben);
  fennik::fuzz::pruefen(zurueck.ok(), "eigener Text abgelehnt");
  fennik::fuzz::pruefen(*zurueck == *gelesen, "eigener Text liest sich anders");
  auto nochmal = speicher_schreiben(*zurueck);
  fennik::fuzz::pruefen(nochmal.ok() && *nochmal == *geschrieben, "Text nicht kanonisch");
  return 0;
}

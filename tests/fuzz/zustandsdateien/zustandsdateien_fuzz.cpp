// Any text in a folder's manifest or activity log file: no fault; what is
// accepted holds only what the readers promise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dienst/zustandsdateien.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace fennik::dienst;
  const std::string_view text(reinterpret_cast<const char*>(daten), groesse);
  (void)manifest_lesen(text);
  if (auto verlauf = verlauf_lesen(text))
    for (const auto& a : *verlauf) {
      auto art = art_lesen(art_text(a.art));
      fennik::fuzz::pruefen(art.ok() && *art == a.art, "Art liest sich anders zurück");
    }
  (void)art_lesen(text);
  return 0;
}

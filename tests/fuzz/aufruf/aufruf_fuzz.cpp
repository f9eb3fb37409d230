// Any call the page (or a script in it) sends through a bridge: no fault,
// and nothing deeper than the limit gets through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/argumente.h"
#include "plattform/schale/text.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace fennik;
  const std::string_view text(reinterpret_cast<const char*>(daten), groesse);
  (void)plattform::schale::tiefe_erlaubt(text);
  auto aufruf = plattform::schale::aufruf_lesen(text);
  if (!aufruf) return 0;
  fuzz::pruefen(plattform::schale::tiefe_erlaubt(aufruf->argumente), "zu tief durchgelassen");
  // As the program takes them.
  app::Argumente argumente(aufruf->befehl, aufruf->argumente);
  (void)argumente.text("name");
  (void)argumente.optionaler_text("pfad");
  (void)plattform::schale::huelle_bauen(true, aufruf->argumente);
  return 0;
}

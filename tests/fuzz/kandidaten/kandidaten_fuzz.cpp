// Any DATAGRAM frame a peer sends as its address list: no fault, and what
// is accepted writes back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plattform/quic/kandidaten.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace fennik::plattform::quic;
  auto adressen = kandidaten_lesen({daten, groesse});
  if (!adressen) return 0;
  fennik::fuzz::pruefen(adressen->size() <= KANDIDATEN_MAX, "mehr Adressen als erlaubt");
  for (const auto& a : *adressen) fennik::fuzz::pruefen(a.port() != 0, "Port 0 angenommen");
  auto zurueck = kandidaten_kodieren(*adressen);
  fennik::fuzz::pruefen(zurueck == std::vector<std::uint8_t>(daten, daten + groesse), "liest sich anders zurück");
  return 0;
}

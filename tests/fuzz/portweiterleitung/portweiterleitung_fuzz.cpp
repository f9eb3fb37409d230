// Any answer a router (or anyone on its network) sends to a mapping
// request: no fault, and a mapping is only taken when it is usable. With the
// first byte odd, the answer is made to name our request (nonce, protocol,
// port), so the fuzzer reaches what follows those checks. NAT-PMP's bytes
// are read by libnatpmp off its own socket; what we take from its answer
// is tried with the fields the input gives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plattform/portweiterleitung/antworten.h"
#include "tests/fuzz/fuzz.h"

using namespace fennik;
using namespace fennik::plattform::portweiterleitung;

namespace {

std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void nutzbar(const Ergebnis<Abbildung>& r, std::uint16_t innen, const char* was) {
  if (!r) return;
  fennik::fuzz::pruefen(r->innen == innen && r->aussen.port() != 0 && r->lebensdauer.count() != 0 &&
                            !r->aussen.address().is_unspecified(),
                        was);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse == 0) return 0;
  PcpAnfrage anfrage;
  for (std::size_t i = 0; i < anfrage.nonce.size(); ++i) anfrage.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  anfrage.innen = 4433;
  anfrage.sekunden = (daten[0] & 2) ? 0 : 3600;
  std::vector<std::uint8_t> b(daten + 1, daten + groesse);
  if ((daten[0] & 1) && b.size() >= PCP_LAENGE) {
    std::memcpy(&b[24], anfrage.nonce.data(), anfrage.nonce.size());
    b[36] = PROTOKOLL_UDP;
    b[40] = static_cast<std::uint8_t>(anfrage.innen >> 8);
    b[41] = static_cast<std::uint8_t>(anfrage.innen);
  }
  if (auto r = pcp_antwort_lesen(b, anfrage); r && anfrage.sekunden != 0) nutzbar(*r, anfrage.innen, "PCP");

  if (b.size() >= 12) {
    auto innen = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    auto r = natpmp_abbildung(u32(&b[0]), innen, static_cast<std::uint16_t>(b[6] << 8 | b[7]), u32(&b[8]),
                              (daten[0] & 4) ? innen : anfrage.innen);
    nutzbar(r, (daten[0] & 4) ? innen : anfrage.innen, "NAT-PMP");
  }
  return 0;
}

// Any record from the record folder, the local multicast or the DHT: no
// fault, and an accepted record writes back to the very same bytes. The
// fuzzer cannot forge a signature, so with the first byte odd the rest is
// taken as the signed part and signed here with a key of ours: the reader
// is then tried past its signature check too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plattform/quic/adresseintrag.h"
#include "tests/fuzz/fuzz.h"

using namespace fennik::plattform::quic;

namespace {

const Identitaet& wir() {
  static const Identitaet i = Identitaet::aus_saat(Saat{7});
  return i;
}

void pruefen(const std::vector<std::uint8_t>& bytes) {
  (void)adresseintrag_id_vorab(bytes);
  (void)anfrage_lesen(bytes);
  auto e = adresseintrag_lesen(bytes);
  if (!e) return;
  fennik::fuzz::pruefen(!e->adressen.empty() && e->adressen.size() <= MAX_ADRESSEN, "Anzahl der Adressen");
  (void)adresseintrag_frisch(*e, jetzt_ms());
  fennik::fuzz::pruefen(adresseintrag_kodieren(*e) == bytes, "liest sich anders zurück");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse == 0) return 0;
  std::vector<std::uint8_t> bytes(daten + 1, daten + groesse);
  if (daten[0] & 1) {
    // "FNKA" 0x01 and our id in front, our signature behind.
    constexpr std::uint8_t kennung[5] = {'F', 'N', 'K', 'A', 1};
    const auto id = wir().oeffentlich();
    std::vector<std::uint8_t> teil(kennung, kennung + 5);
    teil.insert(teil.end(), id.begin(), id.end());
    teil.insert(teil.end(), bytes.begin(), bytes.end());
    auto signatur = wir().signieren(teil);
    teil.insert(teil.end(), signatur.begin(), signatur.end());
    bytes = std::move(teil);
  }
  pruefen(bytes);
  return 0;
}

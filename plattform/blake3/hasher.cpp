#include "plattform/blake3/hasher.h"

namespace fennik::plattform::blake3 {

namespace {
// The C library picks its SIMD code on the first hash and stores the CPU's
// features in a plain global; hashing once at load time stores them before
// any thread of ours runs, so no two threads ever write it at once.
[[maybe_unused]] const bool merkmale_erkannt = [] {
  blake3_hasher h;
  blake3_hasher_init(&h);
  const std::uint8_t b = 0;
  blake3_hasher_update(&h, &b, 1);
  std::uint8_t aus[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, aus, sizeof aus);
  return true;
}();
}  // namespace

Hasher::Hasher() { blake3_hasher_init(&zustand_); }

Hasher::Hasher(Ableitend, std::string_view kontext) {
  // The raw form: the context need not be NUL-terminated.
  blake3_hasher_init_derive_key_raw(&zustand_, kontext.data(), kontext.size());
}

Hasher Hasher::ableitend(std::string_view kontext) { return Hasher(Ableitend{}, kontext); }

void Hasher::aufnehmen(std::span<const std::uint8_t> daten) {
  blake3_hasher_update(&zustand_, daten.data(), daten.size());
}

void Hasher::aufnehmen(std::string_view daten) {
  blake3_hasher_update(&zustand_, daten.data(), daten.size());
}

Pruefsumme Hasher::ergebnis() const {
  Pruefsumme p;
  blake3_hasher_finalize(&zustand_, p.data(), p.size());
  return p;
}

void Hasher::ausgeben(std::span<std::uint8_t> aus) const {
  blake3_hasher_finalize(&zustand_, aus.data(), aus.size());
}

void Hasher::zuruecksetzen() { blake3_hasher_reset(&zustand_); }

Pruefsumme hash_berechnen(std::span<const std::uint8_t> daten) {
  Hasher h;
  h.aufnehmen(daten);
  return h.ergebnis();
}

Pruefsumme hash_berechnen(std::string_view daten) {
  Hasher h;
  h.aufnehmen(daten);
  return h.ergebnis();
}

void schluessel_ableiten(std::string_view kontext, std::span<const std::uint8_t> material,
                         std::span<std::uint8_t> ausgabe) {
  Hasher h = Hasher::ableitend(kontext);
  h.aufnehmen(material);
  h.ausgeben(ausgabe);
}

std::string pruefsumme_hex(const Pruefsumme& p) {
  static constexpr char ziffern[] = "0123456789abcdef";
  std::string text(2 * p.size(), '0');
  for (std::size_t i = 0; i < p.size(); ++i) {
    text[2 * i] = ziffern[p[i] >> 4];
    text[2 * i + 1] = ziffern[p[i] & 0xf];
  }
  return text;
}

}  // namespace fennik::plattform::blake3

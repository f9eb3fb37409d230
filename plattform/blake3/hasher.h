#pragma once
// BLAKE3 for the program: file digests and key derivation.
//
//  - Hasher: incremental hashing, in the plain mode or in key-derivation mode
//    (a context string, then the key material fed in pieces);
//  - hash_berechnen / schluessel_ableiten: the same in one call;
//  - pruefsumme_hex: a digest as 64 lower-case hex characters, the form
//    manifests and messages carry.
// Nothing here fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace fennik::plattform::blake3 {

using Pruefsumme = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  // Plain hashing.
  Hasher();
  // Key derivation: `kontext` is the fixed, program-wide context string; what
  // is then fed in is the key material.
  static Hasher ableitend(std::string_view kontext);

  void aufnehmen(std::span<const std::uint8_t> daten);
  void aufnehmen(std::string_view daten);

  // The digest of everything fed in so far; the hasher can take more after.
  Pruefsumme ergebnis() const;
  // Any number of output bytes (the extendable output); the first 32 are
  // `ergebnis()`.
  void ausgeben(std::span<std::uint8_t> aus) const;

  // Back to the state right after construction (same mode, same context).
  void zuruecksetzen();

 private:
  struct Ableitend {};
  Hasher(Ableitend, std::string_view kontext);

  blake3_hasher zustand_;
};

Pruefsumme hash_berechnen(std::span<const std::uint8_t> daten);
Pruefsumme hash_berechnen(std::string_view daten);

// BLAKE3's derive_key: `ausgabe.size()` bytes derived from `material` under
// `kontext`.
void schluessel_ableiten(std::string_view kontext, std::span<const std::uint8_t> material,
                         std::span<std::uint8_t> ausgabe);

std::string pruefsumme_hex(const Pruefsumme& p);

}  // namespace fennik::plattform::blake3

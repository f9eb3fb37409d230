#pragma once
// Endpoint identities: Ed25519 key pairs made from a 32-byte seed.
//
// `Schluessel` is a 32-byte Ed25519 public key, the id of an endpoint;
// written as 64 lower-case hex characters it is how a computer is known.
// `Identitaet` holds seed and public key and signs with them (address
// records, certificates). Shared by the endpoint and the address look-up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::quic {

using Schluessel = std::array<std::uint8_t, 32>;
using Saat = std::array<std::uint8_t, 32>;
using Signatur = std::array<std::uint8_t, 64>;

struct SchluesselHash {
  std::size_t operator()(const Schluessel& s) const noexcept;
};

// 64 lower-case hex characters.
std::string schluessel_hex(const Schluessel& s);
// Accepts 64 hex characters (either case) that encode a valid Ed25519 point;
// anything else is "Ungültige Kennung".
Ergebnis<Schluessel> schluessel_lesen(std::string_view text);

class Identitaet {
 public:
  // The same seed always gives the same key pair.
  static Identitaet aus_saat(const Saat& saat);
  // A new random identity.
  static Identitaet neu();

  const Saat& saat() const { return saat_; }
  const Schluessel& oeffentlich() const { return oeffentlich_; }

  Signatur signieren(std::span<const std::uint8_t> daten) const;

 private:
  Identitaet() = default;
  Saat saat_{};
  Schluessel oeffentlich_{};
};

bool signatur_pruefen(const Schluessel& schluessel, std::span<const std::uint8_t> daten,
                      const Signatur& signatur);

// Makes libsodium ready; cheap after the first call, safe from any thread.
void sodium_bereit();

}  // namespace fennik::plattform::quic

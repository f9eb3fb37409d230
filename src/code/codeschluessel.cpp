/*
 * Turns the first digits of a code into a key pair in two steps, text to seed and seed to
 * identity, with no randomness and no stored state. Both public functions run the same derivation,
 * which is why the id to dial equals the offering side's public key.
 */
#include "code/codeschluessel.h"

#include <cstdint>
#include <span>

#include <sodium.h>

#include "plattform/blake3/hasher.h"

namespace fennik::code {
namespace {

plattform::quic::Saat saat_ableiten(std::string_view kennung) {
  plattform::quic::Saat saat;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kennung.data());
  plattform::blake3::schluessel_ableiten(ABLEITUNGSKONTEXT, std::span(bytes, kennung.size()), saat);
  return saat;
}

}  // namespace

plattform::quic::Identitaet codeschluessel_ableiten(std::string_view kennung) {
  auto saat = saat_ableiten(kennung);
  auto identitaet = plattform::quic::Identitaet::aus_saat(saat);
  // The identity is already built, so this copy of the seed is no longer needed; a plain memset
  // before the return could be optimised away.
  sodium_memzero(saat.data(), saat.size());
  return identitaet;
}

plattform::quic::Schluessel code_id_ableiten(std::string_view kennung) {
  auto identitaet = codeschluessel_ableiten(kennung);
  // Held by value, so the id outlives the identity.
  const plattform::quic::Schluessel id = identitaet.oeffentlich();
  // The identity offers no way to wipe itself; the object is ours and not const.
  auto& saat = const_cast<plattform::quic::Saat&>(identitaet.saat());
  sodium_memzero(saat.data(), saat.size());
  return id;
}

}  // namespace fennik::code

/*
 * Makes Ed25519 key pairs from seeds, signs and verifies with them through libsodium, and converts
 * public keys to and from hex. An Identitaet keeps only seed and public key; signieren derives the
 * secret key for each signature and wipes it afterwards. Signing does not call sodium_bereit,
 * relying on the factories, which do so before they create an identity.
 */
#include "plattform/quic/identitaet.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sodium.h>

namespace fennik::plattform::quic {

void sodium_bereit() {
  static std::once_flag einmal;
  std::call_once(einmal, [] {
    if (sodium_init() < 0) std::abort();  // no secure random: nothing can work
  });
}

std::size_t SchluesselHash::operator()(const Schluessel& s) const noexcept {
  // The key is uniformly random already.
  std::size_t h;
  // The first bytes of the key serve as the hash, as many as a size_t holds.
  std::memcpy(&h, s.data(), sizeof h);
  return h;
}

std::string schluessel_hex(const Schluessel& s) {
  static constexpr char ziffern[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    // High half first: the byte 0xAF becomes "af".
    text[2 * i] = ziffern[s[i] >> 4];
    text[2 * i + 1] = ziffern[s[i] & 0xf];
  }
  return text;
}

namespace {
int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Ergebnis<Schluessel> schluessel_lesen(std::string_view text) {
  sodium_bereit();
  Schluessel s{};
  // The length is checked first because the loop reads 64 characters unconditionally.
  if (text.size() != 64) return Fehler::text("Ungültige Kennung");
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hoch = hexwert(text[2 * i]);
    int tief = hexwert(text[2 * i + 1]);
    if (hoch < 0 || tief < 0) return Fehler::text("Ungültige Kennung");
    // "4f" gives 4 << 4 | 15 = 79.
    s[i] = static_cast<std::uint8_t>(hoch << 4 | tief);
  }
  // Well-formed hex is not enough: the bytes must also encode a point usable as a public key.
  if (crypto_core_ed25519_is_valid_point(s.data()) != 1) return Fehler::text("Ungültige Kennung");
  return s;
}

Identitaet Identitaet::aus_saat(const Saat& saat) {
  sodium_bereit();
  Identitaet id;
  id.saat_ = saat;
  unsigned char geheim[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(id.oeffentlich_.data(), geheim, saat.data());
  sodium_memzero(geheim, sizeof geheim);
  return id;
}

Identitaet Identitaet::neu() {
  sodium_bereit();
  Saat saat;
  randombytes_buf(saat.data(), saat.size());
  Identitaet id = aus_saat(saat);
  // Wipes only the local copy; the identity keeps its own seed for signing.
  sodium_memzero(saat.data(), saat.size());
  return id;
}

Signatur Identitaet::signieren(std::span<const std::uint8_t> daten) const {
  unsigned char geheim[crypto_sign_SECRETKEYBYTES];
  unsigned char oeffentlich[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(oeffentlich, geheim, saat_.data());
  Signatur sig{};
  crypto_sign_detached(sig.data(), nullptr, daten.data(), daten.size(), geheim);
  sodium_memzero(geheim, sizeof geheim);
  return sig;
}

bool signatur_pruefen(const Schluessel& schluessel, std::span<const std::uint8_t> daten,
                      const Signatur& signatur) {
  sodium_bereit();
  return crypto_sign_verify_detached(signatur.data(), daten.data(), daten.size(),
                                     schluessel.data()) == 0;
}

}  // namespace fennik::plattform::quic

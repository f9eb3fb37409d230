/*
 * Creates, reads, shows and compares nine-digit codes. A random number or typed text is first
 * brought to a string of exactly nine digits and then cut after the sixth, so both ways yield the
 * same two parts.
 */
#include "code/verbindungscode.h"

#include <cstdint>

#include <sodium.h>

#include "pfad/zeichen.h"
#include "plattform/quic/identitaet.h"

namespace fennik::code {
namespace {

// A count, not the largest code: the random draw excludes its upper bound, giving 0 to 999999999.
constexpr std::uint32_t code_anzahl = 1'000'000'000;

bool ist_trenner(char32_t z) { return z == U'-' || z == U'\u2013' || z == U'\u00B7' || z == U'.'; }

}  // namespace

Verbindungscode code_aus_zahl(std::uint32_t zahl) {
  std::string ziffern(9, '0');
  // Fills from the last digit backwards, so leading zeros stay: 1234567 becomes "001234567", cut
  // into "001234" and "567".
  for (std::size_t i = ziffern.size(); i-- > 0;) {
    ziffern[i] = static_cast<char>('0' + zahl % 10);
    zahl /= 10;
  }
  return {ziffern.substr(0, 6), ziffern.substr(6)};
}

Verbindungscode code_erzeugen() {
  // libsodium wants to be initialised before its other functions are used, so this stays ahead of
  // the draw.
  plattform::quic::sodium_bereit();
  // Uniform without modulo bias.
  return code_aus_zahl(randombytes_uniform(code_anzahl));
}

std::optional<Verbindungscode> code_lesen(std::string_view text) {
  std::string ziffern;
  std::size_t pos = 0;
  // The loop never advances `pos` itself; the reader does, by whole characters, so "–" and "·"
  // compare as one character each. "123-456.789" gives "123456" and "789".
  while (pos < text.size()) {
    const auto z = pfad::zeichen::lesen(text, pos);
    if (!z) return std::nullopt;
    if (*z >= U'0' && *z <= U'9') {
      if (ziffern.size() == 9) return std::nullopt;
      ziffern.push_back(static_cast<char>(*z));
    } else if (!pfad::zeichen::ist_leerraum(*z) && !ist_trenner(*z)) {
      return std::nullopt;
    }
  }
  if (ziffern.size() != 9) return std::nullopt;
  return Verbindungscode{ziffern.substr(0, 6), ziffern.substr(6)};
}

std::string code_anzeigen(const Verbindungscode& code) {
  std::string text;
  text.reserve(11);
  text.append(code.kennung, 0, 3);
  text.push_back(' ');
  text.append(code.kennung, 3, 3);
  text.push_back(' ');
  text.append(code.pruefung);
  return text;
}

bool pruefung_passt(std::string_view erwartet, std::string_view erhalten) {
  if (erwartet.size() != erhalten.size()) return false;
  // Collects the differing bits of all positions: '1' against '3' leaves 2, and no later match can
  // clear it.
  unsigned char unterschied = 0;
  for (std::size_t i = 0; i < erwartet.size(); ++i)
    unterschied |= static_cast<unsigned char>(erwartet[i] ^ erhalten[i]);
  return unterschied == 0;
}

}  // namespace fennik::code

#include "code/verbindungscode.h"

#include <cstdint>

#include <sodium.h>

#include "plattform/quic/identitaet.h"

namespace fennik::code {
namespace {

constexpr std::uint32_t code_anzahl = 1'000'000'000;

// Reads one code point of well-formed UTF-8 and moves `pos` past it; none for
// anything else.
std::optional<char32_t> zeichen_lesen(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t laenge;
  char32_t wert;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    laenge = 2, wert = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    laenge = 3, wert = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    laenge = 4, wert = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < laenge) return std::nullopt;
  for (std::size_t i = 1; i < laenge; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    wert = (wert << 6) | (b & 0x3F);
  }
  if (wert < minimum || wert > 0x10FFFF || (wert >= 0xD800 && wert <= 0xDFFF)) return std::nullopt;
  pos += laenge;
  return wert;
}

// Unicode White_Space.
bool ist_leerraum(char32_t z) {
  return (z >= 0x09 && z <= 0x0D) || z == 0x20 || z == 0x85 || z == 0xA0 || z == 0x1680 ||
         (z >= 0x2000 && z <= 0x200A) || z == 0x2028 || z == 0x2029 || z == 0x202F || z == 0x205F ||
         z == 0x3000;
}

bool ist_trenner(char32_t z) { return z == U'-' || z == U'\u2013' || z == U'\u00B7' || z == U'.'; }

}  // namespace

Verbindungscode code_aus_zahl(std::uint32_t zahl) {
  std::string ziffern(9, '0');
  for (std::size_t i = ziffern.size(); i-- > 0;) {
    ziffern[i] = static_cast<char>('0' + zahl % 10);
    zahl /= 10;
  }
  return {ziffern.substr(0, 6), ziffern.substr(6)};
}

Verbindungscode code_erzeugen() {
  plattform::quic::sodium_bereit();
  // Uniform without modulo bias.
  return code_aus_zahl(randombytes_uniform(code_anzahl));
}

std::optional<Verbindungscode> code_lesen(std::string_view text) {
  std::string ziffern;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto z = zeichen_lesen(text, pos);
    if (!z) return std::nullopt;
    if (*z >= U'0' && *z <= U'9') {
      if (ziffern.size() == 9) return std::nullopt;
      ziffern.push_back(static_cast<char>(*z));
    } else if (!ist_leerraum(*z) && !ist_trenner(*z)) {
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
  unsigned char unterschied = 0;
  for (std::size_t i = 0; i < erwartet.size(); ++i)
    unterschied |= static_cast<unsigned char>(erwartet[i] ^ erhalten[i]);
  return unterschied == 0;
}

}  // namespace fennik::code

#include "pfad/zeichen.h"

#include <algorithm>

#include "pfad/unicode_tabelle.h"

namespace fennik::pfad::zeichen {
namespace {

bool folgebyte(unsigned char b, unsigned char min = 0x80, unsigned char max = 0xBF) {
  return b >= min && b <= max;
}

}  // namespace

std::optional<char32_t> lesen(std::string_view text, std::size_t& pos) {
  const auto n = text.size() - pos;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data() + pos);
  if (b[0] < 0x80) {
    pos += 1;
    return b[0];
  }
  // Allowed range of the second byte for each lead byte (RFC 3629 table):
  // that is what rules out overlong forms, surrogates and values past 10FFFF.
  unsigned char min2 = 0x80, max2 = 0xBF;
  std::size_t laenge = 0;
  if (b[0] >= 0xC2 && b[0] <= 0xDF) {
    laenge = 2;
  } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
    laenge = 3;
    if (b[0] == 0xE0) min2 = 0xA0;
    if (b[0] == 0xED) max2 = 0x9F;
  } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
    laenge = 4;
    if (b[0] == 0xF0) min2 = 0x90;
    if (b[0] == 0xF4) max2 = 0x8F;
  }
  if (laenge == 0 || n < laenge || !folgebyte(b[1], min2, max2)) {
    pos += 1;
    return std::nullopt;
  }
  for (std::size_t i = 2; i < laenge; ++i) {
    if (!folgebyte(b[i])) {
      pos += 1;
      return std::nullopt;
    }
  }
  char32_t z = b[0] & (0xFF >> (laenge + 1));
  for (std::size_t i = 1; i < laenge; ++i) z = (z << 6) | (b[i] & 0x3F);
  pos += laenge;
  return z;
}

void schreiben(char32_t z, std::string& ziel) {
  if (z < 0x80) {
    ziel += static_cast<char>(z);
  } else if (z < 0x800) {
    ziel += static_cast<char>(0xC0 | (z >> 6));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  } else if (z < 0x10000) {
    ziel += static_cast<char>(0xE0 | (z >> 12));
    ziel += static_cast<char>(0x80 | ((z >> 6) & 0x3F));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  } else {
    ziel += static_cast<char>(0xF0 | (z >> 18));
    ziel += static_cast<char>(0x80 | ((z >> 12) & 0x3F));
    ziel += static_cast<char>(0x80 | ((z >> 6) & 0x3F));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  }
}

bool ist_leerraum(char32_t z) {
  const auto* ende = leer_bereiche + leer_bereiche_anzahl;
  const auto* b = std::upper_bound(leer_bereiche, ende, z,
                                   [](char32_t x, const LeerBereich& r) { return x < r.anfang; });
  return b != leer_bereiche && z <= (b - 1)->ende;
}

void klein_schreiben(char32_t z, std::string& ziel) {
  const auto* m_ende = klein_mehrfach + klein_mehrfach_anzahl;
  const auto* m = std::lower_bound(klein_mehrfach, m_ende, z,
                                   [](const KleinMehrfach& e, char32_t x) { return e.zeichen < x; });
  if (m != m_ende && m->zeichen == z) {
    for (const char32_t* k = m->klein; *k; ++k) schreiben(*k, ziel);
    return;
  }
  const auto* b_ende = klein_bereiche + klein_bereiche_anzahl;
  const auto* b = std::upper_bound(klein_bereiche, b_ende, z,
                                   [](char32_t x, const KleinBereich& r) { return x < r.anfang; });
  if (b != klein_bereiche) {
    const auto& r = *(b - 1);
    const char32_t abstand = z - r.anfang;
    if (abstand % r.schritt == 0 && abstand / r.schritt < r.laenge) {
      schreiben(static_cast<char32_t>(static_cast<std::int64_t>(z) + r.abstand), ziel);
      return;
    }
  }
  schreiben(z, ziel);
}

std::string klein(std::string_view text) {
  std::string ziel;
  ziel.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto anfang = pos;
    if (auto z = lesen(text, pos)) {
      klein_schreiben(*z, ziel);
    } else {
      ziel.append(text.substr(anfang, pos - anfang));
    }
  }
  return ziel;
}

}  // namespace fennik::pfad::zeichen

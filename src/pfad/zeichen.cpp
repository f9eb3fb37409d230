/*
 * Looks up code points by binary search in sorted Unicode tables and lowers whole texts with them.
 * Each decoded code point is tried against the multi-character mappings first, then against the
 * ranges, and is written unchanged when neither has it.
 */
#include "pfad/zeichen.h"

#include <algorithm>

#include "pfad/unicode_tabelle.h"

namespace fennik::pfad::zeichen {

bool ist_leerraum(char32_t z) {
  const auto* ende = leer_bereiche + leer_bereiche_anzahl;
  const auto* b = std::upper_bound(leer_bereiche, ende, z,
                                   [](char32_t x, const LeerBereich& r) { return x < r.anfang; });
  // upper_bound gives the first range that starts after z, so only the range before it can hold z.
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
    // A range with anfang 0x100, laenge 3 and schritt 2 would hold 0x100, 0x102 and 0x104; 0x101
    // leaves remainder 1 and stays as it is.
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
      // Relies on lesen moving pos forward for bad bytes too; otherwise this loop would not end.
      ziel.append(text.substr(anfang, pos - anfang));
    }
  }
  return ziel;
}

}  // namespace fennik::pfad::zeichen

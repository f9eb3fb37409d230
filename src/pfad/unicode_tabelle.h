#pragma once
// The Unicode data that the name rules need, written by
// werkzeug/unicode_tabelle.py into unicode_tabelle.cpp.

#include <cstddef>
#include <cstdint>

namespace fennik::pfad::zeichen {

// Code points anfang, anfang + schritt, … (laenge of them) map to themselves
// plus abstand.  Sorted by anfang, never overlapping.
struct KleinBereich {
  char32_t anfang;
  std::uint16_t laenge;
  std::int32_t abstand;
  std::uint8_t schritt;
};

// Code points whose lower case is more than one code point.  Sorted.
struct KleinMehrfach {
  char32_t zeichen;
  const char32_t* klein;  // terminated by 0
};

// Inclusive ranges of the White_Space property.  Sorted.
struct LeerBereich {
  char32_t anfang;
  char32_t ende;
};

extern const KleinBereich klein_bereiche[];
extern const std::size_t klein_bereiche_anzahl;
extern const KleinMehrfach klein_mehrfach[];
extern const std::size_t klein_mehrfach_anzahl;
extern const LeerBereich leer_bereiche[];
extern const std::size_t leer_bereiche_anzahl;

}  // namespace fennik::pfad::zeichen

#pragma once
// Character-level helpers of the path and name rules: strict UTF-8 reading
// and writing (the program's one reader, plattform/text, named here), the
// character classes the rules ask about, and the full Unicode lower case.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plattform/text/utf8.h"

namespace fennik::pfad::zeichen {

using plattform::utf8::lesen;
using plattform::utf8::schreiben;

// Unicode White_Space property.
bool ist_leerraum(char32_t zeichen);

// Below 32, DEL and the C1 controls (127 to 159).
constexpr bool ist_steuerzeichen(char32_t z) { return z < 32 || (z >= 127 && z <= 159); }

// The nine characters that Windows file names may not hold.
constexpr bool ist_namensverbot(char32_t z) {
  switch (z) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '\\': case '/':
      return true;
    default:
      return false;
  }
}

// Full lower-case mapping of one code point, appended as UTF-8 (may be
// longer than the original: U+0130 becomes "i" and U+0307).
void klein_schreiben(char32_t zeichen, std::string& ziel);

// Full lower case of a text.  Bytes that are not valid UTF-8 are copied
// unchanged, so the result keeps every ASCII byte of the original in place.
std::string klein(std::string_view text);

}  // namespace fennik::pfad::zeichen

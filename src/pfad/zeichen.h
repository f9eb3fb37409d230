#pragma once
// Character-level helpers of the path and name rules: strict UTF-8 reading
// and writing, the character classes the rules ask about, and the full
// Unicode lower case.  `lesen` is the one UTF-8 reader of the program; the
// modules above use it too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fennik::pfad::zeichen {

// Reads the code point that starts at `pos` (< text.size()) and moves `pos`
// past it.  A byte that does not start a well-formed sequence (stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF, cut off) gives
// none and `pos` moves past that one byte, so a caller always makes progress.
std::optional<char32_t> lesen(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void schreiben(char32_t zeichen, std::string& ziel);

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

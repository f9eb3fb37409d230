#pragma once
// The program's one UTF-8 reader (RFC 3629, strict: no overlong forms, no
// surrogates, nothing beyond U+10FFFF) and the writer of code points.  It
// sits in the lowest layer so that the shell and the modules above share it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fennik::plattform::utf8 {

// Reads the code point that starts at `pos` (< text.size()) and moves `pos`
// past it.  A byte that does not start a well-formed sequence (stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF, cut off) gives
// none and `pos` moves past that one byte, so a caller always makes progress.
std::optional<char32_t> lesen(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void schreiben(char32_t zeichen, std::string& ziel);

// True when the whole text is well-formed UTF-8.
bool gueltig(std::string_view text);

// The text as well-formed UTF-8: each maximal ill-formed subsequence becomes
// one U+FFFD (the Unicode recommendation, what a browser's decoder shows), so
// a name that is no valid Unicode can still be shown and sent.
std::string ersetzen(std::string_view text);

}  // namespace fennik::plattform::utf8

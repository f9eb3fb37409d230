#pragma once
// The envelope of an answer both bridges deliver to the page:
// {"antwort":VALUE} or {"fehler":"TEXT"}.  Every byte sequence that is not
// well-formed UTF-8 becomes U+FFFD (plattform/text), so that a path that is
// no valid Unicode still reaches the page.

#include <optional>
#include <string>
#include <string_view>

namespace fennik::plattform::schale {

// `text` is JSON when ok, else a plain text.
std::string huelle_bauen(bool ok, std::string_view text);

// How deep a call of the page may nest (objects and arrays); the program's
// own reader of the arguments takes no more either. Deeper text is refused
// before any reader recurses into it.
inline constexpr int AUFRUF_TIEFE_MAX = 128;

// Whether `text` nests objects and arrays at most `grenze` deep (strings
// are skipped; the text need not be valid JSON). Linear, no recursion.
bool tiefe_erlaubt(std::string_view text, int grenze = AUFRUF_TIEFE_MAX);

// A call as the browser bridge receives it: {"befehl":NAME,"argumente":VALUE}
// ("argumente" may be left out: {}). Nothing for any other text, or one
// nested deeper than AUFRUF_TIEFE_MAX below the envelope.
struct Aufruf {
  std::string befehl;
  std::string argumente;  // JSON text
};
std::optional<Aufruf> aufruf_lesen(std::string_view koerper);

}  // namespace fennik::plattform::schale

#pragma once
// The envelope of an answer both bridges deliver to the page:
// {"antwort":VALUE} or {"fehler":"TEXT"}.  Every byte sequence that is not
// well-formed UTF-8 becomes U+FFFD (plattform/text), so that a path that is
// no valid Unicode still reaches the page.

#include <string>
#include <string_view>

namespace fennik::plattform::schale {

// `text` is JSON when ok, else a plain text.
std::string huelle_bauen(bool ok, std::string_view text);

}  // namespace fennik::plattform::schale

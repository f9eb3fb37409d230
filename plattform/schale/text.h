#pragma once
// Texts on their way to the page.
//
//   utf8_reparieren  every byte sequence that is not well-formed UTF-8
//                    replaced by U+FFFD, so that a path that is no valid
//                    Unicode still reaches the page (and never drops an event)
//   huelle_bauen     the envelope of an answer both bridges deliver:
//                    {"antwort":VALUE} or {"fehler":"TEXT"}

#include <string>
#include <string_view>

namespace fennik::plattform::schale {

std::string utf8_reparieren(std::string_view text);

// `text` is JSON when ok, else a plain text.
std::string huelle_bauen(bool ok, std::string_view text);

}  // namespace fennik::plattform::schale

#pragma once
// Internal to fennik_proto: the conversions of one JSON value into a field
// of a wire value, and the walk over an object's members that takes the
// fields of a record by key.  Shared by the message and the entry readers.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "plattform/fehler/ergebnis.h"
#include "proto/json.h"

namespace fennik::proto::felder {

Fehler fehlt(std::string_view feld);
Fehler doppelt(std::string_view feld);
Fehler falsche_art(std::string_view feld, std::string_view erwartet, const json::Wert& w);
Fehler ausser_bereich(std::string_view feld);

// Each takes what its target type takes and nothing else; texts are moved
// out of the value.  Unsigned fields refuse every number with a minus sign,
// "-0" included.
Ergebnis<> lies(std::string_view feld, json::Wert& w, std::uint64_t& ziel);
Ergebnis<> lies(std::string_view feld, json::Wert& w, std::uint32_t& ziel);
Ergebnis<> lies(std::string_view feld, json::Wert& w, std::int64_t& ziel);
Ergebnis<> lies(std::string_view feld, json::Wert& w, bool& ziel);
Ergebnis<> lies(std::string_view feld, json::Wert& w, std::string& ziel);

// Walks the members of an object in order.  A member whose key is one of
// `namen` goes to `nimm(index, value)` the first time and is refused the
// second time; every other key is skipped whatever its value, repeats
// included.  Then the first name (in the order of `namen`) that was not met
// is refused, unless it is optional (bit i of `freiwillig`).
template <class Nimm>
Ergebnis<> felder_lesen(std::vector<json::Mitglied>& objekt, std::initializer_list<std::string_view> namen,
                        Nimm&& nimm, std::uint32_t freiwillig = 0) {
  std::uint32_t genommen = 0;
  for (auto& [schluessel, wert] : objekt) {
    std::uint32_t i = 0;
    for (std::string_view name : namen) {
      if (schluessel == name) {
        if (genommen & (1u << i)) return doppelt(name);
        genommen |= 1u << i;
        if (auto r = nimm(i, wert); !r) return r;
        break;
      }
      ++i;
    }
  }
  std::uint32_t i = 0;
  for (std::string_view name : namen) {
    if (!(genommen & (1u << i)) && !(freiwillig & (1u << i))) return fehlt(name);
    ++i;
  }
  return {};
}

}  // namespace fennik::proto::felder

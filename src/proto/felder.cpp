/*
 * Converts single JSON values into typed fields and words the errors for those that do not fit.
 * The lies overloads check the value's kind first, then the range of the target type, and write
 * the target only on success, so a refused value leaves it as it was.
 */
#include "proto/felder.h"

#include <limits>

namespace fennik::proto::felder {

namespace {
std::string zitat(std::string_view feld) {
  std::string s = "„";
  s += feld;
  s += "“";
  return s;
}
}  // namespace

Fehler fehlt(std::string_view feld) { return Fehler::text("Feld " + zitat(feld) + " fehlt"); }

Fehler doppelt(std::string_view feld) { return Fehler::text("Feld " + zitat(feld) + " doppelt"); }

// A text given for groesse reads: Feld „groesse“: Ganzzahl erwartet, Text gefunden.
Fehler falsche_art(std::string_view feld, std::string_view erwartet, const json::Wert& w) {
  std::string s = "Feld " + zitat(feld) + ": ";
  s += erwartet;
  s += " erwartet, ";
  s += json::art_name(w.art);
  s += " gefunden";
  return Fehler::text(std::move(s));
}

Fehler ausser_bereich(std::string_view feld) {
  return Fehler::text("Feld " + zitat(feld) + ": Zahl außerhalb des Bereichs");
}

namespace {
// Only a plain non-negative integer; a minus sign ("-0" too), a fraction or
// an exponent is refused.
Ergebnis<> ganz_lesen(std::string_view feld, const json::Wert& w, std::uint64_t grenze, std::uint64_t& ziel) {
  if (w.art == json::Wert::Art::Ganz) [[likely]] {
    if (w.ganz > grenze) return ausser_bereich(feld);
    ziel = w.ganz;
    return {};
  }
  // A negative number is still an integer, so the error names the range and not the kind.
  if (w.art == json::Wert::Art::Negativ) return ausser_bereich(feld);
  // 5.0 and 1e3 end up here despite their whole values, and so does an integer too large for 64
  // bits, which the reader keeps as Zahl.
  if (w.art == json::Wert::Art::Zahl) return falsche_art(feld, "Ganzzahl im Bereich, ohne Bruch und Exponent", w);
  return falsche_art(feld, "Ganzzahl", w);
}
}  // namespace

Ergebnis<> lies(std::string_view feld, json::Wert& w, std::uint64_t& ziel) {
  return ganz_lesen(feld, w, std::numeric_limits<std::uint64_t>::max(), ziel);
}

Ergebnis<> lies(std::string_view feld, json::Wert& w, std::uint32_t& ziel) {
  // Read at full width first, so the limit is tested before the narrowing: 4294967295 passes,
  // while 4294967296 is refused instead of becoming 0.
  std::uint64_t n = 0;
  if (auto r = ganz_lesen(feld, w, std::numeric_limits<std::uint32_t>::max(), n); !r) return r;
  ziel = static_cast<std::uint32_t>(n);
  return {};
}

Ergebnis<> lies(std::string_view feld, json::Wert& w, std::int64_t& ziel) {
  if (w.art == json::Wert::Art::Ganz) {
    // The reader stores non-negative integers unsigned, so the upper half has to be refused before
    // the cast: 9223372036854775807 is the last value taken.
    if (w.ganz > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return ausser_bereich(feld);
    ziel = static_cast<std::int64_t>(w.ganz);
    return {};
  }
  if (w.art == json::Wert::Art::Negativ) {
    // Already an i64, so no range test is needed; "-0" arrives as 0.
    ziel = w.negativ;
    return {};
  }
  if (w.art == json::Wert::Art::Zahl) return falsche_art(feld, "Ganzzahl im Bereich, ohne Bruch und Exponent", w);
  return falsche_art(feld, "Ganzzahl", w);
}

Ergebnis<> lies(std::string_view feld, json::Wert& w, bool& ziel) {
  if (w.art != json::Wert::Art::Bool) return falsche_art(feld, "true oder false", w);
  ziel = w.wahr;
  return {};
}

Ergebnis<> lies(std::string_view feld, json::Wert& w, std::string& ziel) {
  if (w.art != json::Wert::Art::Text) return falsche_art(feld, "Text", w);
  // Empties the value's text into the target, so a value can be read this way only once.
  ziel = std::move(w.text);
  return {};
}

}  // namespace fennik::proto::felder

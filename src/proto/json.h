#pragma once
// The strict JSON reader of the wire messages, the settings file, the folder
// state files and what the page sends; the one writer (plattform/text) is
// named here too.
//
// Reading builds a value tree that keeps what a plain DOM loses: members stay
// in their order, repeated keys are kept (the callers decide what a repeat
// means), and integers stay exact.  What is refused, wherever it stands:
// text that is not RFC 8259 JSON in valid UTF-8, a lone UTF-16 surrogate
// escape, a number beyond the range of a double, a leading byte-order mark,
// whitespace other than space/tab/LF/CR, nesting deeper than the budget, and
// anything but whitespace after the one value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plattform/fehler/ergebnis.h"
#include "plattform/text/json_schreiber.h"

namespace fennik::proto::json {

struct Wert;
using Mitglied = std::pair<std::string, Wert>;

struct Wert {
  enum class Art : std::uint8_t {
    Null,
    Bool,
    Ganz,     // a non-negative integer without fraction or exponent, in u64 (`ganz`)
    Negativ,  // an integer with a minus sign, in i64 (`negativ`); "-0" is Negativ 0
    Zahl,     // any other number: with fraction or exponent, or an integer beyond 64 bits (`zahl`)
    Text,
    Liste,
    Objekt,
  };

  Art art = Art::Null;
  bool wahr = false;
  std::uint64_t ganz = 0;
  std::int64_t negativ = 0;
  double zahl = 0;
  std::string text;
  std::vector<Wert> liste;
  std::vector<Mitglied> objekt;  // in member order, repeats kept

  bool ist(Art a) const { return art == a; }

  // Declared here and defaulted below, once Wert is complete: clang cannot
  // otherwise judge std::pair<std::string, Wert> inside Wert itself.
  Wert() = default;
  Wert(const Wert&);
  Wert(Wert&&) noexcept;
  Wert& operator=(const Wert&);
  Wert& operator=(Wert&&) noexcept;
  ~Wert();
};

inline Wert::Wert(const Wert&) = default;
inline Wert::Wert(Wert&&) noexcept = default;
inline Wert& Wert::operator=(const Wert&) = default;
inline Wert& Wert::operator=(Wert&&) noexcept = default;
inline Wert::~Wert() = default;

// "Text", "Zahl", ... for error messages.
std::string_view art_name(Wert::Art art);

// The default nesting budget: the outermost array or object uses one level,
// every one nested inside one more; reaching the budget is refused.
inline constexpr int TIEFE_MAX = 128;

// Reads exactly one JSON value that may be surrounded by whitespace only.
Ergebnis<Wert> lesen(std::string_view text, int tiefe_budget = TIEFE_MAX);

// The writer lives beneath every layer (plattform/text); its names are ours here too.
using plattform::json::Schreiber;
using plattform::json::text_json;
using plattform::json::text_schreiben;
using plattform::json::zahl_schreiben;

}  // namespace fennik::proto::json

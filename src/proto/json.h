#pragma once
// The strict JSON reader and the small writing helpers shared by the wire
// messages, the settings file and the folder state files.
//
// Reading builds a value tree that keeps what a plain DOM loses: members stay
// in their order, repeated keys are kept (the callers decide what a repeat
// means), and integers stay exact.  What is refused, wherever it stands:
// text that is not RFC 8259 JSON in valid UTF-8, a lone UTF-16 surrogate
// escape, a number beyond the range of a double, a leading byte-order mark,
// whitespace other than space/tab/LF/CR, nesting deeper than the budget, and
// anything but whitespace after the one value.
//
// Writing is ours, byte for byte: only the quotation mark, the backslash and
// characters below 32 are escaped (\b \t \n \f \r, else \u00xx in lower-case
// hex); everything else, "/" and bytes from 127 up included, goes out as is.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "plattform/fehler/ergebnis.h"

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

// Appends `s` as a JSON string (with its quotation marks) to `aus`.
void text_schreiben(std::string& aus, std::string_view s);

// Appends the decimal form of an integer.
void zahl_schreiben(std::string& aus, std::uint64_t n);
void zahl_schreiben(std::string& aus, std::int64_t n);
// Every other integer type (uint32_t, int, long long, ...), without ambiguity.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::uint64_t> && !std::same_as<T, std::int64_t>)
void zahl_schreiben(std::string& aus, T n) {
  if constexpr (std::is_signed_v<T>)
    zahl_schreiben(aus, static_cast<std::int64_t>(n));
  else
    zahl_schreiben(aus, static_cast<std::uint64_t>(n));
}

}  // namespace fennik::proto::json

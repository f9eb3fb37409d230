#pragma once
// The nine-digit connection code of a quick send or a pairing offer.
//
//  - code_erzeugen: a new code from the secure random source;
//  - code_lesen: a code as a user typed it (blanks, dashes, dots allowed);
//  - code_anzeigen: the display form "123 456 789";
//  - pruefung_passt: the comparison of the check digits, in constant time.
// The first six digits (`kennung`) give the offer endpoint's key
// (codeschluessel.h); the last three (`pruefung`) travel in the greeting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennik::code {

struct Verbindungscode {
  std::string kennung;   // digits 1 to 6
  std::string pruefung;  // digits 7 to 9

  bool operator==(const Verbindungscode&) const = default;
};

Verbindungscode code_erzeugen();

// The code of one value from 0 to 999999999, zero-padded to nine digits.
Verbindungscode code_aus_zahl(std::uint32_t zahl);

// None when the text is not exactly nine ASCII digits among white space and
// the separators "-", "–", "·" and ".".
std::optional<Verbindungscode> code_lesen(std::string_view text);

std::string code_anzeigen(const Verbindungscode& code);

// Equal length and equal bytes; every byte is looked at, so the time taken
// says nothing about where a wrong guess differs.
bool pruefung_passt(std::string_view erwartet, std::string_view erhalten);

}  // namespace fennik::code

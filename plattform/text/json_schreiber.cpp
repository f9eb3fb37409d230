/*
 * Turns texts and numbers into JSON by appending to the caller's string. Texts are scanned once
 * and copied in runs between the characters that need escaping; numbers are formed in a stack
 * buffer by std::to_chars and then appended.
 */
#include "plattform/text/json_schreiber.h"

#include <array>
#include <charconv>
#include <cmath>

namespace fennik::plattform::json {

namespace {

constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

}  // namespace

void text_schreiben(std::string& aus, std::string_view s) {
  aus.push_back('"');
  const char* lauf = s.data();
  const char* ende = lauf + s.size();
  const char* frei = lauf;  // start of the run not yet copied
  for (; lauf != ende; ++lauf) {
    const auto c = static_cast<unsigned char>(*lauf);
    if (c >= 0x20 && c != '"' && c != '\\') [[likely]]
      continue;
    // For a"b the run a goes out, then \", and the next run starts at b; the append after the loop
    // copies it.
    aus.append(frei, lauf);
    frei = lauf + 1;
    switch (c) {
      case '"': aus.append("\\\""); break;
      case '\\': aus.append("\\\\"); break;
      case '\b': aus.append("\\b"); break;
      case '\t': aus.append("\\t"); break;
      case '\n': aus.append("\\n"); break;
      case '\f': aus.append("\\f"); break;
      case '\r': aus.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        aus.append(esc, 6);
      }
    }
  }
  aus.append(frei, ende);
  aus.push_back('"');
}

void zahl_schreiben(std::string& aus, std::uint64_t n) {
  // The largest value has 20 digits; to_chars writes no terminator, so its returned ptr marks the
  // end.
  char puffer[24];
  aus.append(puffer, std::to_chars(puffer, puffer + sizeof puffer, n).ptr);
}

void zahl_schreiben(std::string& aus, std::int64_t n) {
  char puffer[24];
  aus.append(puffer, std::to_chars(puffer, puffer + sizeof puffer, n).ptr);
}

void zahl_schreiben(std::string& aus, double z) {
  if (!std::isfinite(z)) throw std::domain_error("JSON: keine endliche Zahl");
  // to_chars, unlike printf, ignores the locale: a window program runs in
  // the user's, where the decimal point may be a comma.
  char puffer[32];
  // 0.1 goes out as 0.10000000000000001; the longest forms, such as -1.7976931348623157e+308, take
  // 24 characters.
  aus.append(puffer, std::to_chars(puffer, puffer + sizeof puffer, z, std::chars_format::general, 17).ptr);
}

}  // namespace fennik::plattform::json

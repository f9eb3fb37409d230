#include "plattform/schale/text.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace fennik::plattform::schale {

namespace {

// Length of the well-formed sequence starting at i, or 0 (RFC 3629: no
// overlong forms, no surrogates, nothing beyond U+10FFFF).
std::size_t folge_laenge(std::string_view t, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(t[k]); };
  const auto folge = [&](std::size_t k, std::uint8_t lo, std::uint8_t hi) {
    return k < t.size() && b(k) >= lo && b(k) <= hi;
  };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return folge(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const std::uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return folge(i + 1, lo, hi) && folge(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const std::uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return folge(i + 1, lo, hi) && folge(i + 2, 0x80, 0xBF) && folge(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string utf8_reparieren(std::string_view text) {
  std::string aus;
  aus.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = folge_laenge(text, i)) {
      aus.append(text.substr(i, n));
      i += n;
    } else {
      aus += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return aus;
}

std::string huelle_bauen(bool ok, std::string_view text) {
  if (ok) return "{\"antwort\":" + utf8_reparieren(text) + "}";
  const std::string fehler = nlohmann::json(utf8_reparieren(text)).dump();
  return "{\"fehler\":" + fehler + "}";
}

}  // namespace fennik::plattform::schale

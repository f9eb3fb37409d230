/*
 * Decodes, checks, repairs and encodes UTF-8. One helper judges the bytes at a position, and
 * reading, checking and repairing rest on it, so they agree on what is well-formed. They differ
 * after a bad spot: the check stops, the reader steps on one byte, and the repair skips the whole
 * ill-formed piece.
 */
#include "plattform/text/utf8.h"

namespace fennik::plattform::utf8 {
namespace {

// The sequence at `pos`: its length and whether it is well-formed; when not,
// the length of the maximal ill-formed subsequence (at least one byte).
struct Folge {
  std::size_t laenge;
  bool gut;
};

Folge folge(std::string_view text, std::size_t pos) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data() + pos);
  const std::size_t n = text.size() - pos;
  if (b[0] < 0x80) return {1, true};
  // Allowed range of the second byte for each lead byte (RFC 3629 table):
  // that is what rules out overlong forms, surrogates and values past 10FFFF.
  unsigned char min2 = 0x80, max2 = 0xBF;
  std::size_t laenge = 0;
  if (b[0] >= 0xC2 && b[0] <= 0xDF) {
    laenge = 2;
  } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
    laenge = 3;
    if (b[0] == 0xE0) min2 = 0xA0;
    if (b[0] == 0xED) max2 = 0x9F;
  } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
    laenge = 4;
    if (b[0] == 0xF0) min2 = 0x90;
    if (b[0] == 0xF4) max2 = 0x8F;
  }
  if (laenge == 0) return {1, false};
  // Counts the bytes that fit so far. E2 82 41 stops at 41 with {2, false}; ED A0 80 stops at A0
  // with {1, false}, since ED allows at most 9F.
  std::size_t gut = 1;
  for (; gut < laenge && gut < n; ++gut) {
    const unsigned char min = gut == 1 ? min2 : 0x80, max = gut == 1 ? max2 : 0xBF;
    if (b[gut] < min || b[gut] > max) break;
  }
  return {gut, gut == laenge};
}

}  // namespace

std::optional<char32_t> lesen(std::string_view text, std::size_t& pos) {
  const Folge f = folge(text, pos);
  if (!f.gut) {
    // One byte, not f.laenge: for a cut-off E2 82 a caller gets none twice, where ersetzen writes
    // one U+FFFD.
    pos += 1;
    return std::nullopt;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(text.data() + pos);
  // The shift leaves the payload bits of the lead byte: 1F, 0F or 07 for lengths 2, 3 and 4. E2 82
  // AC gives 2, then 82, then 20AC.
  char32_t z = f.laenge == 1 ? b[0] : b[0] & (0xFF >> (f.laenge + 1));
  for (std::size_t i = 1; i < f.laenge; ++i) z = (z << 6) | (b[i] & 0x3F);
  pos += f.laenge;
  return z;
}

void schreiben(char32_t z, std::string& ziel) {
  // The forms hold 7, 11, 16 and 21 payload bits, which sets the limits; U+20AC needs the third
  // and becomes E2 82 AC.
  if (z < 0x80) {
    ziel += static_cast<char>(z);
  } else if (z < 0x800) {
    ziel += static_cast<char>(0xC0 | (z >> 6));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  } else if (z < 0x10000) {
    ziel += static_cast<char>(0xE0 | (z >> 12));
    ziel += static_cast<char>(0x80 | ((z >> 6) & 0x3F));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  } else {
    ziel += static_cast<char>(0xF0 | (z >> 18));
    ziel += static_cast<char>(0x80 | ((z >> 12) & 0x3F));
    ziel += static_cast<char>(0x80 | ((z >> 6) & 0x3F));
    ziel += static_cast<char>(0x80 | (z & 0x3F));
  }
}

bool gueltig(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Folge f = folge(text, pos);
    if (!f.gut) return false;
    pos += f.laenge;
  }
  return true;
}

std::string ersetzen(std::string_view text) {
  if (gueltig(text)) return std::string(text);
  std::string aus;
  aus.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const Folge f = folge(text, pos);
    if (f.gut)
      aus.append(text.substr(pos, f.laenge));
    else
      aus += "\xEF\xBF\xBD";
    pos += f.laenge;
  }
  return aus;
}

}  // namespace fennik::plattform::utf8

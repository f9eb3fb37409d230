/*
 * Checks the character functions: reading and writing UTF-8, recognising white space and lowering
 * case. Tables cover the edges, and a final pass compares the lowering of nearly every code point
 * with the C library. Broken bytes must be reported singly when read and pass through klein
 * unchanged.
 */
#include "pfad/zeichen.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>
#include "tests/auslassen.h"

namespace fennik::pfad::zeichen {
namespace {

TEST(Zeichen, Utf8Lesen) {
  struct Fall {
    std::string text;
    std::vector<std::optional<char32_t>> zeichen;
  };
  // Each bad byte costs one step and yields one empty result, so a surrogate in three bytes gives
  // three. After a character that is cut off, reading resumes at the very next byte, and the "a"
  // is not lost.
  const std::vector<Fall> faelle = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}},
      {"\xF4\x8F\xBF\xBF", {U'\U0010FFFF'}},
      {"\x80", {std::nullopt}},
      {"\xC1\xBF", {std::nullopt, std::nullopt}},              // overlong
      {"\xE0\x9F\xBF", {std::nullopt, std::nullopt, std::nullopt}},  // overlong
      {"\xED\xA0\x80", {std::nullopt, std::nullopt, std::nullopt}},  // surrogate
      {"\xF4\x90\x80\x80", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},  // > 10FFFF
      {"\xE2\x82" "a", {std::nullopt, std::nullopt, U'a'}},    // cut off
  };
  for (const auto& f : faelle) {
    std::vector<std::optional<char32_t>> gelesen;
    // lesen moves this position forward itself. It has to do so for bad bytes too, or the loop
    // would not end.
    std::size_t pos = 0;
    while (pos < f.text.size()) gelesen.push_back(lesen(f.text, pos));
    EXPECT_EQ(gelesen, f.zeichen) << f.text;
  }
  std::string zurueck;
  // The first row has no broken bytes, so dereferencing is allowed, and its four characters take
  // one, two, three and four bytes.
  for (auto z : faelle[0].zeichen) schreiben(*z, zurueck);
  EXPECT_EQ(zurueck, faelle[0].text);
}

TEST(Zeichen, Leerraum) {
  for (unsigned z : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(ist_leerraum(z)) << std::hex << z;
  }
  // Direct neighbours of the ranges above, such as 0x08 and 0x0E around 0x09 to 0x0D, and
  // invisible characters that do not count as white space, such as U+200B and U+FEFF.
  for (unsigned z : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
    EXPECT_FALSE(ist_leerraum(z)) << std::hex << z;
  }
}

TEST(Zeichen, KleinVoll) {
  struct Fall {
    std::string text, klein;
  };
  // The result may be longer or shorter than the input: the Kelvin sign shrinks from three bytes
  // to one, U+0130 grows from two to three. A broken byte does not stop the work, since the "Y"
  // after it is still lowered.
  const std::vector<Fall> faelle = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC4\xB0", "i\xCC\x87"},           // U+0130 -> i, U+0307
      {"\xE2\x84\xAA", "k"},               // Kelvin sign
      {"\xE1\xBA\x9E", "\xC3\x9F"},        // capital sharp s
      {"\xC7\x85", "\xC7\x86"},            // title-case Dz with caron
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"x\xFFY", "x\xFFy"},                // bad byte stays
  };
  for (const auto& f : faelle) EXPECT_EQ(klein(f.text), f.klein) << f.text;
}

// The C library's tables are an independent source of the simple mappings,
// which the full mapping matches everywhere but for U+0130.
TEST(Zeichen, KleinStimmtMitDerCBibliothek) {
  // towlower follows the current locale, so one that covers Unicode has to be set before the loop.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) FENNIK_AUSLASSEN() << "keine C.UTF-8-Locale";
  int abweichungen = 0;
  for (char32_t z = 0; z < 0x110000; ++z) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if ((z >= 0xD800 && z < 0xE000) || z == 0x130) continue;
    std::string erwartet;
    schreiben(static_cast<char32_t>(std::towlower(static_cast<wint_t>(z))), erwartet);
    std::string meins;
    klein_schreiben(z, meins);
    // Differences are counted to the end, but only the first nine are printed, so a broken table
    // does not flood the output.
    if (meins != erwartet && ++abweichungen < 10) ADD_FAILURE() << std::hex << static_cast<unsigned>(z);
  }
  // The locale belongs to the whole process, so it is put back before the verdict for the sake of
  // later tests.
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(abweichungen, 0);
}

}  // namespace
}  // namespace fennik::pfad::zeichen

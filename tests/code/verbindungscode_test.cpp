/*
 * Checks the nine-digit code from number to parts, to display, and back from typed text. The first
 * six digits are the `kennung`, the last three the `pruefung`. Reading is lenient about separators
 * but strict about digits, while comparing the `pruefung` forgives nothing.
 */
#include "code/verbindungscode.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace fennik::code {
namespace {

TEST(Verbindungscode, GrenzwerteUndAnzeige) {
  struct Fall {
    std::uint32_t zahl;
    const char* kennung;
    const char* pruefung;
    const char* anzeige;
  };
  // Leading zeros must survive: 12345678 is padded to 012345678, then split into 012345 and 678.
  // The display groups by three, so its first gap falls inside the `kennung`.
  const Fall faelle[] = {
      {0, "000000", "000", "000 000 000"},
      {999'999'999, "999999", "999", "999 999 999"},
      {12'345'678, "012345", "678", "012 345 678"},
      {123'456'789, "123456", "789", "123 456 789"},
  };
  for (const auto& f : faelle) {
    const auto code = code_aus_zahl(f.zahl);
    EXPECT_EQ(code.kennung, f.kennung) << f.zahl;
    EXPECT_EQ(code.pruefung, f.pruefung) << f.zahl;
    EXPECT_EQ(code_anzeigen(code), f.anzeige) << f.zahl;
  }
}

TEST(Verbindungscode, ErzeugteCodesSindNeunZiffernUndVerschieden) {
  std::set<std::string> gesehen;
  for (int i = 0; i < 200; ++i) {
    const auto code = code_erzeugen();
    const auto anzeige = code_anzeigen(code);
    // Nine digits and two spaces.
    ASSERT_EQ(anzeige.size(), 11u);
    const auto zurueck = code_lesen(anzeige);
    ASSERT_TRUE(zurueck.has_value()) << anzeige;
    EXPECT_EQ(*zurueck, code);
    gesehen.insert(anzeige);
  }
  // 200 draws from 10^9 values: a repeat would point at a broken source.
  EXPECT_EQ(gesehen.size(), 200u);
}

TEST(Verbindungscode, GetippteFormenWerdenGelesen) {
  // Separators may stand anywhere, also before, after and in a row: white space including Unicode
  // spaces and line breaks, hyphen, en dash, dot and middle dot.
  const char* formen[] = {
      "123456789",
      "123 456 789",
      "123-456-789",
      "123.456.789",
      "123\u00B7456\u00B7789",
      "123\u2013456\u2013789",
      "1 2 3 4 5 6 7 8 9",
      "  \t123 456 789\t ",
      "\u00A0123 456 789\u00A0",
      "\u3000123\u2003456\u202F789\u205F",
      "--..123 456 789..--",
      "-\u2013\u00B7. 123456789 .\u00B7\u2013-",
      "123\r\n456\u2028789",
  };
  for (const char* text : formen) {
    const auto code = code_lesen(text);
    // Stops here on a failed read, since the lines below dereference the code.
    ASSERT_TRUE(code.has_value()) << text;
    EXPECT_EQ(code->kennung, "123456") << text;
    EXPECT_EQ(code->pruefung, "789") << text;
    EXPECT_EQ(code_anzeigen(*code), "123 456 789") << text;
  }
}

TEST(Verbindungscode, KeineCodes) {
  // Nothing is skipped or cut to fit: eight or ten digits fail, as does a single foreign character
  // beside nine good digits. The literal with \xff is split because a hex escape would otherwise
  // swallow the digits after it.
  const char* texte[] = {
      "",
      "   ",
      "12345678",
      "1234567890",
      "123,456,789",
      "123/456/789",
      "123\u2014456\u2014789",            // em dash
      "123\u2212456\u2212789",            // minus sign
      "123456789a",
      "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19",  // full-width digits
      "\u0661\u0662\u0663456789",         // Arabic-Indic digits are no digits
      "123456789\u200B",                  // zero-width space is no White_Space
      "123456\xff" "789",                 // not UTF-8
      "12345678\xe2\x80",                 // cut-off sequence
  };
  for (const char* text : texte) EXPECT_FALSE(code_lesen(text).has_value()) << text;
}

TEST(Verbindungscode, PruefungVergleich) {
  struct Fall {
    const char* erwartet;
    const char* erhalten;
    bool passt;
  };
  // The comparison is exact and trims nothing, so "789 " fails although reading a code would skip
  // the space. The wrong values differ in the first digit, the last digit or the length, so a
  // check of only a part would be caught.
  const Fall faelle[] = {
      {"789", "789", true},  {"789", "788", false}, {"789", "189", false},
      {"789", "789 ", false}, {"789", " 789", false}, {"789", "", false},
      {"789", "7890", false}, {"000", "000", true},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(pruefung_passt(f.erwartet, f.erhalten), f.passt) << f.erwartet << " / '" << f.erhalten << "'";
}

}  // namespace
}  // namespace fennik::code

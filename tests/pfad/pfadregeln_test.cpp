/*
 * Tests the rules for relative paths and their components, as tables of inputs and verdicts.
 * pfad_pruefen turns a text into a path or refuses it; pfadteil_pruefen judges one component by
 * length, characters and reserved device names; name_ignorieren tells which names are passed over.
 * The accepted and refused rows are chosen in pairs around a limit, so that moving a limit by one
 * makes a row fail.
 */
#include "pfad/pfadregeln.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fennik::pfad {
namespace {

std::string mal(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// 2047 components "a" and a last one of `letztes`, "/" between them.
std::string langer_pfad(const std::string& letztes) { return mal("a/", 2047) + letztes; }

TEST(PfadPruefen, Regeln) {
  struct Fall {
    std::string text;
    // Empty means refused; otherwise it is the text of the resulting path, which can differ from
    // the input in its separators.
    std::optional<std::string> ergebnis;
  };
  // 2047 times "a/" is 4094 bytes, so a last component of two reaches 4096 and is still accepted.
  // Doubtful paths are refused and not tidied up: neither "a//b" nor "./a" is shortened. The one
  // change made is "\" to "/", and a single bad component is enough to refuse the whole path.
  const std::vector<Fall> faelle = {
      {"", std::nullopt},
      {langer_pfad("bb"), langer_pfad("bb")},  // 4096 bytes
      {langer_pfad("bbb"), std::nullopt},      // 4097 bytes
      {"/a", std::nullopt},
      {"\\a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"./a", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/.", std::nullopt},
      {"a/b<c", std::nullopt},
      {"a/b\xff", std::nullopt},
      {"a\\b", "a/b"},
      {"a/b", "a/b"},
      {"Fotos\\2024/Strand.jpg", "Fotos/2024/Strand.jpg"},
      {"\xC3\xA4/\xC3\xB6.txt", "\xC3\xA4/\xC3\xB6.txt"},
  };
  ASSERT_EQ(langer_pfad("bb").size(), 4096u);
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text.substr(0, 40));
    const auto p = pfad_pruefen(f.text);
    // Stopping here on a mismatch is what allows both sides to be dereferenced below.
    ASSERT_EQ(p.has_value(), f.ergebnis.has_value());
    if (!p) continue;
    EXPECT_EQ(p->native(), *f.ergebnis);
    EXPECT_TRUE(p->is_relative());
    // Iterating yields an empty component after a trailing "/", so this loop would notice one as
    // well.
    for (const auto& teil : *p) {
      EXPECT_NE(teil, "");
      EXPECT_NE(teil, ".");
      EXPECT_NE(teil, "..");
    }
  }
}

TEST(PfadteilPruefen, Regeln) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Fall {
    std::string teil;
    bool gut;
  };
  // Length counts in bytes: 127 two-byte characters and "x" make 255 and pass, 128 make 256 and
  // fail. Spaces and dots are refused at the end but not at the start. Device names are compared
  // without regard to case, up to the first dot and without white space before it, so "CON .txt"
  // and "con.tar.gz" are refused, while the leading space in " CON" makes it another name.
  const std::vector<Fall> faelle = {
      // length in bytes
      {"", false},
      {mal("x", 255), true},
      {mal("x", 256), false},
      {mal(e, 127) + "x", true},
      {mal(e, 128), false},
      // dots and the last byte
      {".", false},
      {"..", false},
      {"...", false},
      {"b.", false},
      {"b ", false},
      {" b", true},
      {"b .txt", true},
      // characters
      {"a<b", false},
      {"a>b", false},
      {"a:b", false},
      {"C:", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a\"b", false},
      {"a\\b", false},
      {"a/b", false},
      {"a\tb", false},
      {"a\x7F" "b", false},
      {"a\xC2\x85" "b", false},  // U+0085
      {"a\xC2\x9F" "b", false},  // U+009F
      {"a\xC2\xA0" "b", true},   // U+00A0
      {e, true},
      // not UTF-8
      {"a\xFF" "b", false},
      {"\xC0\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},  // surrogate
      {"a\xC3", false},         // cut off
      // device names
      {"CON", false},
      {"con", false},
      {"Con.txt", false},
      {"con.tar.gz", false},
      {"CON .txt", false},
      {"com1", false},
      {"LPT9.log", false},
      {"CONIN$", false},
      {"conout$.x", false},
      {"NUL\xC2\xA0.txt", false},      // no-break space ends the stem
      {"aux\xE3\x80\x80.txt", false},  // ideographic space too
      {"COM0", true},
      {"LPT10", true},
      {"CONX", true},
      {" CON", true},
      {".con", true},
      {"PRN\xE2\x80\x8B.txt", true},  // U+200B is no White_Space
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.teil.substr(0, 40));
    EXPECT_EQ(pfadteil_pruefen(f.teil), f.gut);
  }
}

TEST(NameIgnorieren, Regeln) {
  struct Fall {
    std::string name;
    bool ignoriert;
  };
  // Names are lowered before they are compared, and some match as a whole, others by beginning or
  // ending: "thumbs.db.bak" and "a.tmp.txt" are kept, and "tmp" lacks the dot. Lowering can change
  // the number of bytes: U+0130 grows from two to three, so an ending has to be sought in the
  // lowered text and not at an offset taken from the original.
  const std::vector<Fall> faelle = {
      {"Thumbs.db", true},
      {"THUMBS.DB", true},
      {"~$Bericht.docx", true},
      {".~lock.Bericht.odt#", true},
      {"a.TMP", true},
      {"a.temp", true},
      {"x.Part", true},
      {"x.partial", true},
      {"x.crdownload", true},
      {".DS_Store", true},
      {"Desktop.ini", true},
      {"ehthumbs.db", true},
      {"$RECYCLE.BIN", true},
      {"System Volume Information", true},
      {".fennik-teile", true},
      {"f.fennik-teil", true},
      {"f.fenni\xE2\x84\xAA-teil", true},   // Kelvin sign lowers to "k"
      {"B\xC4\xB0LD.TMP", true},            // U+0130 gets longer
      {"x\xFF.tmp", true},                  // bad byte kept as it is
      {"", false},
      {"~", false},
      {"tmp", false},
      {"a.tmp.txt", false},
      {"thumbs.db.bak", false},
      {".fennik-teile2", false},
      {"Bericht.docx", false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(name_ignorieren(f.name), f.ignoriert);
  }
}

}  // namespace
}  // namespace fennik::pfad

/*
 * Feeds literal texts to the parser lesen and checks both the refusals and the parsed Wert, then
 * runs the writing side (text_schreiben, zahl_schreiben and Schreiber) against exact expected
 * strings. Most writer tests also pass their output back through lesen, so the two halves have to
 * agree on escapes, numbers and nesting. The tests share no state: output goes into a local string
 * to which the writers append, and Schreiber works on a reference to that string. Most cases sit
 * in tables whose name or text is printed when a check fails.
 */
#include "proto/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fennik::proto::json {
namespace {

using Art = Wert::Art;

// Gives exactly tiefe nested lists with nothing inside, so 2 yields [[]]. The count must not be
// negative, because std::string takes it as an unsigned length.
std::string verschachtelt(int tiefe) {
  return std::string(tiefe, '[') + std::string(tiefe, ']');
}

TEST(JsonLesen, VerweigertWasKeinStriktesJsonIst) {
  struct Fall {
    const char* name;
    std::string text;
  };
  // Texts with a NUL inside pass an explicit length, since a plain literal would end at the first
  // NUL and the case would test something else. The BOM before 1 is split into two literals
  // because a hex escape would otherwise swallow the digit. The last row reaches depth 200 through
  // one object around 199 lists.
  const std::vector<Fall> faelle = {
      {"leer", ""},
      {"nur Leerraum", " \t\r\n"},
      {"BOM vor Objekt", "\xEF\xBB\xBF{}"},
      {"BOM vor Zahl", "\xEF\xBB\xBF" "1"},
      {"1e400", "1e400"},
      {"-1e400 in Liste", "[1,-1e400]"},
      {"1e400 tief im Objekt", R"({"a":{"b":[1e400]}})"},
      {"große Ganzzahl jenseits double", "1" + std::string(400, '0')},
      {"einsames hohes Surrogat", R"("\ud800")"},
      {"einsames tiefes Surrogat", R"("\udc00")"},
      {"hohes Surrogat gefolgt von Text", R"("\ud800x")"},
      {"zwei hohe Surrogate", R"("\ud800\ud800")"},
      {"Surrogat im Schlüssel", R"({"\ud83d":1})"},
      {"UTF-8 abgeschnitten", "\"\xC3\""},
      {"UTF-8 überlang", "\"\xC0\xAF\""},
      {"UTF-8 Surrogat kodiert", "\"\xED\xA0\x80\""},
      {"UTF-8 Fortsetzungsbyte allein", "\"\x80\""},
      {"UTF-8 jenseits U+10FFFF", "\"\xF4\x90\x80\x80\""},
      {"Byte 0xFF", "\"\xFF\""},
      {"rohes Steuerzeichen", "\"a\x01\""},
      {"roher Zeilenumbruch", "\"a\nb\""},
      {"Folgebytes", "{} x"},
      {"zwei Werte", "1 2"},
      {"NUL danach", std::string("{}\0", 3)},
      {"NUL dann Müll", std::string("{}\0x", 4)},
      {"NUL im Text", std::string("\"a\0\"", 4)},
      {"nur NUL", std::string(1, '\0')},
      {"vertikaler Tab", "\v{}"},
      {"Seitenvorschub", "\f{}"},
      {"NBSP", "\xC2\xA0{}"},
      {"Kommentar", "/* a */ {}"},
      {"Komma am Ende", "[1,]"},
      {"führende Null", "01"},
      {"Plus", "+1"},
      {"NaN", "NaN"},
      {"einfache Anführungszeichen", "'a'"},
      {"unbekanntes Escape", R"("\x")"},
      {"Schlüssel ohne Anführungszeichen", "{a:1}"},
      {"offen", R"({"a":)"},
      {"Tiefe 128", verschachtelt(128)},
      {"Tiefe 200 im Objekt", R"({"a":)" + verschachtelt(199) + "}"},
  };
  // Uses EXPECT rather than ASSERT so that one wrongly accepted text does not hide the remaining
  // rows. A refusal must also carry a message, and fehler() is asked for only when the result
  // really failed.
  for (const auto& f : faelle) {
    auto r = lesen(f.text);
    EXPECT_FALSE(r.ok()) << f.name;
    if (!r.ok()) {
      EXPECT_FALSE(r.fehler().text().empty()) << f.name;
    }
  }
}

TEST(JsonLesen, NimmtStriktesJson) {
  struct Fall {
    const char* name;
    std::string text;
    Art art;
  };
  // Marks the near side of the limits above: 127 levels pass where 128 fail, and a number too
  // small for a double (1e-400) is still a Zahl while one too large (1e400) is refused.
  const std::vector<Fall> faelle = {
      {"Leerraum aller vier Arten", " \t\r\n{} \t\r\n", Art::Objekt},
      {"Tiefe 127", verschachtelt(127), Art::Liste},
      {"Surrogatpaar", R"("\ud83d\ude00")", Art::Text},
      {"1e308", "1e308", Art::Zahl},
      {"winzige Zahl", "1e-400", Art::Zahl},
      {"null", "null", Art::Null},
      {"Text mit DEL und Umlaut", "\"\x7F\xC3\xBC\"", Art::Text},
  };
  for (const auto& f : faelle) {
    auto r = lesen(f.text);
    ASSERT_TRUE(r.ok()) << f.name << ": " << r.fehler().beschreibung();
    EXPECT_EQ(r->art, f.art) << f.name;
  }
}

// The budget must be larger than the number of open containers: with 3, two levels pass and three
// fail. A bare number opens no container, so a budget of 1 is enough for it.
TEST(JsonLesen, EigenesBudgetZaehltDenAeusserstenBehaelter) {
  EXPECT_TRUE(lesen("[[]]", 3).ok());
  EXPECT_FALSE(lesen("[[[]]]", 3).ok());
  EXPECT_FALSE(lesen("{\"a\":{}}", 2).ok());
  EXPECT_TRUE(lesen("1", 1).ok());
}

// The kind depends on spelling and range, not on mathematical value: 1.0 and 1e0 are Zahl although
// they are whole, and -0 is Negativ with value 0. Whole numbers outside the 64-bit ranges fall
// back to a double, such as 18446744073709551616, which is one above the largest uint64.
TEST(JsonLesen, ZahlenBehaltenArtUndGenauenWert) {
  struct Fall {
    const char* text;
    Art art;
    std::uint64_t ganz;
    std::int64_t negativ;
    double zahl;
  };
  const std::vector<Fall> faelle = {
      {"0", Art::Ganz, 0, 0, 0},
      {"18446744073709551615", Art::Ganz, 18446744073709551615ULL, 0, 0},
      {"9007199254740993", Art::Ganz, 9007199254740993ULL, 0, 0},  // not exact in a double
      {"-0", Art::Negativ, 0, 0, 0},
      {"-1", Art::Negativ, 0, -1, 0},
      {"-9223372036854775808", Art::Negativ, 0, INT64_MIN, 0},
      {"18446744073709551616", Art::Zahl, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", Art::Zahl, 0, 0, -9223372036854775809.0},
      {"1.0", Art::Zahl, 0, 0, 1.0},
      {"1e0", Art::Zahl, 0, 0, 1.0},
      {"-2.5E+1", Art::Zahl, 0, 0, -25.0},
  };
  for (const auto& f : faelle) {
    auto r = lesen(f.text);
    ASSERT_TRUE(r.ok()) << f.text;
    // The three value fields are compared for each row, so the ones that do not belong to the kind
    // must read as zero.
    EXPECT_EQ(r->art, f.art) << f.text;
    EXPECT_EQ(r->ganz, f.ganz) << f.text;
    EXPECT_EQ(r->negativ, f.negativ) << f.text;
    EXPECT_EQ(r->zahl, f.zahl) << f.text;
  }
}

// The parser neither merges nor sorts members: z appears at index 0 and again at index 2 with its
// own value. Judging duplicates is therefore left to the code that reads the tree.
TEST(JsonLesen, ObjekteBehaltenReihenfolgeUndDoppelteSchluessel) {
  auto r = lesen(R"({"z":1,"a":[true,false,null],"z":"zwei","\u0074":{"x":-3}})");
  ASSERT_TRUE(r.ok()) << r.fehler().beschreibung();
  ASSERT_EQ(r->art, Art::Objekt);
  const auto& o = r->objekt;
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].first, "z");
  EXPECT_EQ(o[0].second.ganz, 1u);
  EXPECT_EQ(o[1].first, "a");
  ASSERT_EQ(o[1].second.liste.size(), 3u);
  EXPECT_TRUE(o[1].second.liste[0].wahr);
  EXPECT_EQ(o[1].second.liste[1].art, Art::Bool);
  EXPECT_FALSE(o[1].second.liste[1].wahr);
  EXPECT_EQ(o[1].second.liste[2].art, Art::Null);
  EXPECT_EQ(o[2].first, "z");
  EXPECT_EQ(o[2].second.text, "zwei");
  EXPECT_EQ(o[3].first, "t");  // escapes in keys are resolved
  ASSERT_EQ(o[3].second.objekt.size(), 1u);
  EXPECT_EQ(o[3].second.objekt[0].second.negativ, -3);
}

TEST(JsonLesen, TexteWerdenDekodiert) {
  auto r = lesen(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00fc\u20ac\ud83d\ude00", "", "\u0000"])");
  ASSERT_TRUE(r.ok()) << r.fehler().beschreibung();
  ASSERT_EQ(r->liste.size(), 4u);
  EXPECT_EQ(r->liste[0].text, "a\"b\\c/d\b\f\n\r\t");
  // The surrogate pair must merge into one character: 0x10000 + (0x3D << 10) + 0x200 gives
  // U+1F600, four bytes in UTF-8. Two separately encoded halves would be invalid UTF-8.
  EXPECT_EQ(r->liste[1].text, "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(r->liste[2].text, "");
  // A NUL written as an escape is legal and stays in the text, unlike the raw NUL byte that the
  // parser refuses.
  EXPECT_EQ(r->liste[3].text, std::string(1, '\0'));
}

TEST(JsonSchreiben, MaskiertNurWasMuss) {
  struct Fall {
    std::string ein;
    std::string aus;
  };
  const std::vector<Fall> faelle = {
      {"", R"("")"},
      {"Büro", "\"Büro\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"/x/\x7F", "\"/x/\x7F\""},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x1b", 4), R"("\u0000\u0001\u001f\u001b")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& f : faelle) {
    // The leading x proves that text_schreiben appends and leaves earlier output in place.
    std::string aus = "x";
    text_schreiben(aus, f.ein);
    EXPECT_EQ(aus, "x" + f.aus);
    // What we write reads back to the same text.
    auto r = lesen(f.aus);
    ASSERT_TRUE(r.ok()) << f.aus;
    EXPECT_EQ(r->text, f.ein);
  }
}

TEST(JsonSchreiben, GanzeZahlenVollstaendig) {
  std::string aus;
  // The extremes would lose digits if they went through a double, which holds only 53 bits of
  // precision.
  zahl_schreiben(aus, std::uint64_t{18446744073709551615ULL});
  aus += ',';
  zahl_schreiben(aus, std::int64_t{INT64_MIN});
  aus += ',';
  zahl_schreiben(aus, std::uint32_t{4294967295U});
  aus += ',';
  zahl_schreiben(aus, -5);
  aus += ',';
  zahl_schreiben(aus, std::uint64_t{0});
  EXPECT_EQ(aus, "18446744073709551615,-9223372036854775808,4294967295,-5,0");
}

TEST(JsonSchreiben, ZahlenMitBruchWieImCLocale) {
  struct Fall {
    double zahl;
    std::string_view aus;
  };
  // 17 significant digits are enough to restore any double exactly, which is why 0.1 comes out as
  // 0.10000000000000001.
  const Fall faelle[] = {
      {0.5, "0.5"}, {-0.0, "-0"}, {0.1, "0.10000000000000001"}, {1e300, "1.0000000000000001e+300"},
      {123456789012345678.0, "1.2345678901234568e+17"}, {5e-324, "4.9406564584124654e-324"},
  };
  for (const auto& f : faelle) {
    std::string aus;
    Schreiber(aus).liste().zahl(f.zahl).ende();
    EXPECT_EQ(aus, "[" + std::string(f.aus) + "]");
    auto r = lesen(aus);
    ASSERT_TRUE(r.ok()) << aus;
    // For -0 this holds because the text reads back as Negativ with zahl 0, and 0.0 compares equal
    // to -0.0.
    EXPECT_EQ(r->liste.at(0).zahl, f.zahl);
  }
  std::string aus;
  EXPECT_THROW(zahl_schreiben(aus, std::numeric_limits<double>::infinity()), std::domain_error);
  EXPECT_THROW(zahl_schreiben(aus, std::numeric_limits<double>::quiet_NaN()), std::domain_error);
  // JSON has no form for infinity or NaN, and a refused number must leave no partial text behind.
  EXPECT_EQ(aus, "");
}

// One value with every kind of member and nested, empty containers, in both forms.
void beispiel(Schreiber& s) {
  s.objekt();
  s.schluessel("a\"b").text("x\n");
  s.schluessel("n").zahl(-3).schluessel("j").wahr(true).schluessel("z").null();
  s.schluessel("o").zahl_oder_null(std::optional<std::uint64_t>{7});
  s.schluessel("leer").liste().ende();
  s.schluessel("nichts").objekt().ende();
  s.schluessel("l").liste();
  s.objekt().schluessel("k").text_oder_null(std::nullopt).ende();
  // texte writes a complete list by itself, so the two ende calls that follow close the list l and
  // then the outer object.
  s.texte(std::vector<std::string>{"p", "q"});
  s.ende();
  s.ende();
}

TEST(JsonSchreiben, SchreiberKompaktUndEingerueckt) {
  std::string kompakt = "vor";
  Schreiber k(kompakt);
  beispiel(k);
  EXPECT_EQ(kompakt, R"(vor{"a\"b":"x\n","n":-3,"j":true,"z":null,"o":7,"leer":[],"nichts":{},"l":[{"k":null},["p","q"]]})");
  // Skips the three bytes of the prefix vor, which is not part of the JSON.
  ASSERT_TRUE(lesen(kompakt.substr(3)).ok());

  std::string eingerueckt;
  Schreiber e(eingerueckt, Schreiber::Form::Eingerueckt);
  beispiel(e);
  EXPECT_EQ(eingerueckt,
            "{\n"
            "  \"a\\\"b\": \"x\\n\",\n"
            "  \"n\": -3,\n"
            "  \"j\": true,\n"
            "  \"z\": null,\n"
            "  \"o\": 7,\n"
            "  \"leer\": [],\n"
            "  \"nichts\": {},\n"
            "  \"l\": [\n"
            "    {\n"
            "      \"k\": null\n"
            "    },\n"
            "    [\n"
            "      \"p\",\n"
            "      \"q\"\n"
            "    ]\n"
            "  ]\n"
            "}");
  ASSERT_TRUE(lesen(eingerueckt).ok());
}

TEST(JsonSchreiben, SchreiberVerweigertZuTiefeVerschachtelung) {
  std::string aus;
  Schreiber s(aus);
  // The writer allows 64 open containers, fewer than the 127 that lesen accepts by default, so
  // nesting depth alone cannot make its output unreadable.
  for (int i = 0; i < 64; ++i) s.liste();
  EXPECT_THROW(s.liste(), std::length_error);
}

}  // namespace
}  // namespace fennik::proto::json

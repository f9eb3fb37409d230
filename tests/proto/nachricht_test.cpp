/*
 * Checks the message codec from both ends: exact texts for writing, tables of accepted and refused
 * texts for reading, and round trips over fixed and random messages. Reading mostly goes through
 * the local lesen, which decodes a text directly and again through a json value tree, reports any
 * disagreement and hands back the direct result. Writing goes through kodiert, so a round trip is
 * kodiert, then lesen, then a comparison with the start value. The random messages come from a
 * seeded generator whose state advances with each draw.
 */
#include "proto/nachricht.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fennik::proto {
namespace {

using N = Nachricht;

// Gives the message text as a fresh string, so that expected texts can be compared without a
// prefix.
std::string kodiert(const Nachricht& n) {
  std::string s;
  nachricht_kodieren(n, s);
  return s;
}

// Reads `text` on both ways: straight from the parser (as frames are read)
// and from a value tree; the two must agree.
Ergebnis<Nachricht> lesen(const std::string& text) {
  auto direkt = nachricht_dekodieren(text);
  auto baum = json::lesen(text);
  // A tree exists only when the text is valid JSON, so the comparison of the two readers is
  // limited to that case. For broken JSON the direct reader has no partner and simply has to
  // refuse.
  if (baum.ok()) {
    // The tree is moved into the decoder and must not be read afterwards.
    auto ueber_baum = nachricht_dekodieren(std::move(*baum));
    EXPECT_EQ(direkt.ok(), ueber_baum.ok()) << text;
    if (direkt.ok() && ueber_baum.ok()) {
      EXPECT_EQ(*direkt, *ueber_baum) << text;
    }
    if (!direkt.ok() && !ueber_baum.ok()) {
      // Both readers must give the same reason, not just both fail. A change to the order of
      // checks in one reader shows up here when a text has more than one fault.
      EXPECT_EQ(direkt.fehler().text(), ueber_baum.fehler().text()) << text;
    }
  } else {
    EXPECT_FALSE(direkt.ok()) << text;
  }
  // Callers get the direct result, so their own checks apply to the way frames are read.
  return direkt;
}

const std::string ORDNER = "00112233445566778899aabb";
const std::string ID16 = "00aa11bb22cc33dd";

Eintrag geloescht() {
  // An entry with no hash and size 0 that still has a version and an author. It covers the null
  // form of hash wherever a full entry is needed.
  return Eintrag{"Fotos/a.jpg", 0, 5, std::nullopt, {{ID16, 2}}, ID16};
}

TEST(NachrichtKodieren, GenauerText) {
  struct Fall {
    Nachricht n;
    std::string text;
  };
  // Key order is part of the expectation: the tag t comes first, then the fields in a fixed order,
  // with no spaces. Empty lists are written as [] and not left out, and an Anliegen without fields
  // still has its own tag a. The number rows use the largest uint32 and uint64, which must appear
  // with all their digits.
  const std::vector<Fall> faelle = {
      {N::Fertig{}, R"({"t":"fertig"})"},
      {N::Hallo{1, HalloArt::Koppeln, "123", "PC", true},
       R"({"t":"hallo","version":1,"art":"koppeln","pruefung":"123","name":"PC","fortsetzen":true})"},
      {N::Abgelehnt{Grund::FalscherCode}, R"({"t":"abgelehnt","grund":"falscher_code"})"},
      {N::Angebot{"PC", {}, 0}, R"({"t":"angebot","name":"PC","dateien":[],"gesamt":0})"},
      {N::Angebot{"PC", {{"a/b", 3}, {"c", 4}}, 7},
       R"({"t":"angebot","name":"PC","dateien":[{"pfad":"a/b","groesse":3},{"pfad":"c","groesse":4}],"gesamt":7})"},
      {N::Annahme{false}, R"({"t":"annahme","ja":false})"},
      {N::KoppelAngebot{"X", "ab"}, R"({"t":"koppel_angebot","name":"X","id":"ab"})"},
      {N::KoppelAntwort{true}, R"({"t":"koppel_antwort","ja":true})"},
      {N::Gruss{1, "Büro", Anliegen::Einladung{ORDNER, "Fotos"}},
       R"({"t":"gruss","version":1,"name":"Büro","anliegen":{"a":"einladung","ordner":"00112233445566778899aabb","name":"Fotos"}})"},
      {N::Gruss{1, "a", Anliegen::Gruss{}}, R"({"t":"gruss","version":1,"name":"a","anliegen":{"a":"gruss"}})"},
      {N::Gruss{1, "a", Anliegen::Abgleich{ORDNER}},
       R"({"t":"gruss","version":1,"name":"a","anliegen":{"a":"abgleich","ordner":"00112233445566778899aabb"}})"},
      {N::Gruss{1, "a", Anliegen::Absage{"o"}},
       R"({"t":"gruss","version":1,"name":"a","anliegen":{"a":"absage","ordner":"o"}})"},
      {N::Gruss{1, "a", Anliegen::Entkoppelt{}}, R"({"t":"gruss","version":1,"name":"a","anliegen":{"a":"entkoppelt"}})"},
      {N::Willkommen{"say \"hi\"\nnow"}, R"({"t":"willkommen","name":"say \"hi\"\nnow"})"},
      {N::Manifest{}, R"({"t":"manifest","eintraege":[]})"},
      {N::Manifest{{geloescht()}},
       R"({"t":"manifest","eintraege":[{"pfad":"Fotos/a.jpg","groesse":0,"geaendert":5,"hash":null,"version":{"00aa11bb22cc33dd":2},"autor":"00aa11bb22cc33dd"}]})"},
      {N::HoleNr{4294967295U, 18446744073709551615ULL}, R"({"t":"hole_nr","nr":4294967295,"ab":18446744073709551615})"},
      {N::Hole{"a/b", "ff", 9}, R"({"t":"hole","pfad":"a/b","hash":"ff","ab":9})"},
      {N::Datei{1000, 200}, R"({"t":"datei","groesse":1000,"ab":200})"},
      {N::Fehlt{Grund::Gesperrt}, R"({"t":"fehlt","grund":"gesperrt"})"},
  };
  for (const auto& f : faelle) EXPECT_EQ(kodiert(f.n), f.text);
  // The 14 bytes are two braces, three for the quoted t, one colon and eight for the quoted
  // fertig.
  EXPECT_EQ(kodiert(N::Fertig{}).size(), 14u);
}

TEST(NachrichtKodieren, JederGrundMitSeinemLeitungsnamen) {
  // The position in this list is the numeric value of the Grund, because the loop casts the index.
  // A new Grund needs its text at the matching place, and reordering the enum means reordering
  // this list.
  const std::vector<std::string> texte = {
      "falscher_code",   "zu_viele_versuche", "schon_vergeben", "falsche_art",  "version",  "abgelehnt",
      "nicht_gekoppelt", "ordner_unbekannt",  "pausiert",       "beschaeftigt", "gesperrt", "fehlt"};
  for (int i = 0; i < GRUENDE; ++i) {
    std::string s;
    grund_kodieren(static_cast<Grund>(i), s);
    EXPECT_EQ(s, "\"" + texte[i] + "\"");
  }
}

TEST(EintragKodieren, GenauerTextUndBytefolgeDerVersion) {
  struct Fall {
    Eintrag e;
    std::string text;
  };
  // Largest size, a negative time and an empty version map, which must be written as {} and not
  // dropped.
  Eintrag mit_hash{"a", 18446744073709551615ULL, -1, std::string(64, 'f'), {}, ""};
  Eintrag zwei_ids{"ü/\x7F", 1, INT64_MIN, "h", {}, "b"};
  // Added in reverse order; "Z" (0x5A) sorts before "a", "\xC3" after "z".
  zwei_ids.version["\xC3\xBC"] = 3;
  // The expected order Z, a, ü is the order of unsigned bytes: 0x5A, 0x61, 0xC3. Comparing bytes
  // as signed values would put 0xC3 first and change the text, and with it the canonical form.
  zwei_ids.version["a"] = 2;
  zwei_ids.version["Z"] = 1;
  const std::vector<Fall> faelle = {
      {geloescht(),
       R"({"pfad":"Fotos/a.jpg","groesse":0,"geaendert":5,"hash":null,"version":{"00aa11bb22cc33dd":2},"autor":"00aa11bb22cc33dd"})"},
      {mit_hash, R"({"pfad":"a","groesse":18446744073709551615,"geaendert":-1,"hash":")" + std::string(64, 'f') +
                     R"(","version":{},"autor":""})"},
      {zwei_ids, "{\"pfad\":\"ü/\x7F\",\"groesse\":1,\"geaendert\":-9223372036854775808,\"hash\":\"h\","
                 "\"version\":{\"Z\":1,\"a\":2,\"\xC3\xBC\":3},\"autor\":\"b\"}"},
  };
  for (const auto& f : faelle) {
    std::string s;
    eintrag_kodieren(f.e, s);
    EXPECT_EQ(s, f.text);
    auto w = json::lesen(s);
    ASSERT_TRUE(w.ok());
    // Reads the entry through its own object decoder, without a manifest around it. The tree is
    // given away here and not used again.
    auto zurueck = eintrag_objekt_dekodieren(std::move(*w));
    ASSERT_TRUE(zurueck.ok()) << zurueck.fehler().beschreibung();
    EXPECT_EQ(*zurueck, f.e);
  }
}

TEST(NachrichtDekodieren, Nimmt) {
  struct Fall {
    const char* name;
    std::string text;
    Nachricht n;
  };
  // Packs several tolerances into one entry: fields in reverse order, no hash, an unknown key with
  // nested content, and the counter x given twice.
  const std::string eintrag_ohne_hash =
      R"({"autor":"b","version":{"x":1,"x":7},"geaendert":-1,"groesse":2,"pfad":"p","zusatz":[[{}]]})";
  // The second x wins, so the counter is 7. That leniency applies to the keys inside version,
  // while a repeated field of the entry itself is refused.
  Eintrag erwartet{"p", 2, -1, std::nullopt, {{"x", 7}}, "b"};
  // Unknown keys are skipped even when repeated, and keys of another variant are not checked
  // against that variant's types: a broken eintraege does no harm in an annahme. As the tag may
  // come last, a key cannot be judged before the tag is known. Version numbers 0 and 2 pass, so
  // judging them is not the decoder's job. Both depth rows reach exactly 127 levels: message, list
  // and entry plus 124, or message plus 126.
  const std::vector<Fall> faelle = {
      {"fertig", R"({"t":"fertig"})", N::Fertig{}},
      {"fertig mit Beiwerk", R"({"zeit":[{"a":1},{"b":[]}],"t":"fertig","ja":"x","ja":1})", N::Fertig{}},
      {"Tag am Ende", R"({"ja":true,"t":"annahme"})", N::Annahme{true}},
      {"kaputte eintraege einer annahme", R"({"eintraege":[1,{"pfad":2}],"ja":true,"eintraege":[],"t":"annahme"})",
       N::Annahme{true}},
      {"fremder Schlüssel Text", R"({"t":"annahme","ja":false,"name":"x"})", N::Annahme{false}},
      {"fremder Schlüssel null", R"({"t":"annahme","name":null,"ja":true})", N::Annahme{true}},
      {"fremder Schlüssel doppelt", R"({"t":"annahme","zeit":1,"ja":true,"zeit":2})", N::Annahme{true}},
      {"Schlüssel einer anderen Variante", R"({"t":"annahme","nr":"x","ja":true,"nr":[]})", N::Annahme{true}},
      {"Leerraum ringsum", " \t\r\n{ \"t\" : \"fertig\" }\r\n", N::Fertig{}},
      {"Tag per Escape", R"({"\u0074":"\u0066ertig"})", N::Fertig{}},
      {"Schlüssel per Escape", R"({"t":"annahme","\u006aa":true})", N::Annahme{true}},
      {"größtes nr", R"({"t":"hole_nr","nr":4294967295,"ab":0})", N::HoleNr{4294967295U, 0}},
      {"größte groesse", R"({"t":"datei","groesse":18446744073709551615,"ab":0})",
       N::Datei{18446744073709551615ULL, 0}},
      {"leerer Name", R"({"t":"willkommen","name":""})", N::Willkommen{""}},
      {"leere Dateien", R"({"t":"angebot","name":"n","dateien":[],"gesamt":0})", N::Angebot{"n", {}, 0}},
      {"leeres Manifest", R"({"t":"manifest","eintraege":[]})", N::Manifest{}},
      {"Version 2", R"({"t":"hallo","version":2,"art":"senden","pruefung":"","name":"","fortsetzen":false})",
       N::Hallo{2, HalloArt::Senden, "", "", false}},
      {"art per Escape", R"({"t":"hallo","version":1,"art":"\u0073enden","pruefung":"1","name":"n","fortsetzen":true})",
       N::Hallo{1, HalloArt::Senden, "1", "n", true}},
      {"grund", R"({"t":"abgelehnt","grund":"ordner_unbekannt"})", N::Abgelehnt{Grund::OrdnerUnbekannt}},
      {"Datei mit Zusatz", R"({"t":"angebot","name":"n","gesamt":5,"dateien":[{"x":[[1]],"groesse":5,"pfad":""}]})",
       N::Angebot{"n", {{"", 5}}, 5}},
      {"Anliegen Tag am Ende", R"({"t":"gruss","version":1,"name":"n","anliegen":{"ordner":"o","a":"abgleich"}})",
       N::Gruss{1, "n", Anliegen::Abgleich{"o"}}},
      {"Anliegen gruss mit Beiwerk",
       R"({"t":"gruss","version":1,"name":"n","anliegen":{"a":"gruss","ordner":"o","x":5,"x":6}})",
       N::Gruss{1, "n", Anliegen::Gruss{}}},
      {"Anliegen entkoppelt", R"({"t":"gruss","version":0,"name":"n","anliegen":{"a":"entkoppelt","name":1}})",
       N::Gruss{0, "n", Anliegen::Entkoppelt{}}},
      {"Einladung leer", R"({"t":"gruss","version":1,"name":"n","anliegen":{"name":"","a":"einladung","ordner":""}})",
       N::Gruss{1, "n", Anliegen::Einladung{"", ""}}},
      {"Eintrag ohne hash, Zähler doppelt", R"({"t":"manifest","eintraege":[)" + eintrag_ohne_hash + "]}",
       N::Manifest{{erwartet}}},
      {"Eintrag hash null", R"({"t":"manifest","eintraege":[{"pfad":"p","groesse":2,"geaendert":-1,"hash":null,"version":{"x":7},"autor":"b"}]})",
       N::Manifest{{erwartet}}},
      {"zwei Einträge gleicher pfad",
       R"({"t":"manifest","eintraege":[{"pfad":"p","groesse":0,"geaendert":0,"version":{},"autor":""},{"pfad":"p","groesse":1,"geaendert":0,"version":{},"autor":""}]})",
       N::Manifest{{Eintrag{"p", 0, 0, std::nullopt, {}, ""}, Eintrag{"p", 1, 0, std::nullopt, {}, ""}}}},
      {"-0 in geaendert",
       R"({"t":"manifest","eintraege":[{"pfad":"p","groesse":0,"geaendert":-0,"version":{},"autor":""}]})",
       N::Manifest{{Eintrag{"p", 0, 0, std::nullopt, {}, ""}}}},
      {"127 Ebenen in einem Eintrag",
       R"({"t":"manifest","eintraege":[{"pfad":"p","groesse":0,"geaendert":0,"version":{},"autor":"","x":)" +
           std::string(124, '[') + std::string(124, ']') + "}]}",
       N::Manifest{{Eintrag{"p", 0, 0, std::nullopt, {}, ""}}}},
      {"126 Ebenen im Beiwerk", R"({"t":"fertig","x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       N::Fertig{}},
  };
  for (const auto& f : faelle) {
    // Goes through the comparing helper, so each accepted row also proves that the value tree
    // gives the same message.
    auto r = lesen(f.text);
    ASSERT_TRUE(r.ok()) << f.name << ": " << r.fehler().beschreibung();
    EXPECT_EQ(*r, f.n) << f.name;
  }
}

TEST(NachrichtDekodieren, Verweigert) {
  // Has no braces, so that cases can append a further key before closing the object. It leaves out
  // hash, which lets a row add hash once or twice.
  const std::string eintrag = R"("pfad":"p","groesse":0,"geaendert":0,"version":{},"autor":"a")";
  // Takes raw JSON and not necessarily one entry: the last row passes a good entry, a comma and
  // null.
  auto manifest = [](const std::string& element) { return R"({"t":"manifest","eintraege":[)" + element + "]}"; };
  // The other fields in these builders are valid, so the piece passed in is meant to be the only
  // reason for the refusal.
  auto hole_nr = [](const std::string& nr) { return R"({"t":"hole_nr","ab":0,"nr":)" + nr + "}"; };
  auto gruss = [](const std::string& anliegen) {
    return R"({"t":"gruss","version":1,"name":"n","anliegen":)" + anliegen + "}";
  };
  auto angebot = [](const std::string& dateien) {
    return R"({"t":"angebot","name":"n","gesamt":0,"dateien":)" + dateien + "}";
  };
  auto hallo_art = [](const std::string& art) {
    return R"({"t":"hallo","version":1,"pruefung":"1","name":"n","fortsetzen":true,"art":)" + art + "}";
  };
  struct Fall {
    const char* name;
    std::string text;
  };
  // Own keys are strict where foreign ones are not: a repeated t or ja is refused even with the
  // same value, and names must match in case and length. Number fields go by the parsed kind, so
  // 1.0 and 1e0 fail for nr, and -0 fails for nr and groesse although geaendert takes it. Limits
  // are tested one step beyond: 4294967296 for nr and 9223372036854775808 for geaendert. The depth
  // rows reach 128 levels, also inside content that fertig would otherwise skip.
  const std::vector<Fall> faelle = {
      // the body
      {"leer", ""},
      {"BOM", "\xEF\xBB\xBF{\"t\":\"fertig\"}"},
      {"nur ein Text", R"("fertig")"},
      {"Zahl", "6"},
      {"null", "null"},
      {"als Liste", R"(["fertig"])"},
      {"Liste mit Wert", R"(["annahme",true])"},
      {"Folgebyte", R"({"t":"fertig"}x)"},
      {"kaputtes JSON", R"({"t":"fertig")"},
      {"1e400 im Beiwerk", R"({"t":"fertig","x":1e400})"},
      {"einsames Surrogat im Beiwerk", R"({"t":"fertig","x":"\udbff"})"},
      {"127 Ebenen im Beiwerk", R"({"t":"fertig","x":)" + std::string(127, '[') + std::string(127, ']') + "}"},
      {"128 Ebenen in einem Eintrag", manifest(R"({"x":)" + std::string(125, '[') + std::string(125, ']') + "}")},
      {"128 Ebenen in einem Eintrag eines fertig",
       R"({"t":"fertig","eintraege":[{"x":)" + std::string(125, '[') + std::string(125, ']') + "}]}"},
      // the tag
      {"kein Tag", R"({"ja":true})"},
      {"nur T", R"({"T":"annahme","ja":true})"},
      {"Tag doppelt gleich", R"({"t":"annahme","ja":true,"t":"annahme"})"},
      {"Tag groß", R"({"t":"Annahme","ja":true})"},
      {"Tag mit Bindestrich", R"({"t":"koppel-angebot","name":"n","id":"i"})"},
      {"Tag mit Leerzeichen", R"({"t":"fertig "})"},
      {"Tag Zahl", R"({"t":6})"},
      {"Tag null", R"({"t":null})"},
      {"Tag Objekt", R"({"t":{"fertig":null}})"},
      // the variant's keys
      {"ja fehlt", R"({"t":"annahme"})"},
      {"ja doppelt gleich", R"({"t":"annahme","ja":true,"ja":true})"},
      {"ja 1", R"({"t":"annahme","ja":1})"},
      {"ja Text", R"({"t":"annahme","ja":"true"})"},
      {"ja null", R"({"t":"koppel_antwort","ja":null})"},
      {"name null", R"({"t":"willkommen","name":null})"},
      {"name Zahl", R"({"t":"willkommen","name":5})"},
      {"nr zu groß", hole_nr("4294967296")},
      {"nr -1", hole_nr("-1")},
      {"nr -0", hole_nr("-0")},
      {"nr 1.0", hole_nr("1.0")},
      {"nr 1e0", hole_nr("1e0")},
      {"nr als Text", hole_nr(R"("5")")},
      {"groesse 2^64", R"({"t":"datei","groesse":18446744073709551616,"ab":0})"},
      {"ab fehlt", R"({"t":"datei","groesse":1})"},
      {"hole hash null", R"({"t":"hole","pfad":"p","hash":null,"ab":0})"},
      {"version Text", R"({"t":"gruss","version":"1","name":"n","anliegen":{"a":"gruss"}})"},
      {"koppel_angebot ohne id", R"({"t":"koppel_angebot","name":"n"})"},
      // HalloArt and Grund
      {"art groß", hallo_art(R"("Senden")")},
      {"art mit Leerzeichen", hallo_art(R"("senden ")")},
      {"art als Zahl", hallo_art("0")},
      {"art als Objekt", hallo_art(R"({"senden":null})")},
      {"grund Variantenname", R"({"t":"abgelehnt","grund":"Pausiert"})"},
      {"grund unbekannt", R"({"t":"fehlt","grund":"weg"})"},
      {"grund als Zahl", R"({"t":"fehlt","grund":11})"},
      {"grund als Objekt", R"({"t":"fehlt","grund":{"fehlt":{}}})"},
      // DateiInfo
      {"dateien null", angebot("null")},
      {"dateien Objekt", angebot(R"({"pfad":"a","groesse":1})")},
      {"Datei ohne groesse", angebot(R"([{"pfad":"a"}])")},
      {"Datei pfad doppelt", angebot(R"([{"pfad":"a","pfad":"a","groesse":1}])")},
      {"Datei groesse 5.0", angebot(R"([{"pfad":"a","groesse":5.0}])")},
      {"Datei groesse -1", angebot(R"([{"pfad":"a","groesse":-1}])")},
      {"Datei als Liste", angebot(R"([["a",1]])")},
      {"eine schlechte unter vielen", angebot(R"([{"pfad":"a","groesse":1},{"pfad":"b","groesse":2},{"pfad":3,"groesse":3}])")},
      // Anliegen
      {"Einladung ohne name", gruss(R"({"a":"einladung","ordner":"o"})")},
      {"Absage ordner Zahl", gruss(R"({"a":"absage","ordner":5})")},
      {"a doppelt", gruss(R"({"a":"gruss","a":"gruss"})")},
      {"nur A", gruss(R"({"A":"gruss"})")},
      {"a groß", gruss(R"({"a":"Gruss"})")},
      {"a als Zahl", gruss(R"({"a":0})")},
      {"Anliegen als Liste", gruss(R"(["gruss"])")},
      {"Anliegen als Text", gruss(R"("gruss")")},
      {"Abgleich ordner doppelt", gruss(R"({"a":"abgleich","ordner":"o","ordner":"o"})")},
      {"Abgleich ohne ordner", gruss(R"({"a":"abgleich"})")},
      // Eintrag
      {"eintraege null", R"({"t":"manifest","eintraege":null})"},
      {"ohne autor", manifest(R"({"pfad":"p","groesse":0,"geaendert":0,"version":{}})")},
      {"groesse -1", manifest(R"({"pfad":"p","groesse":-1,"geaendert":0,"version":{},"autor":"a"})")},
      {"groesse 1.0", manifest(R"({"pfad":"p","groesse":1.0,"geaendert":0,"version":{},"autor":"a"})")},
      {"groesse -0", manifest(R"({"pfad":"p","groesse":-0,"geaendert":0,"version":{},"autor":"a"})")},
      {"geaendert zu groß", manifest(R"({"pfad":"p","groesse":0,"geaendert":9223372036854775808,"version":{},"autor":"a"})")},
      {"geaendert 1e3", manifest(R"({"pfad":"p","groesse":0,"geaendert":1e3,"version":{},"autor":"a"})")},
      {"Pfad nur mit anderer Schreibung", manifest(R"({"Pfad":"p","groesse":0,"geaendert":0,"version":{},"autor":"a"})")},
      {"hash doppelt null", manifest("{" + eintrag + R"(,"hash":null,"hash":null})")},
      {"hash Zahl", manifest("{" + eintrag + R"(,"hash":1})")},
      {"pfad doppelt", manifest("{" + eintrag + R"(,"pfad":"q"})")},
      {"version Liste", manifest(R"({"pfad":"p","groesse":0,"geaendert":0,"version":[],"autor":"a"})")},
      {"version Zähler negativ", manifest(R"({"pfad":"p","groesse":0,"geaendert":0,"version":{"x":-1},"autor":"a"})")},
      {"version Zähler Text", manifest(R"({"pfad":"p","groesse":0,"geaendert":0,"version":{"x":"1"},"autor":"a"})")},
      {"Eintrag als Text", manifest(R"("p")")},
      {"eintraege doppelt", R"({"t":"manifest","eintraege":[],"eintraege":[]})"},
      {"Eintrag als Liste", manifest(R"(["p",0,0,null,{},"a"])")},
      {"schlechter Eintrag hinter gutem", manifest("{" + eintrag + "},null")},
  };
  for (const auto& f : faelle) {
    // For rows that are valid JSON this also compares the error texts of the two readers, so a
    // refusal for different reasons fails the test.
    auto r = lesen(f.text);
    EXPECT_FALSE(r.ok()) << f.name;
    if (!r.ok()) {
      EXPECT_FALSE(r.fehler().beschreibung().empty()) << f.name;
    }
  }
}

TEST(NachrichtDekodieren, FehlenderEintragsschluesselWirdInFeldreihenfolgeGenannt) {
  // Four fields are missing here: pfad, groesse, geaendert and version. The message must mention
  // pfad, the first in field order, whatever order the present keys arrive in.
  auto r = nachricht_dekodieren(R"({"t":"manifest","eintraege":[{"hash":null,"autor":"a"}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.fehler().text().find("pfad"), std::string::npos) << r.fehler().text();
  // Now version is the first required field that is missing. The absent hash comes before it in
  // field order but is optional, so it must not be the one reported.
  r = nachricht_dekodieren(R"({"t":"manifest","eintraege":[{"pfad":"p","groesse":0,"geaendert":0,"autor":"a"}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.fehler().text().find("version"), std::string::npos) << r.fehler().text();
}

TEST(EintragFeld, NurGenaueSchluessel) {
  struct Fall {
    std::string schluessel;
    std::optional<EintragFeld> feld;
  };
  // A near miss must give no field: other case, a trailing space, a cut name. The last row has an
  // explicit length of 5, so its NUL counts as part of the key and a comparison that stops at NUL
  // would wrongly find pfad.
  const std::vector<Fall> faelle = {
      {"pfad", EintragFeld::Pfad},     {"groesse", EintragFeld::Groesse}, {"geaendert", EintragFeld::Geaendert},
      {"hash", EintragFeld::Hash},     {"version", EintragFeld::Version}, {"autor", EintragFeld::Autor},
      {"Pfad", std::nullopt},          {"pfad ", std::nullopt},           {"pfa", std::nullopt},
      {"", std::nullopt},              {"t", std::nullopt},               {std::string("pfad\0", 5), std::nullopt},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(eintrag_feld_erkennen(f.schluessel), f.feld) << f.schluessel;
    // Copies the key into bytes for the overload that takes a span, which must agree with the text
    // overload. The vector has to outlive the call because the span only points into it. For the
    // empty key the span has length 0 and its pointer may be null.
    std::vector<std::uint8_t> roh(f.schluessel.begin(), f.schluessel.end());
    EXPECT_EQ(eintrag_feld_erkennen(std::span<const std::uint8_t>(roh)), f.feld) << f.schluessel;
  }
}

TEST(FehltFehler, TextDebugUndArt) {
  struct Fall {
    Grund g;
    const char* text;
    const char* debug;
  };
  // The text and debug forms use the enumerator name such as Gesperrt, not the lowercase name that
  // goes over the wire.
  const std::vector<Fall> faelle = {
      {Grund::Gesperrt, "Datei nicht verfügbar (Gesperrt)", "Fehlt(Gesperrt)"},
      {Grund::Fehlt, "Datei nicht verfügbar (Fehlt)", "Fehlt(Fehlt)"},
      {Grund::ZuVieleVersuche, "Datei nicht verfügbar (ZuVieleVersuche)", "Fehlt(ZuVieleVersuche)"},
  };
  for (const auto& f : faelle) {
    // Turns the typed value into a general Fehler. The reason must survive this, so that a caller
    // can get it back with als and branch on grund instead of parsing the text.
    Fehler fehler = Fehlt{f.g}.fehler();
    EXPECT_EQ(fehler.text(), f.text);
    // There is no underlying cause, so the full description is the same as the plain text.
    EXPECT_EQ(fehler.beschreibung(), f.text);
    EXPECT_EQ(fehler.ursache(), nullptr);
    ASSERT_NE(fehler.als<Fehlt>(), nullptr);
    EXPECT_EQ(fehler.als<Fehlt>()->grund, f.g);
    EXPECT_EQ(Fehlt{f.g}.debug(), f.debug);
  }
  // An error made from plain text must not pass for a Fehlt, and asking for one gives null and no
  // exception.
  EXPECT_EQ(Fehler::text("x").als<Fehlt>(), nullptr);
}

// --- round trips ----------------------------------------------------------------

std::vector<Nachricht> jede_variante() {
  // Puts awkward values into one entry: a path with a quote and a line break, the largest size,
  // the smallest time, and a counter of 0, which must be kept and not treated as absent.
  Eintrag voll{"a/ü\"\n", 18446744073709551615ULL, INT64_MIN, std::string(64, 'a'), {{"a", 1}, {"b", 0}}, "x"};
  // The order must follow NachrichtArt, because the round trip test casts the index to that enum
  // and compares it with art().
  return {
      N::Hallo{PROTOKOLLVERSION, HalloArt::Senden, "987", "Rechner", false},
      N::Abgelehnt{Grund::Version},
      N::Angebot{"n", {{"a", 1}, {"b/c", 0}}, 1},
      N::Annahme{true},
      N::KoppelAngebot{"n", std::string(64, '0')},
      N::KoppelAntwort{false},
      N::Fertig{},
      N::Gruss{PROTOKOLLVERSION, "n", Anliegen::Einladung{ORDNER, "F"}},
      N::Willkommen{"\x01\x1f\\"},
      N::Manifest{{voll, geloescht()}},
      N::HoleNr{7, 8},
      N::Hole{"p", std::string(64, 'b'), 3},
      N::Datei{5, 0},
      N::Fehlt{Grund::Fehlt},
  };
}

TEST(NachrichtRundreise, JedeVariante) {
  const auto alle = jede_variante();
  // Forces the list to grow along with the enum: a new kind raises NACHRICHTARTEN, and the test
  // stops here until an example has been added.
  ASSERT_EQ(alle.size(), static_cast<std::size_t>(NACHRICHTARTEN));
  for (std::size_t i = 0; i < alle.size(); ++i) {
    EXPECT_EQ(alle[i].art(), static_cast<NachrichtArt>(i));
    const std::string text = kodiert(alle[i]);
    auto r = lesen(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.fehler().beschreibung();
    EXPECT_EQ(*r, alle[i]) << text;
  }
}

// Source of random messages built on one Mersenne Twister. Each method draws from the same engine,
// so adding or removing a draw anywhere shifts the values that follow it. A fixed seed repeats the
// same sequence of draws, which lets a failure be run again.
class Zufall {
 public:
  explicit Zufall(std::uint32_t saat) : g_(saat) {}
  // Mixes four ranges with about equal chance: zero, values below 1000, the three largest values,
  // and the full 64 bits. Uniform draws alone would almost never hit the edges.
  std::uint64_t zahl() {
    switch (g_() % 4) {
      case 0: return 0;
      case 1: return g_() % 1000;
      case 2: return UINT64_MAX - g_() % 3;
      // The engine yields 32 bits per draw. The cast comes before the shift because shifting a
      // 32-bit value by 32 is undefined.
      default: return (static_cast<std::uint64_t>(g_()) << 32) | g_();
    }
  }
  // Keeps the low 32 bits, so the values near the 64-bit maximum become values near the 32-bit
  // maximum: UINT64_MAX - 1 gives 4294967294.
  std::uint32_t zahl32() { return static_cast<std::uint32_t>(zahl()); }
  // The large values wrap to small negative ones, UINT64_MAX to -1, so times before zero occur
  // regularly.
  std::int64_t zeit() { return static_cast<std::int64_t>(zahl()); }
  bool ja() { return g_() % 2; }
  // Any bytes, valid UTF-8 or not: the writer passes them through and the
  // reader must then either refuse or give them back unchanged.
  std::string text() {
    // Three pieces are broken UTF-8: 0xFF, a lone 0xC3 and an encoded surrogate. No piece starts
    // with a continuation byte, so joining pieces cannot repair the lone 0xC3 by accident.
    static const std::vector<std::string> stuecke = {
        "a", "/", "\"", "\\", "\n", "\x01", "\x7F", "ü", "€", "😀", "\xFF", "\xC3", "\xED\xA0\x80", " ", "0"};
    std::string s;
    // The count is drawn once at the start of the loop and lies between 0 and 7, so empty texts
    // occur too.
    for (auto n = g_() % 8; n > 0; --n) s += stuecke[g_() % stuecke.size()];
    return s;
  }
  std::string gueltiger_text() {
    std::string s = text();
    std::string r;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the comparison.
    for (char c : s)
      if (static_cast<unsigned char>(c) < 0x80) r += c;
    // The filter has dropped multi-byte characters along with the broken pieces. Appending whole
    // ones afterwards keeps the result valid UTF-8 and still covers lengths of two, three and four
    // bytes.
    return r + (ja() ? "ü€😀" : "");
  }
  Eintrag eintrag() {
    Eintrag e{gueltiger_text(), zahl(), zeit(), std::nullopt, {}, gueltiger_text()};
    // About half the entries get a hash. It may be the empty text, which must stay distinct from
    // no hash at all.
    if (ja()) e.hash = gueltiger_text();
    // Two draws may give the same key; the later value then replaces the earlier one, and the map
    // ends up with fewer than n entries.
    for (auto n = g_() % 4; n > 0; --n) e.version[gueltiger_text()] = zahl();
    return e;
  }
  Anliegen anliegen() {
    switch (g_() % 5) {
      case 0: return Anliegen::Gruss{};
      case 1: return Anliegen::Abgleich{gueltiger_text()};
      case 2: return Anliegen::Einladung{gueltiger_text(), gueltiger_text()};
      case 3: return Anliegen::Absage{gueltiger_text()};
      default: return Anliegen::Entkoppelt{};
    }
  }
  Nachricht nachricht() {
    auto t = [&] { return gueltiger_text(); };
    // The cases follow the order of the message kinds, and default stands for the last one, Fehlt.
    // A new kind would also land in default and never be generated until it gets its own case.
    switch (g_() % NACHRICHTARTEN) {
      case 0: return N::Hallo{zahl32(), ja() ? HalloArt::Senden : HalloArt::Koppeln, t(), t(), ja()};
      case 1: return N::Abgelehnt{static_cast<Grund>(g_() % GRUENDE)};
      case 2: {
        // The total is drawn independently of the file sizes, so the round trip relies on the
        // decoder not comparing gesamt with their sum.
        N::Angebot a{t(), {}, zahl()};
        for (auto n = g_() % 4; n > 0; --n) a.dateien.push_back({t(), zahl()});
        return a;
      }
      case 3: return N::Annahme{ja()};
      case 4: return N::KoppelAngebot{t(), t()};
      case 5: return N::KoppelAntwort{ja()};
      case 6: return N::Fertig{};
      case 7: return N::Gruss{zahl32(), t(), anliegen()};
      case 8: return N::Willkommen{t()};
      case 9: {
        N::Manifest m;
        // Paths may repeat within a manifest. The list must keep such entries separate and in
        // order, as the equality check after reading demands.
        for (auto n = g_() % 4; n > 0; --n) m.eintraege.push_back(eintrag());
        return m;
      }
      case 10: return N::HoleNr{zahl32(), zahl()};
      case 11: return N::Hole{t(), t(), zahl()};
      case 12: return N::Datei{zahl(), zahl()};
      default: return N::Fehlt{static_cast<Grund>(g_() % GRUENDE)};
    }
  }

 private:
  std::mt19937 g_;
};

TEST(NachrichtRundreise, ZufaelligeNachrichten) {
  // A fixed seed keeps the run repeatable.
  Zufall z(20261221);
  for (int i = 0; i < 3000; ++i) {
    const Nachricht n = z.nachricht();
    const std::string text = kodiert(n);
    auto r = lesen(text);
    // ASSERT ends the test at the first failure and prints the text, which can then be copied into
    // one of the tables above.
    ASSERT_TRUE(r.ok()) << text << ": " << r.fehler().beschreibung();
    ASSERT_EQ(*r, n) << text;
    // The text is canonical: writing what was read gives the same bytes.
    ASSERT_EQ(kodiert(*r), text);
  }
}

TEST(NachrichtRundreise, UngueltigesUtf8WirdVerweigertNichtVeraendert) {
  Zufall z(7);
  int abgelehnt = 0;
  for (int i = 0; i < 2000; ++i) {
    // Uses the unfiltered text on purpose: the writer does not check UTF-8, so broken bytes reach
    // the reader inside otherwise valid JSON.
    const std::string name = z.text();
    const std::string text = kodiert(N::Willkommen{name});
    auto r = lesen(text);
    if (r.ok()) {
      // An accepted name must match byte for byte. A reader that replaced broken bytes with a
      // substitute character would fail here.
      ASSERT_EQ(r->als<N::Willkommen>()->name, name);
    } else {
      ++abgelehnt;
    }
  }
  // Guards against an empty proof: if no text were refused, the loop would have shown nothing
  // about broken input.
  EXPECT_GT(abgelehnt, 0);  // the pieces include broken UTF-8
}

}  // namespace
}  // namespace fennik::proto

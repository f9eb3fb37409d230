/*
 * Turns message values into compact JSON and reads them back. Writing visits the active variant,
 * whose overload opens the object with its tag and fields before the caller closes it. Reading
 * runs in two stages: a parser handler builds a tree but diverts the manifest's array into
 * entries, then the tag is looked up and the tree's members are read into the matching struct. The
 * name tables, the enums and the variant alternatives share one numbering, so position alone links
 * a text to its type in both directions. Refusals travel back as values, and a message is handed
 * out when its whole reading has succeeded.
 */
#include "proto/nachricht.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "proto/eintrag_strom.h"
#include "proto/felder.h"
#include "proto/json_bauer.h"

namespace fennik::proto {

namespace {

// Indexed by the numeric value of Grund, so the order must follow the enum: Gesperrt is 10 and
// finds "Gesperrt" at index 10. A missing entry would still compile and leave an empty name at the
// end.
constexpr std::array<std::string_view, GRUENDE> GRUND_NAMEN = {
    "FalscherCode", "ZuVieleVersuche", "SchonVergeben",   "FalscheArt", "Version",      "Abgelehnt",
    "NichtGekoppelt", "OrdnerUnbekannt", "Pausiert", "Beschaeftigt", "Gesperrt", "Fehlt",
};
// Used in both directions: grund_text indexes it and grund_dekodieren searches it. Its order must
// match Grund, and changing a spelling changes what peers send and accept.
constexpr std::array<std::string_view, GRUENDE> GRUND_TEXTE = {
    "falscher_code",   "zu_viele_versuche", "schon_vergeben", "falsche_art",  "version",  "abgelehnt",
    "nicht_gekoppelt", "ordner_unbekannt",  "pausiert",       "beschaeftigt", "gesperrt", "fehlt",
};
constexpr std::array<std::string_view, 2> HALLOART_TEXTE = {"senden", "koppeln"};
// Position equals both the NachrichtArt value and the index in Nachricht::Variante; "hole_nr"
// stands at 10, as does HoleNr. Inserting a message kind means changing all three at the same
// place.
constexpr std::array<std::string_view, NACHRICHTARTEN> TAGS = {
    "hallo", "abgelehnt",  "angebot",  "annahme", "koppel_angebot", "koppel_antwort", "fertig",
    "gruss", "willkommen", "manifest", "hole_nr", "hole",           "datei",          "fehlt",
};
// Follows the alternatives of Anliegen::Variante. The case numbers in anliegen_dekodieren are
// positions in this table too, so reordering it silently changes which purpose is built.
constexpr std::array<std::string_view, 5> ANLIEGEN_TAGS = {"gruss", "abgleich", "einladung", "absage", "entkoppelt"};

// --- writing -----------------------------------------------------------------

void kopf(json::Schreiber& s, NachrichtArt art) { s.objekt().schluessel("t").text(nachricht_tag(art)); }

// Bytes the entries will take, near enough to grow the buffer once.
std::size_t geschaetzt(const std::vector<Eintrag>& eintraege) {
  // An entry with a 20-byte pfad, an 8-byte autor, a 64-byte hash and one version id of 8 bytes
  // adds 110 + 92 + 32 = 234, giving 266 with the base. Escaped characters can exceed the
  // estimate, which then costs another growth but no correctness.
  std::size_t n = 32;
  for (const auto& e : eintraege) {
    n += 110 + e.pfad.size() + e.autor.size() + (e.hash ? e.hash->size() : 0);
    for (const auto& [id, z] : e.version) n += id.size() + 24;
  }
  return n;
}

// Visitor for std::visit: the overloads open the outer object through kopf and leave it open, and
// nachricht_kodieren closes it. An alternative without an overload does not compile.
struct Kodierer {
  json::Schreiber& s;

  void operator()(const Nachricht::Hallo& m) {
    kopf(s, NachrichtArt::Hallo);
    s.schluessel("version").zahl(m.version);
    s.schluessel("art").text(halloart_text(m.art));
    s.schluessel("pruefung").text(m.pruefung);
    s.schluessel("name").text(m.name);
    s.schluessel("fortsetzen").wahr(m.fortsetzen);
  }
  void operator()(const Nachricht::Abgelehnt& m) {
    kopf(s, NachrichtArt::Abgelehnt);
    s.schluessel("grund").text(grund_text(m.grund));
  }
  void operator()(const Nachricht::Angebot& m) {
    kopf(s, NachrichtArt::Angebot);
    s.schluessel("name").text(m.name);
    // The callback writes one complete element, so unlike the overload around it, it must close
    // its own object with ende().
    s.schluessel("dateien").liste(m.dateien, [](json::Schreiber& l, const DateiInfo& d) {
      l.objekt().schluessel("pfad").text(d.pfad).schluessel("groesse").zahl(d.groesse).ende();
    });
    s.schluessel("gesamt").zahl(m.gesamt);
  }
  void operator()(const Nachricht::Annahme& m) {
    kopf(s, NachrichtArt::Annahme);
    s.schluessel("ja").wahr(m.ja);
  }
  void operator()(const Nachricht::KoppelAngebot& m) {
    kopf(s, NachrichtArt::KoppelAngebot);
    s.schluessel("name").text(m.name);
    s.schluessel("id").text(m.id);
  }
  void operator()(const Nachricht::KoppelAntwort& m) {
    kopf(s, NachrichtArt::KoppelAntwort);
    s.schluessel("ja").wahr(m.ja);
  }
  void operator()(const Nachricht::Fertig&) { kopf(s, NachrichtArt::Fertig); }
  void operator()(const Nachricht::Gruss& m) {
    kopf(s, NachrichtArt::Gruss);
    s.schluessel("version").zahl(m.version);
    s.schluessel("name").text(m.name);
    // The key is already written when the writer is passed on, so the purpose's object becomes
    // that key's value. The ende() in there closes the inner object and leaves the greeting open.
    anliegen_kodieren(m.anliegen, s.schluessel("anliegen"));
  }
  void operator()(const Nachricht::Willkommen& m) {
    kopf(s, NachrichtArt::Willkommen);
    s.schluessel("name").text(m.name);
  }
  void operator()(const Nachricht::Manifest& m) {
    // reserve takes a total capacity, so what the buffer already holds is added; rahmen_bilden,
    // for one, has put four bytes in front. This must come before the writing to save the repeated
    // growth.
    s.aus().reserve(s.aus().size() + geschaetzt(m.eintraege));
    kopf(s, NachrichtArt::Manifest);
    s.schluessel("eintraege").liste(m.eintraege, [](json::Schreiber& l, const Eintrag& e) { eintrag_kodieren(e, l); });
  }
  void operator()(const Nachricht::HoleNr& m) {
    kopf(s, NachrichtArt::HoleNr);
    s.schluessel("nr").zahl(m.nr);
    s.schluessel("ab").zahl(m.ab);
  }
  void operator()(const Nachricht::Hole& m) {
    kopf(s, NachrichtArt::Hole);
    s.schluessel("pfad").text(m.pfad);
    s.schluessel("hash").text(m.hash);
    s.schluessel("ab").zahl(m.ab);
  }
  void operator()(const Nachricht::Datei& m) {
    kopf(s, NachrichtArt::Datei);
    s.schluessel("groesse").zahl(m.groesse);
    s.schluessel("ab").zahl(m.ab);
  }
  void operator()(const Nachricht::Fehlt& m) {
    kopf(s, NachrichtArt::Fehlt);
    s.schluessel("grund").text(grund_text(m.grund));
  }
};

// --- reading -----------------------------------------------------------------

using felder::felder_lesen;
using felder::lies;
using Mitglieder = std::vector<json::Mitglied>;

// Joins the felder::lies overloads so that the field callbacks can treat enums like plain values.
// The name argument is unused because halloart_dekodieren names the field itself, and ziel stays
// untouched on a refusal.
Ergebnis<> lies(std::string_view, json::Wert& w, HalloArt& ziel) {
  auto r = halloart_dekodieren(w);
  if (!r) return std::move(r).fehler();
  ziel = *r;
  return {};
}

Ergebnis<> lies(std::string_view, json::Wert& w, Grund& ziel) {
  auto r = grund_dekodieren(w);
  if (!r) return std::move(r).fehler();
  ziel = *r;
  return {};
}

// Linear search for an exact, case-sensitive match; the index found is what callers cast to their
// enum. "koppeln" in HALLOART_TEXTE gives 1, which is HalloArt::Koppeln.
template <std::size_t N>
Ergebnis<std::size_t> name_finden(std::string_view was, const std::array<std::string_view, N>& namen,
                                  const json::Wert& w) {
  // Comes before the comparison so that a number or object is refused for its kind and not
  // reported as an unknown name.
  if (w.art != json::Wert::Art::Text) return felder::falsche_art(was, "Text", w);
  for (std::size_t i = 0; i < N; ++i)
    if (w.text == namen[i]) return i;
  return Fehler::text("unbekannte Variante für „" + std::string(was) + "“");
}

// The "eintraege" members of the outermost object that were read straight
// into entries while parsing, by their position among the members.
using Vorgelesen = std::vector<std::pair<std::size_t, Ergebnis<std::vector<Eintrag>>>>;

// Walks the members itself instead of using felder_lesen, because a pre-read list is found by its
// position among them. Other keys are skipped, while a missing or repeated "eintraege" refuses the
// message.
Ergebnis<Nachricht> manifest_lesen(Mitglieder& m, Vorgelesen& vorgelesen) {
  std::optional<std::vector<Eintrag>> eintraege;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i].first != "eintraege") continue;
    // Tested before the second value is looked at, so a repeat is reported as such even if that
    // value is malformed too. An error in the first one has already returned by then.
    if (eintraege) return felder::doppelt("eintraege");
    // There is no match when the value was not an array or the message came as a finished tree;
    // the member's own value is decoded then. With a match, the tree does not hold the array's
    // content.
    auto v = std::find_if(vorgelesen.begin(), vorgelesen.end(), [&](const auto& p) { return p.first == i; });
    auto e = v != vorgelesen.end() ? std::move(v->second) : eintrag_dekodieren(std::move(m[i].second));
    if (!e) return std::move(e).fehler();
    eintraege = std::move(*e);
  }
  if (!eintraege) return felder::fehlt("eintraege");
  return Nachricht(Nachricht::Manifest{std::move(*eintraege)});
}

// The index given to a callback is the key's position in the list passed to felder_lesen, so list
// and switch must be changed together. The local message is returned after all its fields were
// read; a refusal drops it half filled.
Ergebnis<Nachricht> variante_lesen(NachrichtArt art, Mitglieder& m, Vorgelesen& vorgelesen) {
  switch (art) {
    case NachrichtArt::Hallo: {
      Nachricht::Hallo n;
      auto r = felder_lesen(m, {"version", "art", "pruefung", "name", "fortsetzen"},
                            [&](std::uint32_t i, json::Wert& w) -> Ergebnis<> {
                              switch (i) {
                                case 0: return lies("version", w, n.version);
                                case 1: return lies("art", w, n.art);
                                case 2: return lies("pruefung", w, n.pruefung);
                                case 3: return lies("name", w, n.name);
                                default: return lies("fortsetzen", w, n.fortsetzen);
                              }
                            });
      if (!r) return std::move(r).fehler();
      return Nachricht(std::move(n));
    }
    case NachrichtArt::Abgelehnt:
    case NachrichtArt::Fehlt: {
      // Both kinds carry just a reason, so it is read once and the tag decides which struct wraps
      // it.
      Grund g{};
      auto r = felder_lesen(m, {"grund"}, [&](std::uint32_t, json::Wert& w) { return lies("grund", w, g); });
      if (!r) return std::move(r).fehler();
      if (art == NachrichtArt::Abgelehnt) return Nachricht(Nachricht::Abgelehnt{g});
      return Nachricht(Nachricht::Fehlt{g});
    }
    case NachrichtArt::Angebot: {
      Nachricht::Angebot n;
      auto r = felder_lesen(m, {"name", "dateien", "gesamt"}, [&](std::uint32_t i, json::Wert& w) -> Ergebnis<> {
        switch (i) {
          case 0: return lies("name", w, n.name);
          case 1: {
            // The list has its own reader, which takes the value as an rvalue to move the paths
            // out instead of copying them.
            auto d = dateiinfo_dekodieren(std::move(w));
            if (!d) return std::move(d).fehler();
            n.dateien = std::move(*d);
            return {};
          }
          default: return lies("gesamt", w, n.gesamt);
        }
      });
      if (!r) return std::move(r).fehler();
      return Nachricht(std::move(n));
    }
    case NachrichtArt::Annahme:
    case NachrichtArt::KoppelAntwort: {
      bool ja = false;
      auto r = felder_lesen(m, {"ja"}, [&](std::uint32_t, json::Wert& w) { return lies("ja", w, ja); });
      if (!r) return std::move(r).fehler();
      if (art == NachrichtArt::Annahme) return Nachricht(Nachricht::Annahme{ja});
      return Nachricht(Nachricht::KoppelAntwort{ja});
    }
    case NachrichtArt::KoppelAngebot: {
      Nachricht::KoppelAngebot n;
      auto r = felder_lesen(m, {"name", "id"}, [&](std::uint32_t i, json::Wert& w) {
        return i == 0 ? lies("name", w, n.name) : lies("id", w, n.id);
      });
      if (!r) return std::move(r).fehler();
      return Nachricht(std::move(n));
    }
    case NachrichtArt::Fertig:
      // Whatever else a fertig carries is discarded.
      return Nachricht(Nachricht::Fertig{});
    case NachrichtArt::Gruss: {
      Nachricht::Gruss n;
      auto r = felder_lesen(m, {"version", "name", "anliegen"}, [&](std::uint32_t i, json::Wert& w) -> Ergebnis<> {
        switch (i) {
          case 0: return lies("version", w, n.version);
          case 1: return lies("name", w, n.name);
          default: {
            auto a = anliegen_dekodieren(std::move(w));
            if (!a) return std::move(a).fehler();
            n.anliegen = std::move(*a);
            return {};
          }
        }
      });
      if (!r) return std::move(r).fehler();
      return Nachricht(std::move(n));
    }
    case NachrichtArt::Willkommen: {
      Nachricht::Willkommen n;
      auto r = felder_lesen(m, {"name"}, [&](std::uint32_t, json::Wert& w) { return lies("name", w, n.name); });
      if (!r) return std::move(r).fehler();
      return Nachricht(std::move(n));
    }
    // The pre-read entries matter to this kind alone. Under another tag "eintraege" is merely an
    // unknown key, so {"eintraege":[1],"t":"annahme","ja":true} still reads as an Annahme,
    // whatever became of the list.
    case NachrichtArt::Manifest: return manifest_lesen(m, vorgelesen);
    case NachrichtArt::HoleNr: {
      Nachricht::HoleNr n;
      auto r = felder_lesen(m, {"nr", "ab"}, [&](std::uint32_t i, json::Wert& w) {
        return i == 0 ? lies("nr", w, n.nr) : lies("ab", w, n.ab);
      });
      if (!r) return std::move(r).fehler();
      return Nachricht(n);
    }
    case NachrichtArt::Hole: {
      Nachricht::Hole n;
      auto r = felder_lesen(m, {"pfad", "hash", "ab"}, [&](std::uint32_t i, json::Wert& w) -> Ergebnis<> {
        switch (i) {
          case 0: return lies("pfad", w, n.pfad);
          case 1: return lies("hash", w, n.hash);
          default: return lies("ab", w, n.ab);
        }
      });
      if (!r) return std::move(r).fehler();
      return Nachricht(std::move(n));
    }
    case NachrichtArt::Datei: {
      Nachricht::Datei n;
      auto r = felder_lesen(m, {"groesse", "ab"}, [&](std::uint32_t i, json::Wert& w) {
        return i == 0 ? lies("groesse", w, n.groesse) : lies("ab", w, n.ab);
      });
      if (!r) return std::move(r).fehler();
      return Nachricht(n);
    }
  }
  // Reached just for a value outside the enum. The switch has no default, so compilers can warn
  // when a new NachrichtArt lacks a case.
  return Fehler::text("unbekannte Nachricht");
}

}  // namespace

// --- names ---------------------------------------------------------------------

std::string_view grund_name(Grund g) { return GRUND_NAMEN[static_cast<std::size_t>(g)]; }
// The lookup does not check its index, so g must be a declared enumerator; the same holds for the
// neighbouring lookups.
std::string_view grund_text(Grund g) { return GRUND_TEXTE[static_cast<std::size_t>(g)]; }
std::string_view halloart_text(HalloArt a) { return HALLOART_TEXTE[static_cast<std::size_t>(a)]; }
std::string_view nachricht_tag(NachrichtArt art) { return TAGS[static_cast<std::size_t>(art)]; }

std::string Fehlt::text() const {
  std::string s = "Datei nicht verfügbar (";
  s += grund_name(grund);
  s += ')';
  return s;
}

std::string Fehlt::debug() const {
  std::string s = "Fehlt(";
  s += grund_name(grund);
  s += ')';
  return s;
}

// The value itself travels with the sentence, so a receiver can branch on grund without parsing
// the text.
Fehler Fehlt::fehler() const { return Fehler::eigen(*this, text()); }

// --- writing -------------------------------------------------------------------

void nachricht_kodieren(const Nachricht& n, std::string& aus) {
  // The writer appends to aus, keeping what is there. Annahme{true} yields
  // {"t":"annahme","ja":true}: the visitor writes up to the last value and ende() adds the closing
  // brace.
  json::Schreiber s(aus);
  std::visit(Kodierer{s}, n.wert);
  s.ende();
}

void anliegen_kodieren(const Anliegen& a, json::Schreiber& s) {
  // The tag comes from the variant index: an Absage has index 3 and writes "absage". Gruss and
  // Entkoppelt match no branch below and consist of the tag alone, as in {"a":"gruss"}.
  s.objekt().schluessel("a").text(ANLIEGEN_TAGS[a.wert.index()]);
  if (auto* x = a.als<Anliegen::Abgleich>()) {
    s.schluessel("ordner").text(x->ordner);
  } else if (auto* x = a.als<Anliegen::Einladung>()) {
    s.schluessel("ordner").text(x->ordner);
    s.schluessel("name").text(x->name);
  } else if (auto* x = a.als<Anliegen::Absage>()) {
    s.schluessel("ordner").text(x->ordner);
  }
  s.ende();
}

void grund_kodieren(Grund g, std::string& aus) { json::text_schreiben(aus, grund_text(g)); }

// --- reading -------------------------------------------------------------------

Ergebnis<NachrichtArt> nachricht_tag_erkennen(const json::Wert& w) {
  auto i = name_finden("t", TAGS, w);
  if (!i) return std::move(i).fehler();
  // The index is below NACHRICHTARTEN, so the cast yields a declared enumerator as long as TAGS
  // keeps the enum's order.
  return static_cast<NachrichtArt>(*i);
}

Ergebnis<HalloArt> halloart_dekodieren(const json::Wert& w) {
  auto i = name_finden("art", HALLOART_TEXTE, w);
  if (!i) return std::move(i).fehler();
  return static_cast<HalloArt>(*i);
}

Ergebnis<Grund> grund_dekodieren(const json::Wert& w) {
  auto i = name_finden("grund", GRUND_TEXTE, w);
  if (!i) return std::move(i).fehler();
  return static_cast<Grund>(*i);
}

Ergebnis<std::vector<DateiInfo>> dateiinfo_dekodieren(json::Wert&& w) {
  if (w.art != json::Wert::Art::Liste) return felder::falsche_art("dateien", "Liste", w);
  std::vector<DateiInfo> dateien;
  // The elements already exist in the tree, so this size is a real count and not one announced by
  // the sender. An empty list is accepted and gives an empty vector.
  dateien.reserve(w.liste.size());
  for (auto& element : w.liste) {
    if (element.art != json::Wert::Art::Objekt) return felder::falsche_art("dateien", "Objekt", element);
    DateiInfo d;
    // Elements follow the same field rules as a message, and the first one that breaks them
    // refuses the whole list.
    auto r = felder_lesen(element.objekt, {"pfad", "groesse"}, [&](std::uint32_t i, json::Wert& v) {
      return i == 0 ? lies("pfad", v, d.pfad) : lies("groesse", v, d.groesse);
    });
    if (!r) return std::move(r).fehler();
    dateien.push_back(std::move(d));
  }
  return dateien;
}

Ergebnis<Anliegen> anliegen_dekodieren(json::Wert&& w) {
  if (w.art != json::Wert::Art::Objekt) return felder::falsche_art("anliegen", "Objekt", w);
  // "a" may stand anywhere; find it first, then read the purpose's fields.
  std::optional<std::size_t> i;
  // Runs over all members instead of stopping at the first hit, otherwise a second "a" would go
  // unnoticed. The value is just read here, so the tree stays intact for the field reading below.
  for (const auto& [k, v] : w.objekt) {
    if (k != "a") continue;
    if (i) return felder::doppelt("a");
    auto n = name_finden("a", ANLIEGEN_TAGS, v);
    if (!n) return std::move(n).fehler();
    i = *n;
  }
  if (!i) return felder::fehlt("a");
  auto& m = w.objekt;
  // The numbers are positions in ANLIEGEN_TAGS: 1 is abgleich and 3 is absage, which share the
  // single field "ordner"; 4, entkoppelt, falls to the default. "a" itself is an unknown key to
  // felder_lesen and gets skipped.
  switch (*i) {
    case 0: return Anliegen(Anliegen::Gruss{});
    case 1:
    case 3: {
      std::string ordner;
      auto r = felder_lesen(m, {"ordner"}, [&](std::uint32_t, json::Wert& v) { return lies("ordner", v, ordner); });
      if (!r) return std::move(r).fehler();
      if (*i == 1) return Anliegen(Anliegen::Abgleich{std::move(ordner)});
      return Anliegen(Anliegen::Absage{std::move(ordner)});
    }
    case 2: {
      Anliegen::Einladung e;
      auto r = felder_lesen(m, {"ordner", "name"}, [&](std::uint32_t k, json::Wert& v) {
        return k == 0 ? lies("ordner", v, e.ordner) : lies("name", v, e.name);
      });
      if (!r) return std::move(r).fehler();
      return Anliegen(std::move(e));
    }
    default: return Anliegen(Anliegen::Entkoppelt{});
  }
}

namespace {

// Common end of both decoding entries. The tag must be known before a field can be judged, so a
// first pass finds "t" and refuses a repeat, even one with the same value; the second pass reads
// the fields.
Ergebnis<Nachricht> aus_baum(json::Wert&& w, Vorgelesen& vorgelesen) {
  if (w.art != json::Wert::Art::Objekt) return felder::falsche_art("Nachricht", "Objekt", w);
  std::optional<NachrichtArt> art;
  for (const auto& [k, v] : w.objekt) {
    if (k != "t") continue;
    if (art) return felder::doppelt("t");
    auto a = nachricht_tag_erkennen(v);
    if (!a) return std::move(a).fehler();
    art = *a;
  }
  if (!art) return felder::fehlt("t");
  return variante_lesen(*art, w.objekt, vorgelesen);
}

// Builds the message's tree, except that an array under "eintraege" in the
// outermost object goes straight into entries: a manifest is nearly all of
// its body, and a tree of it would cost more than the entries themselves.
// The tag may come later, so the entries (or their refusal) wait for it.
class NachrichtLeser {
 public:
  NachrichtLeser() : bauer_(json::TIEFE_MAX) {}

  json::intern::Bauer& bauer() { return bauer_; }
  Vorgelesen& vorgelesen() { return vorgelesen_; }

  // Events go to strom_ while the diverted array is open and to bauer_ otherwise. The expectation
  // must end with the value right after the key: given "eintraege":null,"x":[1], keeping it would
  // divert the array of "x".
  bool null() {
    if (strom_) return skalar(json::Wert{});
    erwartet_ = false;
    return bauer_.null();
  }
  bool boolean(bool b) {
    if (strom_) {
      json::Wert w;
      w.art = json::Wert::Art::Bool;
      w.wahr = b;
      return skalar(std::move(w));
    }
    erwartet_ = false;
    return bauer_.boolean(b);
  }
  // The parser reports literals with a leading minus here, so -0 arrives as 0 but keeps the kind
  // Negativ. That kind is what lets an unsigned field tell it from a plain 0.
  bool number_integer(std::int64_t n) {
    if (strom_) {
      json::Wert w;
      w.art = json::Wert::Art::Negativ;
      w.negativ = n;
      return skalar(std::move(w));
    }
    erwartet_ = false;
    return bauer_.number_integer(n);
  }
  bool number_unsigned(std::uint64_t n) {
    if (strom_) {
      json::Wert w;
      w.art = json::Wert::Art::Ganz;
      w.ganz = n;
      return skalar(std::move(w));
    }
    erwartet_ = false;
    return bauer_.number_unsigned(n);
  }
  bool number_float(double d, const std::string& roh) {
    if (strom_) {
      // This branch bypasses bauer_.number_float, so the range has to be tested here. The reason
      // is left with bauer_, where nachricht_dekodieren fetches the error text.
      if (!std::isfinite(d)) return bauer_.abbrechen("Zahl außerhalb des Bereichs");
      json::Wert w;
      w.art = json::Wert::Art::Zahl;
      w.zahl = d;
      return skalar(std::move(w));
    }
    erwartet_ = false;
    return bauer_.number_float(d, roh);
  }
  bool string(std::string& s) {
    if (strom_) {
      json::Wert w;
      w.art = json::Wert::Art::Text;
      w.text = s;
      return skalar(std::move(w));
    }
    erwartet_ = false;
    return bauer_.string(s);
  }
  bool binary(nlohmann::json::binary_t& b) { return bauer_.binary(b); }

  bool key(std::string& k) {
    if (strom_) {
      strom_->schluessel(k);
      return true;
    }
    // The builder must take the key first, since the two questions below are about its current
    // state. In {"t":"manifest","eintraege":[]} the position noted is 1; the same key in a nested
    // object is not diverted.
    if (!bauer_.key(k)) return false;
    if (bauer_.im_aeusseren_objekt() && k == "eintraege") {
      erwartet_ = true;
      stelle_ = bauer_.letztes_mitglied();
    }
    return true;
  }
  bool start_object(std::size_t n) {
    if (strom_) return oeffnen(true);
    erwartet_ = false;
    return bauer_.start_object(n);
  }
  bool start_array(std::size_t n) {
    if (strom_) return oeffnen(false);
    // Reads and clears the flag in one step, so one key can divert at most one array.
    if (std::exchange(erwartet_, false)) {
      // The diverted array never reaches bauer_.start_array, so its own level has to be held
      // against the budget here.
      if (bauer_.tiefe() + 1 >= bauer_.budget()) return bauer_.abbrechen("zu tief verschachtelt");
      // No start() is sent for this array although its end calls ende(), so a fresh stream has to
      // count one level as open already. From here on, events go to the stream.
      strom_.emplace();
      return true;
    }
    return bauer_.start_array(n);
  }
  bool end_object() {
    if (strom_) return schliessen();
    return bauer_.end_object();
  }
  bool end_array() {
    if (strom_) return schliessen();
    return bauer_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::json::exception& e) {
    return bauer_.parse_error(pos, token, e);
  }

 private:
  // Reports success whatever the value is: a wrong kind inside an entry surfaces in the stream's
  // result. Stopping the parse here would refuse messages whose tag makes the list irrelevant.
  bool skalar(json::Wert&& w) {
    strom_->wert(std::move(w));
    return true;
  }
  bool oeffnen(bool objekt) {
    // Nesting is split between builder and stream, so both depths count. With bauer_ at 1 and the
    // stream at 2, the new container is level 4, and that is compared with the budget.
    if (bauer_.tiefe() + strom_->tiefe() + 1 >= bauer_.budget()) return bauer_.abbrechen("zu tief verschachtelt");
    strom_->start(objekt);
    return true;
  }
  bool schliessen() {
    strom_->ende();
    // Depth 0 means the diverted array itself has closed, not an object inside it. The result is
    // moved out before the reset destroys the stream, and the reset sends later events back to
    // bauer_.
    if (strom_->tiefe() == 0) {
      vorgelesen_.emplace_back(stelle_, std::move(*strom_).ergebnis());
      strom_.reset();
    }
    return true;
  }

  json::intern::Bauer bauer_;
  bool erwartet_ = false;  // the last key was "eintraege" in the outermost object
  // Set together with erwartet_ and used when the array closes; no outer key can arrive in between
  // to overwrite it.
  std::size_t stelle_ = 0;
  // Engaged exactly while the diverted array is open, which makes it the switch the event methods
  // test.
  std::optional<intern::EintraegeStrom> strom_;
  // Can hold several results when the key repeats, each under its own position; manifest_lesen
  // then refuses the repeat.
  Vorgelesen vorgelesen_;
};

}  // namespace

Ergebnis<Nachricht> nachricht_dekodieren(std::string_view body) {
  NachrichtLeser leser;
  // A parse that fails or is aborted ends here, before the half-built tree is looked at. The text
  // comes from the builder for syntax errors and for the handler's own aborts alike.
  if (!json::intern::sax_lesen(body, leser, leser.bauer().fehler()))
    return Fehler::text("JSON ungültig: " + leser.bauer().fehler());
  return aus_baum(std::move(leser.bauer().wurzel()), leser.vorgelesen());
}

Ergebnis<Nachricht> nachricht_dekodieren(json::Wert&& wert) {
  // Nothing was read ahead for a finished tree, so an "eintraege" member takes the
  // eintrag_dekodieren path in manifest_lesen.
  Vorgelesen keine;
  return aus_baum(std::move(wert), keine);
}

}  // namespace fennik::proto

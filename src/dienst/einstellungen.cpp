/*
 * Turns a Speicher into JSON text and back, and keeps that text in a file in the data folder. On
 * the way out alles_utf8 checks the strings, then one small writer per record fills the shared
 * json::Schreiber. On the way in json::lesen gives a tree of Wert, felder_holen puts each record's
 * values into declaration order, and Leser checks their kinds while copying them; the first error
 * ends the whole read. Both directions have to agree on key names, so a new field needs a change
 * on each side.
 */
#include "dienst/einstellungen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include "dienst/zustandszugriffe.h"
#include "pfad/namen.h"
#include "plattform/system/datendateien.h"
#include "proto/json.h"

namespace fennik::dienst {

namespace fs = std::filesystem;
namespace json = proto::json;
using json::Wert;

// ---------------------------------------------------------------- writing

namespace {

using pfad::utf8_gueltig;

// Has to look at each string that speicher_schreiben puts out, id lists and paths included; a
// string field added to a record needs its check here too. Paths are checked because a POSIX file
// name may hold bytes that form no valid UTF-8.
bool alles_utf8(const Speicher& s) {
  auto liste_ok = [](const std::vector<std::string>& l) {
    for (const auto& t : l)
      if (!utf8_gueltig(t)) return false;
    return true;
  };
  if (!utf8_gueltig(s.name) || (s.sprache && !utf8_gueltig(*s.sprache))) return false;
  for (const auto& p : s.partner)
    if (!utf8_gueltig(p.id) || !utf8_gueltig(p.name)) return false;
  for (const auto& o : s.ordner)
    if (!utf8_gueltig(o.id) || !utf8_gueltig(o.name) || !utf8_gueltig(o.pfad.native()) || !liste_ok(o.partner) ||
        !liste_ok(o.einladen))
      return false;
  for (const auto& e : s.einladungen)
    if (!utf8_gueltig(e.ordner) || !utf8_gueltig(e.name) || !utf8_gueltig(e.von)) return false;
  return true;
}

void partner_schreiben(json::Schreiber& w, const Partner& p) {
  w.objekt();
  w.schluessel("id").text(p.id);
  w.schluessel("name").text(p.name);
  w.schluessel("zuletzt").zahl_oder_null(p.zuletzt);
  w.ende();
}

void ordner_schreiben(json::Schreiber& w, const OrdnerEinst& f) {
  w.objekt();
  w.schluessel("id").text(f.id);
  w.schluessel("name").text(f.name);
  w.schluessel("pfad").text(f.pfad.native());
  w.schluessel("partner").texte(f.partner);
  w.schluessel("pausiert").wahr(f.pausiert);
  w.schluessel("einladen").texte(f.einladen);
  w.ende();
}

void einladung_schreiben(json::Schreiber& w, const Einladung& e) {
  w.objekt();
  w.schluessel("ordner").text(e.ordner);
  w.schluessel("name").text(e.name);
  w.schluessel("von").text(e.von);
  w.ende();
}

}  // namespace

Ergebnis<std::string> speicher_schreiben(const Speicher& s) {
  // The check comes before the first byte is written, so a failure gives no half text.
  if (!alles_utf8(s)) return Fehler::text("Einstellungen enthalten Text, der kein gültiges UTF-8 ist");
  std::string aus;
  json::Schreiber w(aus, json::Schreiber::Form::Eingerueckt);
  w.objekt();
  w.schluessel("name").text(s.name);
  w.schluessel("partner").liste(s.partner, partner_schreiben);
  w.schluessel("ordner").liste(s.ordner, ordner_schreiben);
  w.schluessel("einladungen").liste(s.einladungen, einladung_schreiben);
  w.schluessel("alle_pausiert").wahr(s.alle_pausiert);
  w.schluessel("autostart").wahr(s.autostart);
  w.schluessel("tray_erklaert").wahr(s.tray_erklaert);
  w.schluessel("sprache").text_oder_null(s.sprache);
  w.ende();
  return aus;
}

// ---------------------------------------------------------------- reading

namespace {

Fehler unlesbar(std::string_view was, std::string_view warum) {
  std::string t(was);
  t += ": ";
  t += warum;
  return Fehler::text(std::move(t));
}

struct Feld {
  std::string_view name;
  bool pflicht;
};

// The values of a record's fields, in declaration order, from its object or
// array form; null where a field is missing.  A field given twice makes the
// record unreadable; a key that names no field is skipped with its value,
// whatever it holds, also when it stands more than once.
template <std::size_t N>
Ergebnis<std::array<const Wert*, N>> felder_holen(const Wert& w, std::string_view record,
                                                  const std::array<Feld, N>& felder) {
  // Null means not seen yet, which serves both the test for doubles and the one for missing
  // fields. The pointers lead into w, so they hold only as long as that value tree does.
  std::array<const Wert*, N> werte{};
  if (w.ist(Wert::Art::Objekt)) {
    for (const auto& [k, v] : w.objekt) {
      for (std::size_t i = 0; i < N; ++i) {
        if (felder[i].name != k) continue;
        if (werte[i]) return unlesbar(record, "Feld \"" + k + "\" doppelt");
        werte[i] = &v;
      }
    }
  } else if (w.ist(Wert::Art::Liste)) {
    // In array form the position picks the field, and a shorter array leaves the last ones null.
    // For a Partner, ["ab","Anna"] fills id and name and leaves zuletzt missing, while four values
    // are refused.
    if (w.liste.size() > N) return unlesbar(record, "zu viele Werte");
    for (std::size_t i = 0; i < w.liste.size(); ++i) werte[i] = &w.liste[i];
  } else {
    return unlesbar(record, "kein Objekt und keine Liste");
  }
  // Catches a missing required field in both forms: the array ["ab"] for a Partner fails on name.
  // A field that is present but holds JSON null passes here; its Leser method then decides whether
  // null is allowed.
  for (std::size_t i = 0; i < N; ++i)
    if (!werte[i] && felder[i].pflicht) return unlesbar(record, "Feld \"" + std::string(felder[i].name) + "\" fehlt");
  return werte;
}

// One field's value; `w` is null when the field is missing (the default
// stays in place).
class Leser {
 public:
  explicit Leser(std::string_view record) : record_(record) {}

  Ergebnis<> text(const Wert* w, std::string& ziel) const {
    if (!w) return {};
    if (!w->ist(Wert::Art::Text)) return falsch("Text");
    ziel = w->text;
    return {};
  }
  Ergebnis<> schalter(const Wert* w, bool& ziel) const {
    if (!w) return {};
    if (!w->ist(Wert::Art::Bool)) return falsch("true oder false");
    ziel = w->wahr;
    return {};
  }
  Ergebnis<> texte(const Wert* w, std::vector<std::string>& ziel) const {
    if (!w) return {};
    if (!w->ist(Wert::Art::Liste)) return falsch("Liste von Texten");
    // Cleared first, so that a given list replaces what the target held and does not extend it.
    ziel.clear();
    for (const auto& e : w->liste) {
      if (!e.ist(Wert::Art::Text)) return falsch("Liste von Texten");
      ziel.push_back(e.text);
    }
    return {};
  }
  Ergebnis<> text_oder_nichts(const Wert* w, std::optional<std::string>& ziel) const {
    // JSON null and a missing key both leave the target as it is. Reading into a local first keeps
    // it untouched on a wrong kind as well.
    if (!w || w->ist(Wert::Art::Null)) return {};
    std::string t;
    if (auto r = text(w, t); !r) return r;
    ziel = std::move(t);
    return {};
  }
  Ergebnis<> zeit_oder_nichts(const Wert* w, std::optional<std::int64_t>& ziel) const {
    if (!w || w->ist(Wert::Art::Null)) return {};
    if (w->ist(Wert::Art::Negativ)) {
      ziel = w->negativ;
      return {};
    }
    // Unsigned values reach past the signed range, so the bound is tested before the cast:
    // 9223372036854775807 is accepted, 9223372036854775808 is refused and does not turn negative.
    if (w->ist(Wert::Art::Ganz) && w->ganz <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      ziel = static_cast<std::int64_t>(w->ganz);
      return {};
    }
    return falsch("ganze Zahl im 64-Bit-Bereich oder null");
  }
  // Reads a list by handing each element to lesen, which returns a finished record or an error.
  // The first error ends the loop and goes up unchanged, so it names the inner record, for example
  // struct Partner and not struct Speicher.
  template <class T, class F>
  Ergebnis<> records(const Wert* w, std::vector<T>& ziel, F lesen) const {
    if (!w) return {};
    if (!w->ist(Wert::Art::Liste)) return falsch("Liste");
    ziel.clear();
    for (const auto& e : w->liste) {
      auto r = lesen(e);
      if (!r) return std::move(r).fehler();
      ziel.push_back(std::move(r).wert());
    }
    return {};
  }

 private:
  Fehler falsch(std::string_view erwartet) const { return unlesbar(record_, std::string(erwartet) + " erwartet"); }
  // Only a view, so the name has to outlive the reader; the callers pass static strings.
  std::string_view record_;
};

// Runs one read step and returns its error from the enclosing function, so the steps after it run
// only when it succeeded. The do-while makes it a single statement, also under an if without
// braces.
#define FENNIK_PRUEFEN(ausdruck)      \
  do {                                \
    if (auto r_ = (ausdruck); !r_)    \
      return std::move(r_).fehler();  \
  } while (false)

Ergebnis<Partner> partner_lesen(const Wert& w) {
  static constexpr std::string_view R = "struct Partner";
  // The positions in this table are the indexes used below and also the order of the array form;
  // moving an entry without its index would put values into the wrong members.
  auto f = felder_holen<3>(w, R, {{{"id", true}, {"name", true}, {"zuletzt", false}}});
  if (!f) return std::move(f).fehler();
  const Leser l(R);
  Partner p;
  FENNIK_PRUEFEN(l.text((*f)[0], p.id));
  FENNIK_PRUEFEN(l.text((*f)[1], p.name));
  FENNIK_PRUEFEN(l.zeit_oder_nichts((*f)[2], p.zuletzt));
  return p;
}

// A folder id written by hand in upper case is the same folder: every member
// makes ids in lower case, and the folder's worker and its state go by that.
std::string id_klein(std::string id) {
  // The lower-case form counts only when it is a valid folder id; other text comes back as
  // written, not half changed. 'B' becomes 'b' by its distance from 'A', and letters past F are
  // left alone.
  std::string klein = id;
  for (auto& c : klein)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return ordner_id_gueltig(klein) ? klein : id;
}

Ergebnis<OrdnerEinst> ordner_lesen(const Wert& w) {
  static constexpr std::string_view R = "struct OrdnerEinst";
  auto f = felder_holen<6>(w, R,
                           {{{"id", true},
                             {"name", true},
                             {"pfad", true},
                             {"partner", true},
                             {"pausiert", false},
                             {"einladen", false}}});
  if (!f) return std::move(f).fehler();
  const Leser l(R);
  OrdnerEinst o;
  std::string pfad;
  FENNIK_PRUEFEN(l.text((*f)[0], o.id));
  FENNIK_PRUEFEN(l.text((*f)[1], o.name));
  FENNIK_PRUEFEN(l.text((*f)[2], pfad));
  FENNIK_PRUEFEN(l.texte((*f)[3], o.partner));
  FENNIK_PRUEFEN(l.schalter((*f)[4], o.pausiert));
  FENNIK_PRUEFEN(l.texte((*f)[5], o.einladen));
  o.pfad = fs::path(std::move(pfad));
  o.id = id_klein(std::move(o.id));
  return o;
}

Ergebnis<Einladung> einladung_lesen(const Wert& w) {
  static constexpr std::string_view R = "struct Einladung";
  auto f = felder_holen<3>(w, R, {{{"ordner", true}, {"name", true}, {"von", true}}});
  if (!f) return std::move(f).fehler();
  const Leser l(R);
  Einladung e;
  FENNIK_PRUEFEN(l.text((*f)[0], e.ordner));
  FENNIK_PRUEFEN(l.text((*f)[1], e.name));
  FENNIK_PRUEFEN(l.text((*f)[2], e.von));
  // Same spelling as in ordner_lesen, so that an invitation's folder id can be compared with the
  // ids of shared folders by plain string equality.
  e.ordner = id_klein(std::move(e.ordner));
  return e;
}

}  // namespace

Ergebnis<Speicher> speicher_lesen(std::string_view text) {
  static constexpr std::string_view R = "struct Speicher";
  auto wert = json::lesen(text);
  if (!wert) return Fehler::text("Einstellungen unlesbar", std::move(wert).fehler());
  // The result points into wert, which has to stay alive until the last field is copied. Only name
  // is required, so {"name":"Anna"} is a complete settings text.
  auto f = felder_holen<8>(*wert, R,
                           {{{"name", true},
                             {"partner", false},
                             {"ordner", false},
                             {"einladungen", false},
                             {"alle_pausiert", false},
                             {"autostart", false},
                             {"tray_erklaert", false},
                             {"sprache", false}}});
  if (!f) return std::move(f).fehler();
  const Leser l(R);
  Speicher s;
  FENNIK_PRUEFEN(l.text((*f)[0], s.name));
  FENNIK_PRUEFEN(l.records((*f)[1], s.partner, partner_lesen));
  FENNIK_PRUEFEN(l.records((*f)[2], s.ordner, ordner_lesen));
  FENNIK_PRUEFEN(l.records((*f)[3], s.einladungen, einladung_lesen));
  FENNIK_PRUEFEN(l.schalter((*f)[4], s.alle_pausiert));
  FENNIK_PRUEFEN(l.schalter((*f)[5], s.autostart));
  FENNIK_PRUEFEN(l.schalter((*f)[6], s.tray_erklaert));
  FENNIK_PRUEFEN(l.text_oder_nichts((*f)[7], s.sprache));
  return s;
}

#undef FENNIK_PRUEFEN

// ---------------------------------------------------------------- the file

namespace {

// Moves an unreadable settings file out of the way of the first save.  When
// even that fails, the defaults start all the same.
void beiseite_legen(const fs::path& datei) { (void)plattform::system::beiseite_legen(datei, BEISEITE_ENDUNG); }

}  // namespace

Speicher einstellungen_laden(const fs::path& datenordner) {
  const fs::path datei = datenordner / EINSTELLUNGSDATEI;
  auto inhalt = plattform::system::datei_lesen(datei);
  if (!inhalt) {
    // Only a file that does not exist skips the move, as there is nothing to keep. Any other read
    // error, such as a refused permission, is treated like a text that breaks the rules.
    if (inhalt.fehler().hat_ioart(IoArt::NichtGefunden)) return {};
    beiseite_legen(datei);
    return {};
  }
  auto speicher = speicher_lesen(*inhalt);
  if (!speicher) {
    beiseite_legen(datei);
    return {};
  }
  return std::move(speicher).wert();
}

Ergebnis<> einstellungen_schreiben(const fs::path& datenordner, std::string_view text) {
  return plattform::system::datei_sicher_schreiben(datenordner / EINSTELLUNGSDATEI, text);
}

// The save function holds the folder path itself, moved into the lambda, so it depends neither on
// the caller's path nor on a member of this class.
EinstellungenSchreiber::EinstellungenSchreiber(fs::path datenordner)
    : Schreibfolge([datenordner = std::move(datenordner)](std::string_view text) {
        return einstellungen_schreiben(datenordner, text);
      }) {}

EinstellungenSchreiber::Entwurf EinstellungenSchreiber::entwurf_machen(const Speicher& speicher) {
  // The text is made here, during the caller's lock, so later changes to the record cannot mix
  // into it. When a string is not valid UTF-8, the base gets the error in place of a text.
  return Schreibfolge::entwurf_machen(speicher_schreiben(speicher));
}

}  // namespace fennik::dienst

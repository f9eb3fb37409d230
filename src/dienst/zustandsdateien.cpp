/*
 * Turns a folder's manifest and activity log into JSON text and back, and names and loads their
 * files. Reading goes in stages: the text is parsed, a record in array form is turned into an
 * object, and one reader then checks the fields of both forms. The first defect is returned as an
 * error and nothing read so far is kept. The two loading functions at the end turn that error into
 * an empty value.
 */
#include "dienst/zustandsdateien.h"
#include "plattform/system/datendateien.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <limits>

namespace fennik::dienst {

using proto::json::Mitglied;
using proto::json::Wert;

namespace {

// The position of a name is the number of its enum value, used in both directions: `Geloescht` is
// 2 and so is "geloescht". A new kind must go in at the same place in both.
constexpr std::array<std::string_view, 7> ARTEN = {"neu",      "geaendert", "geloescht",       "konflikt",
                                                   "blockiert", "zu_tief",   "zu_viele_geraete"};
constexpr std::array<std::string_view, 6> EINTRAGFELDER = {"pfad", "groesse", "geaendert", "hash", "version", "autor"};
// The position is also the case number and the bit in `aktivitaet_lesen`, so a change of order
// here has to be made there too.
constexpr std::array<std::string_view, 4> AKTIVITAETFELDER = {"zeit", "wer", "art", "pfad"};

Fehler defekt(std::string_view was) { return Fehler::text("Zustandsdatei unlesbar: " + std::string(was)); }

// A record in its array form becomes the object the readers take: the values
// named by the fields in order.  Exactly one value per field.
template <std::size_t N>
Ergebnis<Wert> als_objekt(Wert&& wert, const std::array<std::string_view, N>& felder, std::string_view record) {
  // An object passes as it is; missing, repeated or foreign keys are left to the reader that takes
  // it.
  if (wert.ist(Wert::Art::Objekt)) return std::move(wert);
  if (!wert.ist(Wert::Art::Liste)) return defekt(std::string(record) + " ist kein Objekt");
  if (wert.liste.size() != N) return defekt(std::string(record) + " hat nicht " + std::to_string(N) + " Werte");
  Wert objekt;
  objekt.art = Wert::Art::Objekt;
  // An activity [5,"x","neu","a/b"] becomes {"zeit":5,"wer":"x","art":"neu","pfad":"a/b"}.
  for (std::size_t i = 0; i < N; ++i) objekt.objekt.emplace_back(std::string(felder[i]), std::move(wert.liste[i]));
  return objekt;
}

// Negative numbers and the other whole numbers arrive in different fields. A value of `ganz` up to
// 9223372036854775807 fits; one more is refused, where the cast would turn it negative.
Ergebnis<std::int64_t> zeit_lesen(const Wert& w) {
  if (w.ist(Wert::Art::Negativ)) return w.negativ;
  if (w.ist(Wert::Art::Ganz) && w.ganz <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(w.ganz);
  return defekt("zeit");
}

Ergebnis<Aktivitaet> aktivitaet_lesen(Wert&& roh) {
  auto w = als_objekt(std::move(roh), AKTIVITAETFELDER, "Aktivitaet");
  if (!w) return std::move(w).fehler();
  Aktivitaet a;
  // Bit i is set once field i was read, which finds both repeated and missing fields.
  std::uint32_t genommen = 0;
  for (auto& [schluessel, wert] : w->objekt) {
    std::size_t i = 0;
    while (i < AKTIVITAETFELDER.size() && AKTIVITAETFELDER[i] != schluessel) ++i;
    if (i == AKTIVITAETFELDER.size()) continue;
    if (genommen & (1u << i)) return defekt(std::string(schluessel) + " doppelt");
    genommen |= 1u << i;
    switch (i) {
      case 0: {
        auto z = zeit_lesen(wert);
        if (!z) return std::move(z).fehler();
        a.zeit = *z;
        break;
      }
      case 1:
      case 3:
        if (!wert.ist(Wert::Art::Text)) return defekt(std::string(schluessel) + " ist kein Text");
        (i == 1 ? a.wer : a.pfad) = std::move(wert.text);
        break;
      case 2: {
        auto art = art_feld_lesen(wert);
        if (!art) return std::move(art).fehler();
        a.art = *art;
        break;
      }
    }
  }
  // All four bits are needed; a record without "art" ends at 0b1011 and is refused.
  if (genommen != 0b1111) return defekt("Aktivitaet unvollständig");
  return a;
}

}  // namespace

// `art` must be one of the named values, since it serves as the index.
std::string_view art_text(AktivitaetArt art) { return ARTEN[static_cast<std::size_t>(art)]; }

Ergebnis<AktivitaetArt> art_lesen(std::string_view text) {
  for (std::size_t i = 0; i < ARTEN.size(); ++i)
    if (text == ARTEN[i]) return static_cast<AktivitaetArt>(i);
  return defekt("unbekannte art");
}

Ergebnis<AktivitaetArt> art_feld_lesen(const Wert& wert) {
  if (!wert.ist(Wert::Art::Text)) return defekt("art ist kein Text");
  return art_lesen(wert.text);
}

std::string manifest_text(const Eintraege& eintraege) {
  std::string aus;
  proto::json::Schreiber w(aus);
  w.objekt().schluessel("eintraege").objekt();
  // The map is sorted, so equal manifests list their entries in the same order.
  for (const auto& [pfad, eintrag] : eintraege) proto::eintrag_kodieren(eintrag, w.schluessel(pfad));
  w.ende().ende();
  return aus;
}

std::string verlauf_text(const std::deque<Aktivitaet>& verlauf) {
  std::string aus;
  // Written in the order of the deque and read back in that order by `verlauf_lesen`, so the front
  // entry stays in front.
  proto::json::Schreiber(aus).liste(verlauf, [](proto::json::Schreiber& w, const Aktivitaet& a) {
    w.objekt()
        .schluessel("zeit").zahl(a.zeit)
        .schluessel("wer").text(a.wer)
        .schluessel("art").text(art_text(a.art))
        .schluessel("pfad").text(a.pfad)
        .ende();
  });
  return aus;
}

Ergebnis<Eintraege> eintraege_lesen(Wert&& wert) {
  if (!wert.ist(Wert::Art::Objekt)) return defekt("eintraege ist kein Objekt");
  Eintraege eintraege;
  for (auto& [pfad, roh] : wert.objekt) {
    auto objekt = als_objekt(std::move(roh), EINTRAGFELDER, "Eintrag");
    if (!objekt) return std::move(objekt).fehler();
    auto eintrag = proto::eintrag_objekt_dekodieren(std::move(*objekt));
    // One defective entry refuses the whole manifest; the path in the message tells which.
    if (!eintrag) return defekt("Eintrag " + pfad + ": " + eintrag.fehler().beschreibung());
    eintraege.insert_or_assign(pfad, std::move(*eintrag));
  }
  return eintraege;
}

Ergebnis<Eintraege> manifest_lesen(std::string_view text) {
  auto wurzel = proto::json::lesen(text);
  if (!wurzel) return defekt(wurzel.fehler().beschreibung());
  // The array form has one value because a manifest has one field: [{...}] reads like
  // {"eintraege":{...}}.
  if (wurzel->ist(Wert::Art::Liste)) {
    if (wurzel->liste.size() != 1) return defekt("Manifest hat nicht einen Wert");
    return eintraege_lesen(std::move(wurzel->liste[0]));
  }
  if (!wurzel->ist(Wert::Art::Objekt)) return defekt("Manifest ist kein Objekt");
  Wert* eintraege = nullptr;
  for (auto& [schluessel, wert] : wurzel->objekt) {
    if (schluessel != "eintraege") continue;
    if (eintraege) return defekt("eintraege doppelt");
    // Only remembered here and moved from after the loop, so that a second "eintraege" further on
    // is still found.
    eintraege = &wert;
  }
  if (!eintraege) return defekt("eintraege fehlt");
  return eintraege_lesen(std::move(*eintraege));
}

Ergebnis<std::deque<Aktivitaet>> verlauf_lesen(std::string_view text) {
  auto wurzel = proto::json::lesen(text);
  if (!wurzel) return defekt(wurzel.fehler().beschreibung());
  if (!wurzel->ist(Wert::Art::Liste)) return defekt("Verlauf ist keine Liste");
  std::deque<Aktivitaet> verlauf;
  for (auto& element : wurzel->liste) {
    auto a = aktivitaet_lesen(std::move(element));
    if (!a) return std::move(a).fehler();
    verlauf.push_back(std::move(*a));
  }
  return verlauf;
}

std::filesystem::path manifestdatei_fuer(const std::filesystem::path& datenordner, std::string_view ordner_id) {
  return datenordner / "ordner" / (std::string(ordner_id) + ".json");
}

std::filesystem::path verlaufdatei_fuer(const std::filesystem::path& manifestdatei) {
  auto pfad = manifestdatei;
  // Only the last extension is replaced, and the missing dot is added: "ab.json" becomes
  // "ab.log.json".
  return pfad.replace_extension("log.json");
}

Eintraege manifestdatei_laden(const std::filesystem::path& pfad) {
  auto text = plattform::system::datei_lesen(pfad);
  if (!text) return {};
  auto m = manifest_lesen(*text);
  return m ? std::move(*m) : Eintraege{};
}

std::deque<Aktivitaet> verlaufdatei_laden(const std::filesystem::path& pfad) {
  auto text = plattform::system::datei_lesen(pfad);
  if (!text) return {};
  auto v = verlauf_lesen(*text);
  return v ? std::move(*v) : std::deque<Aktivitaet>{};
}

}  // namespace fennik::dienst

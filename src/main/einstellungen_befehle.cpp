// The settings commands and the two the page reads them by: the view with
// the autostart switch, and the defaults.

#include "main/einstellungen_befehle.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "dienst/ansicht.h"
#include "dienst/zustandszugriffe.h"
#include "main/ereignisse.h"
#include "main/laeufe.h"
#include "main/tray.h"
#include "pfad/namen.h"
#include "plattform/schale/autostart.h"
#include "proto/json.h"

namespace fennik::app {

using proto::json::Wert;

namespace {

// A generic JSON value: object members in ascending byte order of their keys.
void geordnet_schreiben(proto::json::Schreiber& s, const Wert& w) {
  // Recurses through lists and objects. Lists keep their order; only object members are sorted, at
  // every depth.
  switch (w.art) {
    case Wert::Art::Null: s.null(); break;
    case Wert::Art::Bool: s.wahr(w.wahr); break;
    case Wert::Art::Ganz: s.zahl(w.ganz); break;
    case Wert::Art::Negativ: s.zahl(w.negativ); break;
    case Wert::Art::Zahl: s.zahl(w.zahl); break;
    case Wert::Art::Text: s.text(w.text); break;
    case Wert::Art::Liste:
      s.liste(w.liste, [](proto::json::Schreiber& t, const Wert& e) { geordnet_schreiben(t, e); });
      break;
    case Wert::Art::Objekt: {
      std::vector<const proto::json::Mitglied*> m;
      // Sorts pointers, so the value itself stays untouched and no subtree is copied. The stable
      // sort keeps members with equal keys in the order they had.
      for (const auto& x : w.objekt) m.push_back(&x);
      std::stable_sort(m.begin(), m.end(), [](auto* a, auto* b) { return a->first < b->first; });
      s.objekt();
      for (const auto* x : m) geordnet_schreiben(s.schluessel(x->first), x->second);
      s.ende();
      break;
    }
  }
}

// Gives an empty object for text that is no JSON object, so a caller can append members without
// checking first.
Wert objekt_lesen(std::string_view text) {
  auto w = proto::json::lesen(text);
  if (w && w->ist(Wert::Art::Objekt)) return std::move(*w);
  Wert leer;
  leer.art = Wert::Art::Objekt;
  return leer;
}

dienst::Dienst& dienst_von(Programm& p) { return *p.zustand->betrieb; }

}  // namespace

// Reads the service's finished JSON back in, adds one member and writes it again. The switch is
// asked of the system at this moment, not taken from the stored setting, so it also shows a change
// made outside the program.
Antwort ansicht(Programm& p, const Argumente&) {
  const std::string json = dienst::ansicht_json(dienst::ansicht_bauen(dienst_von(p)));
  Wert w = objekt_lesen(json);
  Wert an;
  an.art = Wert::Art::Bool;
  an.wahr = plattform::schale::autostart_an();
  // Appended at the end; geordnet_schreiben moves it to its place among the keys.
  w.objekt.emplace_back("autostart", std::move(an));
  std::string aus;
  proto::json::Schreiber s(aus);
  geordnet_schreiben(s, w);
  return Antwort::wert(std::move(aus));
}

Antwort vorgaben(Programm& p, const Argumente&) {
  const auto sprache = dienst::einstellungen_lesen(dienst_von(p)).sprache;
  const auto& theme = p.schalter.farbschema;
  // A language in schalter wins over the saved one. If neither gives one, text_oder_null writes
  // null and leaves the choice to the page.
  auto lang = p.schalter.sprache;
  if (!lang) lang = sprache;
  // With what runs now, which a page that loads anew takes up; keys in byte order.
  auto& laeufe = *p.zustand->laeufe;
  std::string j;
  proto::json::Schreiber w(j);
  // The order of these calls is the order in the text, as nothing sorts here: a new key must be
  // inserted at its byte position, for example between "lang" and "senden".
  w.objekt();
  lauf_schreiben(w.schluessel("empfangen"), laeufe.lesen(LaufArt::Empfangen));
  lauf_schreiben(w.schluessel("koppeln"), laeufe.lesen(LaufArt::Koppeln));
  w.schluessel("lang").text_oder_null(lang);
  lauf_schreiben(w.schluessel("senden"), laeufe.lesen(LaufArt::Senden));
  w.schluessel("theme").text_oder_null(theme)
      .schluessel("version").text(VERSION)
      .ende();
  return Antwort::wert(std::move(j));
}

Antwort sprache_setzen(Programm& p, const Argumente& a) {
  auto lang = a.text("lang");
  if (!lang) return Antwort::fehler(lang.fehler().text());
  // Only "en" turns English on; every other text turns it off, yet is stored below as it was sent.
  // Relaxed order is enough for a lone flag that publishes no other data.
  ENGLISCH.store(*lang == "en", std::memory_order_relaxed);
  dienst::einstellungen_aendern(dienst_von(p), [&](dienst::Speicher& s) { s.sprache = *lang; });
  // Renewed last, when the flag and the stored setting both hold the new language.
  traymenue_erneuern(p);
  return Antwort::nichts();
}

Antwort name_setzen(Programm& p, const Argumente& a) {
  auto name = a.text("name");
  if (!name) return Antwort::fehler(name.fehler().text());
  std::string sauber = pfad::name_bereinigen(*name);
  // A cleaned name of "?" counts as no name and is refused before the settings are touched.
  // Otherwise the cleaned form is stored, not the typed one.
  if (sauber == "?") return Antwort::fehler("name_leer");
  dienst::einstellungen_aendern(dienst_von(p), [&](dienst::Speicher& s) { s.name = sauber; });
  return Antwort::nichts();
}

// Changes the system first and stores the switch only after that worked, so a failed attempt
// leaves the old setting in place.
Antwort autostart_setzen(Programm& p, const Argumente& a) {
  auto an = a.ja_nein("an");
  if (!an) return Antwort::fehler(an.fehler().text());
  Ergebnis<> r;
  if (*an) {
    const auto programm = plattform::schale::programmdatei();
    // An unknown program path becomes a failure like any other. Its text goes no further: the page
    // gets the key "autostart" for each failure of this step.
    r = programm ? plattform::schale::autostart_einschalten(*programm) : Ergebnis<>(Fehler::text("Programmdatei unbekannt"));
  } else {
    r = plattform::schale::autostart_ausschalten();
  }
  if (!r) return Antwort::fehler("autostart");
  dienst::einstellungen_aendern(dienst_von(p), [&](dienst::Speicher& s) { s.autostart = *an; });
  return Antwort::nichts();
}

Antwort alle_pausieren(Programm& p, const Argumente& a) {
  auto an = a.ja_nein("an");
  if (!an) return Antwort::fehler(an.fehler().text());
  dienst::pausiert_setzen(dienst_von(p), *an);
  // The menu is renewed after the new pause state is set, so that it can pick that state up.
  traymenue_erneuern(p);
  return Antwort::nichts();
}

Antwort ordner_pausieren(Programm& p, const Argumente& a) {
  auto ordner = a.text("ordner");
  if (!ordner) return Antwort::fehler(ordner.fehler().text());
  // Both arguments are read before the service is called, so a bad "an" changes nothing. With both
  // missing, the refusal names "ordner".
  auto an = a.ja_nein("an");
  if (!an) return Antwort::fehler(an.fehler().text());
  dienst::ordnerpause_setzen(dienst_von(p), *ordner, *an);
  return Antwort::nichts();
}

Antwort jetzt_abgleichen(Programm& p, const Argumente&) {
  // The answer says only that the call was made; it carries no result of the syncing.
  dienst::alle_wecken(dienst_von(p));
  return Antwort::nichts();
}

}  // namespace fennik::app

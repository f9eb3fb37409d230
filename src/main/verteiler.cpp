// The command table and the bodies of the short commands; the tray, the
// window's close and quitting.

#include "main/verteiler.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>

#include "dienst/ansicht.h"
#include "dienst/arbeiter.h"
#include "dienst/ordnerbefehle.h"
#include "dienst/zustand.h"
#include "main/argumente.h"
#include "main/befehle.h"
#include "main/ereignisse.h"
#include "main/koppeln_befehle.h"
#include "pfad/namen.h"
#include "pfad/pfadregeln.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/pool.h"
#include "plattform/schale/autostart.h"
#include "plattform/system/pfade.h"
#include "proto/json.h"
#include "schnell/standardordner.h"

namespace fennik::app {

namespace fs = std::filesystem;
using proto::json::text_json;
using proto::json::Wert;

namespace {

// --- JSON answers

// A generic JSON value: object members in ascending byte order of their keys.
void geordnet_schreiben(proto::json::Schreiber& s, const Wert& w) {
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
      for (const auto& x : w.objekt) m.push_back(&x);
      std::stable_sort(m.begin(), m.end(), [](auto* a, auto* b) { return a->first < b->first; });
      s.objekt();
      for (const auto* x : m) geordnet_schreiben(s.schluessel(x->first), x->second);
      s.ende();
      break;
    }
  }
}

Wert objekt_lesen(std::string_view text) {
  auto w = proto::json::lesen(text);
  if (w && w->ist(Wert::Art::Objekt)) return std::move(*w);
  Wert leer;
  leer.art = Wert::Art::Objekt;
  return leer;
}

Antwort aus_ergebnis(const Ergebnis<std::string>& r) {
  if (!r) return Antwort::fehler(r.fehler().text());
  return Antwort::wert(*r);
}

dienst::Dienst& dienst_von(Programm& p) { return *p.zustand->betrieb; }

// --- the commands that answer at once

Antwort ansicht(Programm& p, const Argumente&) {
  const std::string json = dienst::ansicht_json(dienst::ansicht_bauen(dienst_von(p)));
  Wert w = objekt_lesen(json);
  Wert an;
  an.art = Wert::Art::Bool;
  an.wahr = plattform::schale::autostart_an();
  w.objekt.emplace_back("autostart", std::move(an));
  std::string aus;
  proto::json::Schreiber s(aus);
  geordnet_schreiben(s, w);
  return Antwort::wert(std::move(aus));
}

Antwort vorgaben(Programm& p, const Argumente&) {
  const auto sprache = dienst::einstellungen_lesen(dienst_von(p)).sprache;
  const auto theme = option_lesen("--theme", {"light", "dark"});
  auto lang = option_lesen("--lang", {"de", "en"});
  if (!lang) lang = sprache;
  // With what runs now, which a page that loads anew takes up; keys in byte order.
  auto& laeufe = *p.zustand->laeufe;
  std::string j;
  proto::json::Schreiber w(j);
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

Antwort standardordner(Programm&, const Argumente&) {
  return Antwort::wert(text_json(schnell::standardordner_ermitteln().string()));
}

fs::path dokumentordner() {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) return d;
  if (const char* h = g_get_home_dir(); h && *h) return h;
  return ".";
}

Antwort ordner_vorschlag(Programm&, const Argumente& a) {
  auto name = a.text("name");
  if (!name) return Antwort::fehler(name.fehler().text());
  std::string teil = "Ordner";
  if (auto rel = pfad::pfad_pruefen(*name); rel && !rel->filename().empty()) teil = rel->filename().string();
  pfad::VergebenePfade keine;
  return Antwort::wert(text_json(pfad::freien_pfad_finden(dokumentordner(), teil, keine).string()));
}

Antwort kopieren(Programm& p, const Argumente& a) {
  auto text = a.text("text");
  if (!text) return Antwort::fehler(text.fehler().text());
  return p.schale.kopieren(*text) ? Antwort::nichts() : Antwort::fehler("kopieren");
}

Antwort pfad_oeffnen(Programm& p, const Argumente& a) {
  auto pfad = a.text("pfad");
  if (!pfad) return Antwort::fehler(pfad.fehler().text());
  // Only an existing folder opens: a file handed over here is never run.
  if (!plattform::system::ist_ordner(*pfad)) return Antwort::fehler("oeffnen");
  return p.schale.ordner_oeffnen(*pfad) ? Antwort::nichts() : Antwort::fehler("oeffnen");
}

Antwort datei_zeigen(Programm& p, const Argumente& a) {
  auto ordner = a.text("ordner");
  if (!ordner) return Antwort::fehler(ordner.fehler().text());
  auto pfad = a.text("pfad");
  if (!pfad) return Antwort::fehler(pfad.fehler().text());
  auto arbeiter = dienst::arbeiter_finden(dienst_von(p), *ordner);
  if (!arbeiter) return Antwort::fehler("unbekannt");
  auto rel = pfad::pfad_pruefen(*pfad);
  if (!rel) return Antwort::fehler("unbekannt");
  return p.schale.datei_zeigen(arbeiter->pfad / *rel) ? Antwort::nichts() : Antwort::fehler("oeffnen");
}

Antwort sprache_setzen(Programm& p, const Argumente& a) {
  auto lang = a.text("lang");
  if (!lang) return Antwort::fehler(lang.fehler().text());
  ENGLISCH.store(*lang == "en", std::memory_order_relaxed);
  dienst::einstellungen_aendern(dienst_von(p), [&](dienst::Speicher& s) { s.sprache = *lang; });
  traymenue_erneuern(p);
  return Antwort::nichts();
}

Antwort name_setzen(Programm& p, const Argumente& a) {
  auto name = a.text("name");
  if (!name) return Antwort::fehler(name.fehler().text());
  std::string sauber = pfad::name_bereinigen(*name);
  if (sauber == "?") return Antwort::fehler("name_leer");
  dienst::einstellungen_aendern(dienst_von(p), [&](dienst::Speicher& s) { s.name = sauber; });
  return Antwort::nichts();
}

Antwort autostart_setzen(Programm& p, const Argumente& a) {
  auto an = a.ja_nein("an");
  if (!an) return Antwort::fehler(an.fehler().text());
  Ergebnis<> r;
  if (*an) {
    const auto programm = plattform::schale::programmdatei();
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
  traymenue_erneuern(p);
  return Antwort::nichts();
}

Antwort ordner_pausieren(Programm& p, const Argumente& a) {
  auto ordner = a.text("ordner");
  if (!ordner) return Antwort::fehler(ordner.fehler().text());
  auto an = a.ja_nein("an");
  if (!an) return Antwort::fehler(an.fehler().text());
  dienst::ordnerpause_setzen(dienst_von(p), *ordner, *an);
  return Antwort::nichts();
}

Antwort jetzt_abgleichen(Programm& p, const Argumente&) {
  dienst::alle_wecken(dienst_von(p));
  return Antwort::nichts();
}

Antwort senden_beenden_(Programm& p, const Argumente&) { return senden_beenden(*p.zustand); }
Antwort empfangen_abbrechen_(Programm& p, const Argumente&) { return empfangen_abbrechen(*p.zustand); }
Antwort koppeln_abbrechen_(Programm& p, const Argumente&) { return koppeln_abbrechen(*p.zustand); }

Antwort ordner_einladen(Programm& p, const Argumente& a) {
  auto ordner = a.text("ordner");
  if (!ordner) return Antwort::fehler(ordner.fehler().text());
  auto partner = a.text("partner");
  if (!partner) return Antwort::fehler(partner.fehler().text());
  const auto r = dienst::ordner_einladen(dienst_von(p), *ordner, *partner);
  if (const auto* f = std::get_if<dienst::OrdnerFehler>(&r))
    return Antwort::fehler(std::string(dienst::ordnerfehler_anzeigen(*f)));
  return Antwort::nichts();
}

// --- the commands that run as tasks

using Aufgabe = asio::awaitable<Antwort> (*)(Programm&, std::string);

asio::awaitable<Antwort> dateien_waehlen(Programm& p, std::string argumente) {
  const Argumente a("dateien_waehlen", argumente);
  auto ordner = a.ja_nein("ordner");
  if (!ordner) co_return Antwort::fehler(ordner.fehler().text());
  // Named first: g++ 12 destroys a temporary inside co_await twice.
  const bool ordner_wahl = *ordner;
  auto waehlen = [&p, ordner_wahl] { return p.schale.dateien_waehlen(ordner_wahl); };
  auto gewaehlt = co_await plattform::laufzeit::auf_pool(std::move(waehlen));
  std::string j;
  proto::json::Schreiber w(j);
  w.liste();
  if (gewaehlt && *gewaehlt)
    for (const auto& pfad : **gewaehlt) w.text(pfad.string());
  w.ende();
  co_return Antwort::wert(std::move(j));
}

asio::awaitable<Antwort> ordner_waehlen(Programm& p, std::string argumente) {
  const Argumente a("ordner_waehlen", argumente);
  auto start = a.optionaler_text("start");
  if (!start) co_return Antwort::fehler(start.fehler().text());
  std::optional<fs::path> beginn;
  if (*start) {
    const fs::path s(**start);
    if (plattform::system::ist_ordner(s))
      beginn = s;
    else if (s.has_parent_path() && plattform::system::ist_ordner(s.parent_path()))
      beginn = s.parent_path();
  }
  auto waehlen = [&p, &beginn] { return p.schale.ordner_waehlen(beginn); };
  auto gewaehlt = co_await plattform::laufzeit::auf_pool(std::move(waehlen));
  if (!gewaehlt || !*gewaehlt) co_return Antwort::nichts();
  co_return Antwort::wert(text_json((*gewaehlt)->string()));
}

asio::awaitable<Antwort> senden_starten_(Programm& p, std::string a) {
  return senden_starten(*p.zustand, p.anwendung, std::move(a));
}
asio::awaitable<Antwort> empfangen_verbinden_(Programm& p, std::string a) {
  return empfangen_verbinden(*p.zustand, std::move(a));
}
asio::awaitable<Antwort> empfangen_annehmen_(Programm& p, std::string a) {
  return empfangen_annehmen(*p.zustand, p.anwendung, std::move(a));
}
asio::awaitable<Antwort> empfangen_ablehnen_(Programm& p, std::string) { return empfangen_ablehnen(*p.zustand); }
asio::awaitable<Antwort> koppeln_anbieten_(Programm& p, std::string) {
  return koppeln_anbieten(*p.zustand, p.anwendung);
}
asio::awaitable<Antwort> koppeln_eingeben_(Programm& p, std::string a) {
  return koppeln_eingeben(*p.zustand, p.anwendung, std::move(a));
}

template <asio::awaitable<Ergebnis<std::string>> (*F)(std::shared_ptr<dienst::Dienst>, Wert)>
asio::awaitable<Antwort> dienstbefehl(Programm& p, std::string a) {
  auto r = co_await F(p.zustand->betrieb, objekt_lesen(a));
  co_return aus_ergebnis(r);
}

Antwort koppeln_antwort_(Programm& p, const Argumente& a) { return koppeln_antwort(*p.zustand, a.roh()); }

struct Befehl {
  std::string_view name;
  Antwort (*sofort)(Programm&, const Argumente&) = nullptr;
  Aufgabe aufgabe = nullptr;
};

constexpr Befehl s(std::string_view n, Antwort (*f)(Programm&, const Argumente&)) { return {n, f, nullptr}; }
constexpr Befehl t(std::string_view n, Aufgabe f) { return {n, nullptr, f}; }

constexpr std::array<Befehl, 31> BEFEHLE{{
    s("ansicht", ansicht),
    s("vorgaben", vorgaben),
    t("dateien_waehlen", dateien_waehlen),
    t("ordner_waehlen", ordner_waehlen),
    s("standardordner", standardordner),
    s("ordner_vorschlag", ordner_vorschlag),
    s("kopieren", kopieren),
    s("pfad_oeffnen", pfad_oeffnen),
    s("datei_zeigen", datei_zeigen),
    s("sprache_setzen", sprache_setzen),
    s("name_setzen", name_setzen),
    s("autostart_setzen", autostart_setzen),
    s("alle_pausieren", alle_pausieren),
    s("ordner_pausieren", ordner_pausieren),
    s("jetzt_abgleichen", jetzt_abgleichen),
    s("senden_beenden", senden_beenden_),
    s("empfangen_abbrechen", empfangen_abbrechen_),
    s("koppeln_antwort", koppeln_antwort_),
    s("koppeln_abbrechen", koppeln_abbrechen_),
    s("ordner_einladen", ordner_einladen),
    t("senden_starten", senden_starten_),
    t("empfangen_verbinden", empfangen_verbinden_),
    t("empfangen_annehmen", empfangen_annehmen_),
    t("empfangen_ablehnen", empfangen_ablehnen_),
    t("koppeln_anbieten", koppeln_anbieten_),
    t("koppeln_eingeben", koppeln_eingeben_),
    t("partner_entfernen", dienstbefehl<dienst::partner_entfernen_json>),
    t("ordner_teilen", dienstbefehl<dienst::ordner_teilen_json>),
    t("einladung_annehmen", dienstbefehl<dienst::einladung_annehmen_json>),
    t("einladung_ablehnen", dienstbefehl<dienst::einladung_ablehnen_json>),
    t("ordner_entfernen", dienstbefehl<dienst::ordner_entfernen_json>),
}};

// An error key is one snake_case word; any other failure text is the
// bridge's refusal and names the command.
bool ist_schluessel(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

asio::awaitable<void> aufgabe_ausfuehren(Programm& p, std::string_view befehl, Aufgabe f, std::string argumente,
                                         plattform::schale::Antwortweg antwort) {
  Antwort a = co_await f(p, std::move(argumente));
  if (!a.ok && !ist_schluessel(a.text) && a.text.rfind(std::string(befehl) + ":", 0) != 0)
    a.text = std::string(befehl) + ": " + a.text;
  antwort(a.ok, std::move(a.text));
}

}  // namespace

bool befehl_verteilen(Programm& p, const std::string& befehl, std::string argumente,
                      plattform::schale::Antwortweg antwort) {
  const auto* b = std::find_if(BEFEHLE.begin(), BEFEHLE.end(), [&](const Befehl& x) { return x.name == befehl; });
  if (b == BEFEHLE.end()) return false;
  if (b->sofort) {
    const Argumente a(befehl, argumente);
    Antwort r = b->sofort(p, a);
    antwort(r.ok, std::move(r.text));
  } else {
    p.laufzeit.aufgabe_starten(aufgabe_ausfuehren(p, b->name, b->aufgabe, std::move(argumente), std::move(antwort)));
  }
  return true;
}

plattform::schale::TrayMenue traymenue_bauen(Programm& p) {
  const bool pausiert = p.zustand && dienst::einstellungen_lesen(dienst_von(p)).alle_pausiert;
  plattform::schale::TrayMenue m;
  m.oeffnen = std::string(sprachtext("Fennik öffnen", "Open Fennik"));
  m.pause = std::string(pausiert ? sprachtext("Abgleich fortsetzen", "Resume syncing")
                                 : sprachtext("Abgleich überall pausieren", "Pause syncing everywhere"));
  m.beenden = std::string(sprachtext("Beenden", "Quit"));
  return m;
}

void traymenue_erneuern(Programm& p) { p.schale.traymenue_setzen(traymenue_bauen(p)); }

void traymenue_behandeln(Programm& p, std::string_view eintrag) {
  if (eintrag == "oeffnen") {
    fenster_zeigen(p);
  } else if (eintrag == "pause") {
    auto& d = dienst_von(p);
    dienst::pausiert_setzen(d, !dienst::einstellungen_lesen(d).alle_pausiert);
    traymenue_erneuern(p);
    p.ansicht_geaendert->exchange(true);
  } else if (eintrag == "beenden") {
    (void)senden_beenden(*p.zustand);
    (void)empfangen_abbrechen(*p.zustand);
    p.laufzeit.aufgabe_starten(programm_beenden(p));
  }
}

void schliessen_abfangen(Programm& p, bool versteckt) {
  auto& d = dienst_von(p);
  if (dienst::einstellungen_lesen(d).tray_erklaert) return;
  dienst::einstellungen_aendern(dienst_von(p), [](dienst::Speicher& s) { s.tray_erklaert = true; });
  // Without a tray host the window stays minimised: the way back is the
  // window list, the way out the window's menu.
  p.schale.benachrichtigen(
      std::string(sprachtext("Fennik läuft im Hintergrund weiter", "Fennik keeps running in the background")),
      std::string(versteckt
                      ? sprachtext("Damit gemeinsame Ordner aktuell bleiben. Über das Symbol in der Leiste kommst du "
                                   "zurück oder beendest das Programm.",
                                   "So shared folders stay up to date. Use the icon in the panel to come back or "
                                   "to quit.")
                      : sprachtext("Damit gemeinsame Ordner aktuell bleiben. Das Fenster liegt minimiert in der "
                                   "Fensterliste; beenden kannst du im Menü oben rechts im Fenster oder mit Strg+Q.",
                                   "So shared folders stay up to date. The window is minimised in the window list; "
                                   "quit from the menu at the top right of the window or with Ctrl+Q.")));
}

asio::awaitable<void> programm_beenden(Programm& p) {
  using namespace std::chrono_literals;
  auto& d = dienst_von(p);
  dienst::abschalten(d);
  (void)co_await plattform::laufzeit::mit_frist(2s, d.endpunkt.schliessen());
  p.schale.beenden(0);
}

}  // namespace fennik::app

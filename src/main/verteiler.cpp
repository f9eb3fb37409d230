// The command table: each of the page's commands by its name, and how it
// runs.

#include "main/verteiler.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "main/argumente.h"
#include "main/befehle.h"
#include "main/einstellungen_befehle.h"
#include "main/koppeln_befehle.h"
#include "main/ordner_befehle.h"
#include "main/ereignisse.h"
#include "main/schale_befehle.h"

namespace fennik::app {

namespace {

using Aufgabe = asio::awaitable<Antwort> (*)(Programm&, std::string);

// The adapters from here to dienstbefehl bring bodies that take only the state, the service or the
// raw argument text to the two signatures the table can hold.
Antwort senden_beenden_(Programm& p, const Argumente&) { return senden_beenden(*p.zustand); }
Antwort empfangen_abbrechen_(Programm& p, const Argumente&) { return empfangen_abbrechen(*p.zustand); }
Antwort koppeln_abbrechen_(Programm& p, const Argumente&) { return koppeln_abbrechen(*p.zustand); }
Antwort koppeln_antwort_(Programm& p, const Argumente& a) { return koppeln_antwort(*p.zustand, a.roh()); }
Antwort ordner_einladen_(Programm& p, const Argumente& a) { return ordner_einladen(*p.zustand->betrieb, a); }

// Not a coroutine itself: it hands on the task of the body, so no second frame is needed. The
// state is dereferenced at the call and must outlive the task.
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

// The body is a template parameter, so each instance is a plain function whose address fits
// Aufgabe. The shared pointer is passed by value and keeps the service alive while the task runs.
template <asio::awaitable<Antwort> (*F)(std::shared_ptr<dienst::Dienst>, std::string)>
asio::awaitable<Antwort> dienstbefehl(Programm& p, std::string a) {
  return F(p.zustand->betrieb, std::move(a));
}

// Exactly one of the two function pointers is set, which s and t ensure. befehl_verteilen tests
// only sofort and otherwise calls aufgabe unchecked.
struct Befehl {
  std::string_view name;
  Antwort (*sofort)(Programm&, const Argumente&) = nullptr;
  Aufgabe aufgabe = nullptr;
};

constexpr Befehl s(std::string_view n, Antwort (*f)(Programm&, const Argumente&)) { return {n, f, nullptr}; }
constexpr Befehl t(std::string_view n, Aufgabe f) { return {n, nullptr, f}; }

// The size must equal the number of entries: more do not compile, and fewer would leave entries
// with an empty name and two null pointers, which an empty command name would match. Names must be
// unique, as the search stops at the first match.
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
    s("ordner_einladen", ordner_einladen_),
    t("senden_starten", senden_starten_),
    t("empfangen_verbinden", empfangen_verbinden_),
    t("empfangen_annehmen", empfangen_annehmen_),
    t("empfangen_ablehnen", empfangen_ablehnen_),
    t("koppeln_anbieten", koppeln_anbieten_),
    t("koppeln_eingeben", koppeln_eingeben_),
    t("partner_entfernen", dienstbefehl<partner_entfernen>),
    t("ordner_teilen", dienstbefehl<ordner_teilen>),
    t("einladung_annehmen", dienstbefehl<einladung_annehmen>),
    t("einladung_ablehnen", dienstbefehl<einladung_ablehnen>),
    t("ordner_entfernen", dienstbefehl<ordner_entfernen>),
}};

// An error key is one snake_case word; any other failure text is the
// bridge's refusal and names the command.
bool ist_schluessel(std::string_view text) {
  // "oeffnen" and "nicht_da" pass; "Pfad fehlt" fails on the capital and the space. Digits fail
  // too, and so does an empty text.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// befehl is only a view that is read after the wait, so it must outlive the task. The caller
// passes the name from the static table, not its own string.
asio::awaitable<void> aufgabe_ausfuehren(Programm& p, std::string_view befehl, Aufgabe f, std::string argumente,
                                         plattform::schale::Antwortweg antwort) {
  Antwort a = co_await f(p, std::move(argumente));
  // Looks for the prefix at position 0 only, so it is not added twice. For ordner_teilen, "Pfad
  // fehlt" becomes "ordner_teilen: Pfad fehlt", while "unbekannt" and a text that already begins
  // with "ordner_teilen:" stay as they are.
  if (!a.ok && !ist_schluessel(a.text) && a.text.rfind(std::string(befehl) + ":", 0) != 0)
    a.text = std::string(befehl) + ": " + a.text;
  antwort(a.ok, std::move(a.text));
}

}  // namespace

bool befehl_verteilen(Programm& p, const std::string& befehl, std::string argumente,
                      plattform::schale::Antwortweg antwort) {
  const auto* b = std::find_if(BEFEHLE.begin(), BEFEHLE.end(), [&](const Befehl& x) { return x.name == befehl; });
  if (b == BEFEHLE.end()) return false;
  // Immediate answers go out as the body gave them; the command's name is put before failure texts
  // only on the task path.
  if (b->sofort) {
    const Argumente a(befehl, argumente);
    Antwort r = b->sofort(p, a);
    antwort(r.ok, std::move(r.text));
  } else {
    // Arguments and answer path are moved into the task, since this function returns before the
    // task is done.
    p.laufzeit.aufgabe_starten(aufgabe_ausfuehren(p, b->name, b->aufgabe, std::move(argumente), std::move(antwort)),
                               std::string(b->name));
  }
  // True means the command was found, not that it succeeded; a failure travels through antwort.
  return true;
}

}  // namespace fennik::app

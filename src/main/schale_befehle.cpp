// The commands the desktop answers: the choosers, the clipboard, opening a
// folder and showing a file.

#include "main/schale_befehle.h"

#include <glib.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "dienst/arbeiter.h"
#include "dienst/zustandszugriffe.h"
#include "pfad/namen.h"
#include "pfad/pfadregeln.h"
#include "plattform/laufzeit/pool.h"
#include "plattform/system/pfade.h"
#include "proto/json.h"
#include "schnell/standardordner.h"

namespace fennik::app {

namespace fs = std::filesystem;
using proto::json::text_json;

namespace {

// Takes the documents folder if GLib knows one, else a non-empty home directory, else the current
// directory, so the result is never an empty path.
fs::path dokumentordner() {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) return d;
  if (const char* h = g_get_home_dir(); h && *h) return h;
  return ".";
}

}  // namespace

Antwort standardordner(Programm&, const Argumente&) {
  return Antwort::wert(text_json(schnell::standardordner_ermitteln().string()));
}

// Only the last part of a name that passes pfad_pruefen is used, so an accepted "a/b" gives "b". A
// refused name is no error here: the suggestion then falls back to "Ordner".
Antwort ordner_vorschlag(Programm&, const Argumente& a) {
  auto name = a.text("name");
  if (!name) return Antwort::fehler(name.fehler().text());
  std::string teil = "Ordner";
  if (auto rel = pfad::pfad_pruefen(*name); rel && !rel->filename().empty()) teil = rel->filename().string();
  // Empty, so no path counts as already given away in this search.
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

// The folder must match a worker of the service and the path must pass pfad_pruefen before the two
// are joined. Both refusals give the same key "unbekannt", so the page cannot tell them apart.
Antwort datei_zeigen(Programm& p, const Argumente& a) {
  auto ordner = a.text("ordner");
  if (!ordner) return Antwort::fehler(ordner.fehler().text());
  auto pfad = a.text("pfad");
  if (!pfad) return Antwort::fehler(pfad.fehler().text());
  auto arbeiter = dienst::arbeiter_finden(*p.zustand->betrieb, *ordner);
  if (!arbeiter) return Antwort::fehler("unbekannt");
  auto rel = pfad::pfad_pruefen(*pfad);
  if (!rel) return Antwort::fehler("unbekannt");
  return p.schale.datei_zeigen(arbeiter->pfad / *rel) ? Antwort::nichts() : Antwort::fehler("oeffnen");
}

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
  // Two layers can be empty, the pool's result and the dialog's. Either way the answer is an empty
  // list and counts as a success.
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
  // The start is only a hint: for "/a/b/neu" where just "/a/b" is a folder, the dialog gets
  // "/a/b". If neither is a folder, beginn stays empty and no error is raised.
  if (*start) {
    const fs::path s(**start);
    if (plattform::system::ist_ordner(s))
      beginn = s;
    else if (s.has_parent_path() && plattform::system::ist_ordner(s.parent_path()))
      beginn = s.parent_path();
  }
  // beginn is captured by reference, so it must stay alive in the coroutine frame until the dialog
  // has returned.
  auto waehlen = [&p, &beginn] { return p.schale.ordner_waehlen(beginn); };
  auto gewaehlt = co_await plattform::laufzeit::auf_pool(std::move(waehlen));
  // No chosen folder and no result from the pool both end as a success without a value, unlike
  // dateien_waehlen with its empty list.
  if (!gewaehlt || !*gewaehlt) co_return Antwort::nichts();
  co_return Antwort::wert(text_json((*gewaehlt)->string()));
}

}  // namespace fennik::app

/*
 * Maps page paths to resources compiled into the program. A request is stripped of leading
 * slashes, checked, turned into an internal path and looked up; the bytes found travel in an Asset
 * together with a type taken from the path's ending. Assets and icons share one lookup, which
 * registers the bundle first.
 */
#include "plattform/schale/ressourcen.h"

#include <gio/gio.h>

#include <array>
#include <mutex>
#include <utility>

extern "C" void fennik_register_resource(void);

namespace fennik::plattform::schale {

namespace {

void registrieren() {
  // Lookups may come from several threads; later callers wait until the first registration is
  // done.
  static std::once_flag einmal;
  std::call_once(einmal, [] { fennik_register_resource(); });
}

GBytes* nachschlagen(const std::string& pfad) {
  registrieren();
  return g_resources_lookup_data(pfad.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

std::string typ_von(std::string_view pfad) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> TYPEN{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  }};
  // Compares the whole ending, case-sensitively: "x.woff2" does not match ".woff", and "X.PNG"
  // falls through to the general type.
  for (const auto& [endung, typ] : TYPEN)
    if (pfad.size() >= endung.size() && pfad.substr(pfad.size() - endung.size()) == endung) return std::string(typ);
  return "application/octet-stream";
}

}  // namespace

// The span points into the GBytes and is valid only while they are alive.
std::span<const char> Asset::bytes() const {
  gsize n = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(daten, &n));
  return {p, n};
}

std::optional<Asset> asset_lesen(std::string_view pfad, Bruecke bruecke) {
  while (!pfad.empty() && pfad.front() == '/') pfad.remove_prefix(1);
  // Refuses ".." anywhere, even inside a name such as "a..b".
  if (pfad.empty() || pfad.find("..") != std::string_view::npos || pfad.find("//") != std::string_view::npos)
    return std::nullopt;
  std::string intern;
  if (pfad == "bruecke.js")
    intern = bruecke == Bruecke::Fenster ? "/fennik/bruecke/fenster.js" : "/fennik/bruecke/http.js";
  else
    intern = "/fennik/ui/" + std::string(pfad);
  // The reference returned here passes to the Asset, whose destructor releases it.
  GBytes* b = nachschlagen(intern);
  if (!b) return std::nullopt;
  return Asset(b, typ_von(pfad));
}

std::vector<int> symbolgroessen() { return {FENNIK_SYMBOLGROESSEN}; }

GBytes* symbol_lesen(int groesse) { return nachschlagen("/fennik/icons/" + std::to_string(groesse) + ".png"); }

}  // namespace fennik::plattform::schale

#pragma once
// The page's assets, the bridge flavours and the icons, embedded in the
// program (GResource) and looked up by the path the page asks for.
//
//   asset_lesen      "index.html", "schrift/x.woff2", "bruecke.js" → bytes and type
//   SEITEN_CSP       the Content-Security-Policy both shells send with every asset
//   symbol_lesen     the program icon as PNG at one of the rendered sizes

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

namespace fennik::plattform::schale {

// Scripts, styles and fonts only from the own assets, images also from data
// URLs, connections only to the own origin (where the browser bridge's
// command channel lives); no other host, no plugins, no frames.
inline constexpr std::string_view SEITEN_CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

enum class Bruecke { Fenster, Http };

struct Asset {
  GBytes* daten = nullptr;  // owned
  std::string typ;          // MIME type with charset for texts
  Asset() = default;
  Asset(GBytes* d, std::string t) : daten(d), typ(std::move(t)) {}
  Asset(Asset&& a) noexcept : daten(a.daten), typ(std::move(a.typ)) { a.daten = nullptr; }
  Asset& operator=(Asset&& a) noexcept {
    std::swap(daten, a.daten);
    std::swap(typ, a.typ);
    return *this;
  }
  ~Asset() {
    if (daten) g_bytes_unref(daten);
  }
  std::span<const char> bytes() const;
};

// None for a path that is no asset; "bruecke.js" is the given flavour.
std::optional<Asset> asset_lesen(std::string_view pfad, Bruecke bruecke);

// The sizes rendered at build time, ascending.
std::vector<int> symbolgroessen();
// Owned bytes of the PNG, or none.
GBytes* symbol_lesen(int groesse);

}  // namespace fennik::plattform::schale

/*
 * Cuts a path at either kind of slash and puts each component through the same check that serves
 * single names, so one bad component refuses the whole path. That check ends with the device name
 * test, which sees only the part before the first dot. The test for ignored names stands apart and
 * compares a lower-cased copy with fixed beginnings, endings and whole names.
 */
#include "pfad/pfadregeln.h"

#include <array>
#include <string>

#include "pfad/zeichen.h"

namespace fennik::pfad {
namespace {

constexpr std::size_t pfad_max = 4096;
constexpr std::size_t teil_max = 255;

constexpr std::array<std::string_view, 22> geraetenamen = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5",   "COM6",   "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// The stem without White_Space at its end; `stamm` is valid UTF-8 here.
std::string_view ohne_leerraum_am_ende(std::string_view stamm) {
  // Byte offset just past the last character that is not White_Space, so inner spaces survive: "a
  // b  " is cut to its first 3 bytes.
  std::size_t behalten = 0;
  std::size_t pos = 0;
  while (pos < stamm.size()) {
    auto z = zeichen::lesen(stamm, pos);
    if (z && !zeichen::ist_leerraum(*z)) behalten = pos;
  }
  return stamm.substr(0, behalten);
}

// Windows opens a device for these names whatever follows the first ".".
bool ist_geraetename(std::string_view stamm) {
  stamm = ohne_leerraum_am_ende(stamm);
  if (stamm.empty()) return false;
  std::string gross(stamm);
  for (char& c : gross) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (gross == "CONIN$" || gross == "CONOUT$") return true;
  for (auto name : geraetenamen) {
    if (gross == name) return true;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> pfad_pruefen(std::string_view text) {
  if (text.empty() || text.size() > pfad_max) return std::nullopt;
  // A drive prefix such as "C:" needs no test here, because pfadteil_pruefen refuses the colon.
  if (text.front() == '/' || text.front() == '\\') return std::nullopt;

  std::filesystem::path ergebnis;
  std::size_t anfang = 0;
  for (;;) {
    const auto ende = text.find_first_of("/\\", anfang);
    const auto teil = text.substr(anfang, ende == std::string_view::npos ? ende : ende - anfang);
    // A doubled or trailing separator shows up here as an empty component and is refused: "a/"
    // yields "a" and then "".
    if (!pfadteil_pruefen(teil)) return std::nullopt;
    ergebnis /= std::filesystem::path(std::string(teil));
    if (ende == std::string_view::npos) return ergebnis;
    anfang = ende + 1;
  }
}

bool pfadteil_pruefen(std::string_view teil) {
  if (teil.empty() || teil.size() > teil_max) return false;
  if (teil == "." || teil == "..") return false;
  std::size_t pos = 0;
  while (pos < teil.size()) {
    auto z = zeichen::lesen(teil, pos);
    if (!z || zeichen::ist_steuerzeichen(*z) || zeichen::ist_namensverbot(*z)) return false;
  }
  // Both characters are fine inside a name, but Windows drops them at the end, so "a." and "a"
  // would meet in one file.
  if (teil.back() == ' ' || teil.back() == '.') return false;
  // Without a dot, find gives npos and the whole name is the stem. "nul .txt" is refused: its stem
  // "nul " loses the space and matches NUL.
  return !ist_geraetename(teil.substr(0, teil.find('.')));
}

bool name_ignorieren(std::string_view name) {
  if (name.size() < 2) return false;
  // The literals below are lower case and can only match a lowered name: "Thumbs.DB" is caught by
  // "thumbs.db".
  const std::string k = zeichen::klein(name);
  const std::string_view n = k;

  for (auto anfang : {"~$", ".~lock."}) {
    if (n.starts_with(anfang)) return true;
  }
  for (auto ende : {".tmp", ".temp", ".partial", ".crdownload", ".part", ".fennik-teil"}) {
    if (n.ends_with(ende)) return true;
  }
  for (auto ganz : {"thumbs.db", ".ds_store", "desktop.ini", "ehthumbs.db", "$recycle.bin",
                    "system volume information", ".fennik-teile"}) {
    if (n == ganz) return true;
  }
  return false;
}

}  // namespace fennik::pfad

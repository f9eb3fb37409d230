/*
 * Chooses the folder from the user's own settings. The parser works on plain text and a given home
 * path; only standardordner_ermitteln reads the environment, the file and the disk. A folder named
 * there counts only if it exists as a folder at that moment, so a stale entry falls through to the
 * next choice.
 */
#include "schnell/standardordner.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "plattform/system/pfade.h"

namespace fennik::schnell {

namespace {

// `text` shrinks in place past the newline. Without one the whole rest is the line and `text`
// becomes empty, which ends the caller's loop.
std::string_view zeile_nehmen(std::string_view& text) {
  const auto ende = text.find('\n');
  std::string_view zeile = text.substr(0, ende);
  text = ende == std::string_view::npos ? std::string_view{} : text.substr(ende + 1);
  return zeile;
}

std::string_view leer_weg(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string umgebung(const char* name) {
  const char* w = std::getenv(name);
  return w ? std::string(w) : std::string();
}

}  // namespace

std::optional<std::filesystem::path> downloadordner_lesen(std::string_view text, const std::filesystem::path& home) {
  std::optional<std::filesystem::path> gefunden;
  while (!text.empty()) {
    std::string_view zeile = leer_weg(zeile_nehmen(text));
    constexpr std::string_view SCHLUESSEL = "XDG_DOWNLOAD_DIR";
    if (!zeile.starts_with(SCHLUESSEL)) continue;
    zeile = leer_weg(zeile.substr(SCHLUESSEL.size()));
    // Also rejects a longer name: for XDG_DOWNLOAD_DIR2="/x" the rest begins with '2', not '='.
    if (!zeile.starts_with('=')) continue;
    zeile = leer_weg(zeile.substr(1));
    // The file's form is "$HOME/Downloads" or "/absolute/path", in quotes.
    if (zeile.size() < 2 || zeile.front() != '"' || zeile.back() != '"') continue;
    std::string wert;
    for (std::size_t i = 1; i + 1 < zeile.size(); ++i) {
      // A backslash makes the next character literal. The bound keeps the step from landing on the
      // closing quote.
      if (zeile[i] == '\\' && i + 2 < zeile.size()) ++i;
      wert += zeile[i];
    }
    if (std::string_view(wert).starts_with("$HOME")) {
      std::string rest = wert.substr(5);
      // "$HOMEPAGE/x" leaves "PAGE/x": another variable, so the line is skipped and an earlier hit
      // stays.
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // The slashes had to go first, as joining an absolute path would drop `home`. "$HOME/" gives
      // `home` itself.
      gefunden = rest.empty() ? home : home / rest;
    } else if (!wert.empty() && wert.front() == '/') {
      gefunden = std::filesystem::path(wert);
    }
    // A later line wins, as in the shell that would source the file.
  }
  return gefunden;
}

std::filesystem::path standardordner_ermitteln() {
  const std::string home = umgebung("HOME");
  std::string konfig = umgebung("XDG_CONFIG_HOME");
  if (konfig.empty() && !home.empty()) konfig = home + "/.config";
  // Without HOME the file is not read even if XDG_CONFIG_HOME is set, since $HOME in it could not
  // be replaced.
  if (!konfig.empty() && !home.empty()) {
    std::ifstream datei(std::filesystem::path(konfig) / "user-dirs.dirs", std::ios::binary);
    if (datei) {
      std::ostringstream inhalt;
      inhalt << datei.rdbuf();
      auto download = downloadordner_lesen(inhalt.str(), home);
      if (download && plattform::system::ist_ordner(*download)) return *download;
    }
  }
  if (!home.empty() && plattform::system::ist_ordner(home)) return home;
  return ".";
}

}  // namespace fennik::schnell

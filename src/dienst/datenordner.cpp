/*
 * Works out where the program's state folder lies, creates it, and finds its place relative to a
 * shared folder. The path comes from the environment alone; the disk is changed only by
 * datenordner_anlegen, which makes parents first, then the folder, then its subfolder.
 */
#include "dienst/datenordner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "plattform/system/pfade.h"

namespace fennik::dienst {

namespace fs = std::filesystem;

std::optional<fs::path> datenordner_aus_umgebung() {
  // An empty or relative value counts as unset, as the XDG base directory rules say.
  auto absolut = [](const char* name) -> std::optional<fs::path> {
    const char* v = std::getenv(name);
    if (!v || !*v || !fs::path(v).is_absolute()) return std::nullopt;
    return fs::path(v);
  };
  if (auto v = absolut("LOCALAPPDATA")) return *v / ANWENDUNGSKENNUNG;
  if (auto v = absolut("XDG_DATA_HOME")) return *v / "fennik";
  if (auto v = absolut("HOME")) return *v / ".local" / "share" / "fennik";
  return std::nullopt;
}

// The fallback is relative, so it depends on the working directory.
fs::path datenordner_ermitteln() { return datenordner_aus_umgebung().value_or(fs::path(".") / "fennik"); }

namespace {

// mkdir that accepts a folder already there (but not a file in its place).
Ergebnis<> ordner_machen(const fs::path& pfad, mode_t rechte) {
  if (::mkdir(pfad.c_str(), rechte) == 0) return {};
  // Saved at once, because the directory check below may overwrite errno.
  int e = errno;
  std::error_code ec;
  if (e == EEXIST && fs::is_directory(pfad, ec)) return {};
  return Fehler::aus_errno(e, pfad.string());
}

}  // namespace

Ergebnis<> datenordner_anlegen(const fs::path& datenordner) {
  const fs::path oben = datenordner.parent_path();
  // A bare relative name has no parent to create.
  if (!oben.empty()) {
    std::error_code ec;
    fs::create_directories(oben, ec);
    if (ec) return Fehler::aus_errno(ec.value(), oben.string());
  }
  // The mode applies only when mkdir creates the folder; the umask can narrow it further.
  if (auto r = ordner_machen(datenordner, 0700); !r) return r;
  return ordner_machen(datenordner / "ordner", 0777);
}

std::optional<std::string> datenordner_unter(const fs::path& datenordner, const fs::path& wurzel) {
  const auto daten = plattform::system::pfad_kanonisch(datenordner);
  const auto root = plattform::system::pfad_kanonisch(wurzel);
  // Tested first so that two equal paths give "" and not a relative path.
  if (plattform::system::pfad_beginnt_mit(root, daten)) return std::string();
  if (!plattform::system::pfad_beginnt_mit(daten, root)) return std::nullopt;
  std::string rel;
  // With root /a and data folder /a/b/c the components b and c give "b/c".
  for (const auto& teil : daten.lexically_relative(root)) {
    if (teil.empty() || teil == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += teil.string();
  }
  return rel;
}

}  // namespace fennik::dienst

/*
 * Compares local paths and looks up what they name. Comparison works on the text alone, split into
 * components, while canonical form, kind and size ask the file system. The overlap test is the
 * prefix test run both ways, and the checks for a folder and for an entry rest on attribute_lesen,
 * so a failed read becomes false there.
 */
#include "plattform/system/pfade.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace fennik::plattform::system {

namespace fs = std::filesystem;

namespace {

// The components that name something: "" (after a trailing separator) and "."
// name nothing of their own.
std::vector<fs::path> bestandteile(const fs::path& pfad) {
  std::vector<fs::path> teile;
  for (const fs::path& teil : pfad) {
    if (teil.empty() || teil == ".") continue;
    teile.push_back(teil);
  }
  return teile;
}

}  // namespace

fs::path pfad_kanonisch(const fs::path& pfad) {
  std::error_code ec;
  fs::path kanonisch = fs::canonical(pfad, ec);
  if (ec || kanonisch.empty()) return pfad;
  return kanonisch;
}

bool pfad_beginnt_mit(const fs::path& pfad, const fs::path& anfang) {
  const std::vector<fs::path> p = bestandteile(pfad);
  const std::vector<fs::path> a = bestandteile(anfang);
  // An `anfang` of "." has no components left; without this line the loop would not run and it
  // would begin any path.
  if (a.empty()) return p.empty();
  if (a.size() > p.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // An absolute path has "/" as its first component, so "/a" and "a" already differ at i = 0.
    if (a[i].native() != p[i].native()) return false;
  }
  return true;
}

bool pfade_ueberlappen(const fs::path& a, const fs::path& b) {
  return pfad_beginnt_mit(a, b) || pfad_beginnt_mit(b, a);
}

Ergebnis<Attribute> attribute_lesen(const fs::path& pfad, Verweise verweise) {
  struct stat st {};
  const int r = verweise == Verweise::Folgen ? ::stat(pfad.c_str(), &st) : ::lstat(pfad.c_str(), &st);
  if (r != 0) return Fehler::aus_errno(errno, pfad.string());
  // Devices, sockets and pipes match no branch below and keep Sonst with size 0.
  Attribute a;
  if (S_ISREG(st.st_mode)) {
    a.art = EintragsArt::Datei;
    a.groesse = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    a.art = EintragsArt::Ordner;
  } else if (S_ISLNK(st.st_mode)) {
    a.art = EintragsArt::Verweis;
  }
  return a;
}

bool ist_ordner(const fs::path& pfad) {
  auto a = attribute_lesen(pfad, Verweise::Folgen);
  return a && a->art == EintragsArt::Ordner;
}

bool eintrag_vorhanden(const fs::path& pfad) { return attribute_lesen(pfad, Verweise::NichtFolgen).ok(); }

}  // namespace fennik::plattform::system

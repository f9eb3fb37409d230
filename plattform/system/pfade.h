#pragma once
// Local paths: their canonical form, comparison by whole components, and the
// attributes of what a path names.
//
// pfad_kanonisch        absolute, links resolved; the path unchanged when that fails
// pfad_beginnt_mit      is `anfang` the path itself or a folder above it?
// pfade_ueberlappen     does either of two paths begin with the other?
// attribute_lesen       kind and size, with links followed or not
// ist_ordner            names a directory (links followed)
// eintrag_vorhanden     something is there, even a broken link (links not followed)

#include <cstdint>
#include <filesystem>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::system {

// The absolute form of `pfad` with every symbolic link, "." and ".." resolved.
// Only an existing path has one; for any other, or when resolving fails for
// another reason, the result is `pfad` unchanged.
std::filesystem::path pfad_kanonisch(const std::filesystem::path& pfad);

// True when the components of `anfang` are the first components of `pfad`
// (equal paths included).  Components are compared as bytes, so "/a/b" does not
// begin "/a/bc".  Repeated separators, a trailing separator and "." do not
// count as components; ".." does, as it is (resolve links first with
// pfad_kanonisch where that matters).  A relative and an absolute path never
// begin one another, and the empty path begins only itself.
bool pfad_beginnt_mit(const std::filesystem::path& pfad, const std::filesystem::path& anfang);

// pfad_beginnt_mit in either direction.
bool pfade_ueberlappen(const std::filesystem::path& a, const std::filesystem::path& b);

enum class EintragsArt : std::uint8_t { Datei, Ordner, Verweis, Sonst };

// Whether the last component of a path is followed when it is a symbolic link.
enum class Verweise : std::uint8_t { Folgen, NichtFolgen };

struct Attribute {
  EintragsArt art = EintragsArt::Sonst;
  // Bytes of a regular file; 0 for anything else.
  std::uint64_t groesse = 0;
};

// The attributes of what `pfad` names.  With Verweise::Folgen a link gives the
// attributes of its target (a broken link fails with NichtGefunden); with
// Verweise::NichtFolgen a link gives EintragsArt::Verweis.  Errors are the
// platform's (Fehler::aus_errno, the path as detail).
Ergebnis<Attribute> attribute_lesen(const std::filesystem::path& pfad, Verweise verweise);

// attribute_lesen with links followed describes a directory; false when the
// attributes cannot be read.
bool ist_ordner(const std::filesystem::path& pfad);

// attribute_lesen without following links succeeds: a file, a folder, a link
// (even a broken one) or anything else is there.
bool eintrag_vorhanden(const std::filesystem::path& pfad);

}  // namespace fennik::plattform::system

#pragma once
// Whole-file replacement for the program's data files.
//
// datei_sicher_schreiben writes the bytes to a temporary file beside the
// target (its extension replaced by "neu": "einstellungen.json" →
// "einstellungen.neu", "schluessel" → "schluessel.neu"), forces it to the disk
// and renames it over the target, then forces the folder entry to the disk.
// A crash or a failure leaves either the old or the new content in place,
// never an empty or partial file.

#include <cstdint>
#include <filesystem>
#include <cstddef>
#include <string>
#include <string_view>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::system {

// Who may read a file that is written: the usual rights (0666 less the
// umask) or the owner alone (0600), for secrets.
enum class Zugriff : std::uint8_t { Ueblich, NurEigentuemer };

// The temporary file that datei_sicher_schreiben uses for `ziel`.  A dot at
// the start of the name does not begin an extension.
std::filesystem::path neu_pfad(const std::filesystem::path& ziel);

// Creates the target's parent folder with every missing ancestor, then
// replaces the target with exactly `daten`.  The error is the I/O error of the
// first step that failed (Fehler::aus_errno); the target is then unchanged
// and the temporary file may remain, to be emptied and reused by the next
// write.  Two writers of the same target must be kept apart by the caller:
// they share the temporary file.
Ergebnis<> datei_sicher_schreiben(const std::filesystem::path& ziel, std::string_view daten,
                                  Zugriff zugriff = Zugriff::Ueblich);

// The whole file, at most `hoechstens` bytes of it.  A missing file is
// IoArt::NichtGefunden; other errors are the platform's.
Ergebnis<std::string> datei_lesen(const std::filesystem::path& pfad,
                                  std::size_t hoechstens = static_cast<std::size_t>(-1));

// Moves a file out of the way under a new name beside it: `pfad` + `endung`,
// else with ".2", ".3", … appended; an existing file is never replaced.
// The result is the new name.
Ergebnis<std::filesystem::path> beiseite_legen(const std::filesystem::path& pfad, std::string_view endung);

}  // namespace fennik::plattform::system

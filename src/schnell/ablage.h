#pragma once
// The files of a quick receive on disk.  Everything happens below the chosen
// folder without following a symbolic link inside it, so no received byte
// lands outside it, and a finished file never replaces one that is there.
//
//  - teil_laenge: the bytes of a partial file, the resume point;
//  - teil_loeschen: removes a partial file, quietly;
//  - datei_ablegen: moves a finished partial file to the first free name
//    beside its target, making the folders on the way.
// All of them block on the file system: run them on the blocking pool.

#include <cstdint>
#include <filesystem>

#include "plattform/fehler/ergebnis.h"

namespace fennik::schnell {

// `teil` and `ziel` are relative to `ordner`.  0 when there is no partial
// file, when it is no plain file, or when it cannot be looked at.
std::uint64_t teil_laenge(const std::filesystem::path& ordner, const std::filesystem::path& teil);

void teil_loeschen(const std::filesystem::path& ordner, const std::filesystem::path& teil);

struct Abgelegt {
  std::filesystem::path pfad;  // where the file is now, below `ordner`
  std::uint64_t groesse = 0;
};

// A link where a folder should be fails with IoArt::KeinZugriff.
Ergebnis<Abgelegt> datei_ablegen(const std::filesystem::path& ordner, const std::filesystem::path& teil,
                                 const std::filesystem::path& ziel);

}  // namespace fennik::schnell

#pragma once
// The flat list of files that a quick send offers, built from the files and
// folders the user chose.
//
// Every chosen item gets a top name unique within the list (case ignored:
// "a.txt", "a (2).txt", …); a chosen folder is walked depth-first and
// contributes its files as "Top/sub/name".  Symbolic links are neither
// offered nor followed, partial files ("….fennik-teil") inside folders are left
// out.  The position in the list is the number a receiver asks for.
//
// `dateiliste_bauen` blocks on the file system: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plattform/fehler/ergebnis.h"

namespace fennik::pfad {

struct Angebotsdatei {
  std::string pfad;               // relative, "/"-separated, valid UTF-8
  std::uint64_t groesse = 0;      // bytes, as seen while listing
  std::filesystem::path quelle;   // where it was listed
  // Where it is served from: `unter` (raw names) beneath `wurzel`, the
  // folder that holds the chosen item, so nothing on the way but that
  // folder is followed when it is served.  A chosen path with no name of
  // its own ("/") is its own `wurzel`.
  std::filesystem::path wurzel;
  std::filesystem::path unter;
  // Device and inode as listed.
  std::uint64_t geraet = 0;
  std::uint64_t inode = 0;

  bool operator==(const Angebotsdatei&) const = default;
};

// Fails with the I/O error when a chosen path cannot be looked at or any folder
// in the walk cannot be listed; never returns part of a list.  An empty list
// is no error.
Ergebnis<std::vector<Angebotsdatei>> dateiliste_bauen(const std::vector<std::filesystem::path>& gewaehlt);

}  // namespace fennik::pfad

#pragma once
// The folder scan: what a shared folder holds on disk, turned into its
// manifest (relative path → entry with size, time, BLAKE3 hash, version
// vector, author).  The only place where local changes become new versions
// and tombstones.
//
//   ordner_scannen         the walk and the update of a manifest (blocking)
//   datei_hash_berechnen   the digest of one file, read in 64 KiB blocks
//   version_erhoehen       one device's counter + 1, saturating
//   zeit_ms                a file time in ms since 1970, truncated toward zero
//
// What the walk does not see completely it does not delete: entries at or
// below a folder whose listing failed or broke off keep their state, and a
// root that cannot be listed, or that is empty while the manifest still knows
// live files (an unmounted drive looks like that), counts as missing.
// Symbolic links, FIFOs, sockets and devices are neither followed nor
// recorded; names that are not valid UTF-8 or not allowed in a manifest are
// skipped.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plattform/blake3/hasher.h"
#include "plattform/fehler/ergebnis.h"
#include "proto/eintrag.h"

namespace fennik::scan {

// Relative path → entry, in ascending byte order of the path.
using Eintraege = std::map<std::string, proto::Eintrag>;

// A file modified less than this before the scan began is left for later.
inline constexpr std::int64_t FRISCH_MS = 2000;

struct ScanErgebnis {
  std::vector<std::string> neu;        // live where there was none or a tombstone
  std::vector<std::string> geaendert;  // live with new content
  std::vector<std::string> geloescht;  // live entries that became tombstones
  std::vector<std::string> gesperrt;   // hashing failed
  std::vector<std::string> zu_frisch;  // modified too recently
  // Names the rules do not allow and symbolic links: not synced.  A folder
  // left out counts once, with what lies below it.
  std::uint64_t ausgelassen = 0;
  std::vector<std::string> ausgelassen_beispiele;  // the first few, U+FFFD for bytes that are no UTF-8
};

inline constexpr std::size_t AUSGELASSEN_BEISPIELE = 5;

// Milliseconds since 1970-01-01 UTC, truncated toward zero.
std::int64_t zeit_ms(const struct timespec& t);
std::int64_t jetzt_ms();

Ergebnis<plattform::blake3::Pruefsumme> datei_hash_berechnen(const std::filesystem::path& pfad);
// The same for a file already open for reading; reads from its position.
Ergebnis<plattform::blake3::Pruefsumme> datei_hash_berechnen(int fd);

// Counter of `geraet` + 1, inserted with 1; stays at the largest value
// instead of wrapping to 0.
void version_erhoehen(proto::Versionsvektor& version, const std::string& geraet);

// True when the relative path `pfad` is `ordner` or lies below it; every
// path lies in "".
bool liegt_in(std::string_view pfad, std::string_view ordner);

// Walks `wurzel` and updates `manifest` in place.  None, and the manifest
// untouched, when the root is missing, no folder, a link, cannot be listed,
// or is empty while the manifest holds live entries.  `ausgenommen`: a
// folder below the root ("/"-joined) that the walk leaves out as if it were
// not there; "" leaves out the whole root (none, as for a missing root).
// The cost grows with the number of entries, not with their depth.
std::optional<ScanErgebnis> ordner_scannen(const std::filesystem::path& wurzel, Eintraege& manifest,
                                           const std::string& eigene_id,
                                           const std::optional<std::string>& ausgenommen = std::nullopt);

}  // namespace fennik::scan

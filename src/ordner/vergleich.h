#pragma once
// The decision per file of a sync session: the partner's manifest against
// the local one, by version vectors.  Both sides run it on the same pair of
// manifests; for a file whose content changed on both sides exactly one of
// them makes the conflict copy.  Pure: no file, no lock, no change.

#include <string>
#include <vector>

#include "proto/eintrag.h"
#include "scan/scan.h"

namespace fennik::ordner {

using scan::Eintraege;

struct Aktion {
  enum class Art : std::uint8_t { Uebernehmen, Holen, Loeschen, Konfliktkopie, Behalten };
  Art art = Art::Uebernehmen;
  proto::Eintrag eintrag;  // the entry to store or fetch (Behalten: the local one)
  std::string autor;       // Konfliktkopie: the author of the local version

  bool operator==(const Aktion&) const = default;
};

// At most one step per partner entry, in ascending byte order of the paths.
std::vector<Aktion> manifeste_vergleichen(const Eintraege& lokal, const Eintraege& partner,
                                          const std::string& eigene_id);

// A partner that has seen a higher counter of this device than the local
// manifest holds knows history that this side lost (a damaged or lost
// manifest file).  Every live local entry whose content differs from the
// partner's then gets its own counter lifted above the partner's, so that an
// edit made here is never taken for an old state and overwritten.  Returns
// the paths whose entries were lifted in `lokal`.
std::vector<std::string> eigene_zaehler_anheben(Eintraege& lokal, const Eintraege& partner,
                                                const std::string& eigene_id);

}  // namespace fennik::ordner

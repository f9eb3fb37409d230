#pragma once
// The files of a quick receive on disk.  Everything happens below the chosen
// folder without following a symbolic link inside it, so no received byte
// lands outside it, and a finished file never replaces one that is there.
//
// Each target has a partial file beside it that collects its bytes.  It is
// ours only when it carries the mark of its target (an extended attribute
// holding the target's name): a file of the partial's name that is not
// marked (a received file called "x.fennik-teil", say) is never written to,
// cut or removed; the target then takes the next partial name.  The mark is
// taken off before the finished file gets its name; a small file's partial
// file, made and placed within one job, is never marked.
//
//  - ziele_waehlen: the target and the partial file of every offered file;
//  - teil_messen: the resume point of one target, anew after a failure;
//  - teil_loeschen: removes a partial file of ours, quietly;
//  - teilpflege: what the body transfer does to mark and place the file.
// All but teilpflege block on the file system: run them on the blocking pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plattform/fehler/ergebnis.h"
#include "proto/nachricht.h"
#include "uebertragung/uebertragung.h"

namespace fennik::schnell {

inline constexpr std::string_view TEILENDUNG = ".fennik-teil";

// The k-th name (k = 1, 2, …) for the partial file of a file named
// `zielname`: "name.fennik-teil", then "name~2.fennik-teil", …  A name that
// would be too long for a folder entry is cut and gets the first 16 hex
// digits of the BLAKE3 digest of the uncut name, so it stays its own.
std::string teilname(std::string_view zielname, unsigned k);

struct Ziel {
  std::filesystem::path ziel;  // relative to the folder
  std::filesystem::path teil;  // the partial file, beside the target
  std::uint64_t ab = 0;        // the bytes of the partial file: the resume point
  bool eigen = false;          // the partial file exists and is ours
  // Set once this receive has opened the partial file for writing (shared
  // with the transfer's file work).
  std::shared_ptr<std::atomic<bool>> angelegt;
};

// The targets of all offered files, relative to `ordner`, chosen before the
// first request: each top-level name of the offer gets one free name,
// everything below it follows; none for a path that is refused, and none
// for one that crosses an earlier path (a file where an earlier path needs
// a folder, or below an earlier file): the first listed wins.  Each
// partial name is neither another target nor another target's partial
// file, and it is free on disk or our own partial file of that target.
std::vector<std::optional<Ziel>> ziele_waehlen(const std::filesystem::path& ordner,
                                               const std::vector<proto::DateiInfo>& dateien);

// The partial file's length when it is ours (or `ziel.eigen` says we made
// it), 0 when there is none.  A foreign file in its place is IoArt::Vorhanden.
Ergebnis<> teil_messen(const std::filesystem::path& ordner, Ziel& ziel);

// Removes the partial file if it is ours.
void teil_loeschen(const std::filesystem::path& ordner, const Ziel& ziel);

// Marks the partial file when it is opened and takes the mark off once it is
// complete; places it beside the target under the first free name.  A
// partial file not known as ours is made exclusively.  An answer announcing
// more than `angeboten` bytes, the size in the offer, is refused: a file
// that grew since, or a sender sending more than it offered, gets no more
// room than the offer named.
uebertragung::Teilpflege teilpflege(const std::filesystem::path& ordner, const Ziel& ziel, std::uint64_t angeboten);

}  // namespace fennik::schnell

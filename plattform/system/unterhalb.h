#pragma once
// Files and folders below a root folder, reached without following any
// symbolic link and without leaving the root.  Every relative path is
// resolved by the kernel in one step (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS), so a link anywhere on the way, also one swapped in
// meanwhile, is refused rather than followed, and ".." can never lead out.
// The root itself is opened as the caller names it: a link there is the
// user's own choice.
//
// Errors: a link on the way, or a path that would leave the root, is
// IoArt::KeinZugriff; an empty or absolute relative path IoArt::Ungueltig;
// everything else the platform's own error (Fehler::aus_errno), so a missing
// entry stays IoArt::NichtGefunden and a taken name IoArt::Vorhanden.
// Every call blocks on the file system.

#include <sys/types.h>

#include <filesystem>
#include <utility>

#include "plattform/fehler/ergebnis.h"
#include "plattform/system/deskriptor.h"

namespace fennik::plattform::system {

// The root folder, following a link at `ordner` itself; with `anlegen` made
// first with every missing folder above it.  An empty path is ".".
Ergebnis<Deskriptor> wurzel_oeffnen(const std::filesystem::path& ordner, bool anlegen = false);

// open(2) of `rel` below `wurzel` with `flags` (O_CLOEXEC is added; with
// O_CREAT the file is made with `rechte` less the umask).  A link as the last
// component is refused like one on the way.
Ergebnis<Deskriptor> unterhalb_oeffnen(int wurzel, const std::filesystem::path& rel, int flags,
                                       mode_t rechte = 0666);

// The folder `rel` below `wurzel` (empty: the root itself), opened for *at
// calls.  With `anlegen` every missing folder on the way is made.
Ergebnis<Deskriptor> ordner_unterhalb(int wurzel, const std::filesystem::path& rel, bool anlegen);

// Renames `alt` to `neu`, both below `wurzel`.  Without `ersetzen` an entry
// at `neu` is never replaced (IoArt::Vorhanden), also on a file system that
// cannot rename without replacing.  A link as the last component of `alt` is
// renamed itself, never followed.
Ergebnis<> unterhalb_umbenennen(int wurzel, const std::filesystem::path& alt, const std::filesystem::path& neu,
                                bool ersetzen);

// Removes the file (or the link itself, never its target) at `rel`.
Ergebnis<> unterhalb_loeschen(int wurzel, const std::filesystem::path& rel);

}  // namespace fennik::plattform::system

#pragma once
// Where the program keeps its own state, and creating that folder.
//
//  - ANWENDUNGSKENNUNG: the program's reverse-domain application identifier;
//  - datenordner_ermitteln: the data folder's path from the environment;
//  - datenordner_anlegen: the data folder (owner only) and its subfolder
//    "ordner";
//  - datenordner_unter: where the data folder lies inside a shared folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plattform/fehler/ergebnis.h"

namespace fennik::dienst {

inline constexpr std::string_view ANWENDUNGSKENNUNG = "de.qel.fennik";

// The first that applies: $LOCALAPPDATA/<ANWENDUNGSKENNUNG>,
// $XDG_DATA_HOME/fennik, $HOME/.local/share/fennik; a variable that is empty
// or not an absolute path counts as unset.  None when no variable applies.
// Only computes the path; nothing is created or checked.
std::optional<std::filesystem::path> datenordner_aus_umgebung();
// That folder, else ./fennik.
std::filesystem::path datenordner_ermitteln();

// Creates the data folder's subfolder "ordner" with every missing parent.  A
// data folder that does not exist yet is made readable by its owner only,
// since it holds the secret key; an existing one keeps its rights.  The error
// is the I/O error of the step that failed.
Ergebnis<> datenordner_anlegen(const std::filesystem::path& datenordner);

// The data folder holds the secret key and the state files: it never enters a
// sync.  Relative to a shared folder's root `wurzel` (both compared in their
// canonical form), its path with "/" between the components when it lies
// below the root; "" when the root is the data folder or lies inside it (the
// whole folder is then out of bounds); none when the two do not meet.
std::optional<std::string> datenordner_unter(const std::filesystem::path& datenordner,
                                             const std::filesystem::path& wurzel);

}  // namespace fennik::dienst

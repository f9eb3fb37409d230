#pragma once
// Start at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/de.qel.fennik.desktop (else ~/.config/…),
// which starts the program file with "--hidden".

#include <filesystem>
#include <optional>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::schale {

// None when neither XDG_CONFIG_HOME nor HOME is an absolute path.
std::optional<std::filesystem::path> autostart_eintrag();

// The path of the running program file.
std::optional<std::filesystem::path> programmdatei();

// Writes the entry anew for `programm`.
Ergebnis<> autostart_einschalten(const std::filesystem::path& programm);
// Removes the entry; a missing one is success.
Ergebnis<> autostart_ausschalten();
// The entry is there.
bool autostart_an();

}  // namespace fennik::plattform::schale

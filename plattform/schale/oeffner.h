#pragma once
// Opening a folder in the file manager and revealing a file there, without
// a shell and without ever running what a path names.

#include <filesystem>

namespace fennik::plattform::schale {

// Only an existing folder (links followed) is opened, with the desktop's
// handler for folders; anything else fails.
bool ordner_oeffnen_system(const std::filesystem::path& ordner);

// The file manager's org.freedesktop.FileManager1.ShowItems; without one,
// the parent folder is opened instead.
bool datei_zeigen_system(const std::filesystem::path& datei);

}  // namespace fennik::plattform::schale

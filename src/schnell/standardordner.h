#pragma once
// The folder received files go to when the user chose none: the user's
// download folder as the XDG user dirs name it, else the home folder, else
// the working folder ".".

#include <filesystem>
#include <optional>
#include <string_view>

namespace fennik::schnell {

std::filesystem::path standardordner_ermitteln();

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with a
// leading $HOME replaced by `home`; none when the file does not set it.
std::optional<std::filesystem::path> downloadordner_lesen(std::string_view text, const std::filesystem::path& home);

}  // namespace fennik::schnell

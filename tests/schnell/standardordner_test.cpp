/*
 * Checks how the default download folder is found, first as pure parsing of a user-dirs text, then
 * against a real temporary home. The second test builds that home up step by step, so each check
 * depends on the folders made before it. It changes the process environment meanwhile.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "schnell/standardordner.h"

namespace fennik::schnell {
namespace {

namespace fs = std::filesystem;

TEST(Standardordner, UserDirsLesen) {
  const fs::path home = "/home/anna";
  // nullopt stands for no usable entry: relative, unquoted, differently named or absent.
  struct Fall {
    const char* text;
    std::optional<fs::path> erwartet;
  };
  const Fall faelle[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"# Kommentar\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"$HOME/Herunterladen\"\r\n",
       home / "Herunterladen"},
      {"XDG_DOWNLOAD_DIR=\"/daten/dl\"", fs::path("/daten/dl")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", home / "b"},
      {"XDG_DOWNLOAD_DIR=\"relativ\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/ohne", std::nullopt},
      {"XDG_DOWNLOAD_DIRX=\"$HOME/x\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& fall : faelle) EXPECT_EQ(downloadordner_lesen(fall.text, home), fall.erwartet) << fall.text;
}

TEST(Standardordner, DownloadsSonstHomeSonstPunkt) {
  std::string v = (fs::temp_directory_path() / "fennik-home-XXXXXX").string();
  // mkdtemp replaces the X characters inside v and returns a pointer into it.
  const fs::path home = mkdtemp(v.data());
  const char* alt_home = getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string alt = alt_home ? alt_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(standardordner_ermitteln(), home);
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  EXPECT_EQ(standardordner_ermitteln(), home) << "Downloads fehlt noch";
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(standardordner_ermitteln(), home / "Downloads");
  ::setenv("HOME", (home / "weg").c_str(), 1);
  // HOME now names a folder that does not exist, which leaves the current directory.
  EXPECT_EQ(standardordner_ermitteln(), fs::path("."));

  if (alt_home) ::setenv("HOME", alt.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace fennik::schnell

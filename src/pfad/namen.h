#pragma once
// Names for files that arrive: a free name that overwrites nothing, the name
// of a conflict copy, and the cleaning of names that other devices send.
//
//  - name_zerlegen: stem and extension of a file name;
//  - VergebenePfade / freien_pfad_finden: a free place in a folder, numbered
//    "Name (2).ext", "Name (3).ext", … when the name is taken;
//  - konfliktname_bilden: "Fotos/Urlaub (Konflikt – Laptop, 2024-05-01).jpg";
//  - name_bereinigen: a device name or other peer-sent name made safe to show.
//
// None of them fails.  The name cleanings count characters (code points);
// bytes that are not valid UTF-8 are dropped there and count for nothing, so a
// cleaned name is always valid UTF-8.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fennik::pfad {

// Two pieces of the same text.  The extension starts at the last "." and keeps
// it; a name whose only "." is its first character, or that has none, is all
// stem.
struct NamenTeile {
  std::string_view stamm;
  std::string_view endung;
};
NamenTeile name_zerlegen(std::string_view name);

// The paths handed out during one batch (one receive, say) that may not exist
// on disk yet.  The caller owns it, starts it empty and adds every path that
// freien_pfad_finden gives it; one task uses it at a time.  Paths are the same
// member when their components ("/" and "\" both separate) are equal one by
// one, letter for letter: names that differ only in case are different.
class VergebenePfade {
 public:
  void hinzufuegen(const std::filesystem::path& pfad);

  // Free when nothing is on disk at `pfad` (a symbolic link counts, even a
  // broken one) and it is no member.  A query that fails for any reason
  // counts as nothing there: the caller's own create then reports the cause.
  bool frei_pruefen(const std::filesystem::path& pfad) const;

 private:
  using Schluessel = std::vector<std::string>;
  static Schluessel schluessel(const std::filesystem::path& pfad);

  std::set<Schluessel> pfade_;
};

// `ordner` joined with `name` when that is free, else with "stem (n)ext" for
// the first free n = 2, 3, …; the numbering always starts on the name given
// ("a (2).txt" taken gives "a (2) (2).txt").  The name is appended to the
// folder, never put in its place, even when it starts with a separator.
// A numbered name that would pass NAME_MAX_BYTES is made to fit by cutting
// the stem (the extension too, when it alone is too long), never inside a
// UTF-8 character: a long name still finds a place.
//
// This only proposes a name: it is free at the moment of the query.  Callers
// create the file exclusively (O_EXCL, no replacing rename) and, when the name
// was taken in between, add it to `vergeben` and ask again for the next one.
// The longest name of a folder entry, in bytes.
inline constexpr std::size_t NAME_MAX_BYTES = 255;

// The longest start of `text` of at most `hoechstens` bytes that does not end
// inside a UTF-8 character.
std::string_view utf8_kuerzen(std::string_view text, std::size_t hoechstens);

std::filesystem::path freien_pfad_finden(const std::filesystem::path& ordner, std::string_view name,
                                         const VergebenePfade& vergeben);

// The relative path of the copy that keeps `geraet`'s version of `pfad`
// ("/"-separated; "\" is an ordinary character here) from `datum`.  The device
// name is cleaned for use in a file name (controls and the nine characters
// Windows refuses dropped, at most 40 characters, White_Space trimmed) and may
// end up empty.  A name that would pass NAME_MAX_BYTES is cut as a numbered
// one is, so the same inputs always give the same copy.
std::string konfliktname_bilden(std::string_view pfad, std::string_view geraet, std::string_view datum);

// At most 40 characters of `name` with the control characters dropped and
// White_Space trimmed from both ends; "?" when nothing is left.
std::string name_bereinigen(std::string_view name);

}  // namespace fennik::pfad

namespace fennik::pfad {

// True when the whole text is well-formed UTF-8.
bool utf8_gueltig(std::string_view text);

// The text without Unicode White_Space at either end.  Bytes that are not
// valid UTF-8 count as non-space.
std::string_view leerraum_abschneiden(std::string_view text);

}  // namespace fennik::pfad

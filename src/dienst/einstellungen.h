#pragma once
// The settings file "einstellungen.json": its exact text, its strict reader,
// the read at the service start and the ordered save.
//
//  - speicher_schreiben: the indented text of a `Speicher`, byte for byte;
//  - speicher_lesen: the strict reader (objects or array forms, defaults for
//    missing optional keys, anything else refused);
//  - einstellungen_laden: the start's read; never fails, gives the defaults,
//    and first moves an unreadable file aside so the first save loses nothing;
//  - EinstellungenSchreiber: saves that never put an older text over a newer,
//    written by one saver on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dienst/schreibfolge.h"
#include "dienst/speicher.h"
#include "plattform/fehler/ergebnis.h"

namespace fennik::dienst {

inline constexpr std::string_view EINSTELLUNGSDATEI = "einstellungen.json";
// An unreadable settings file is renamed to this, or with ".2", ".3", …
// appended when that name is taken.
inline constexpr std::string_view BEISEITE_ENDUNG = ".defekt";

// The text of the file: two-space indentation, every key in declaration
// order, no final line feed.  Fails, without any text, when a text or path
// of the record is not valid UTF-8, since it could not be read back.
Ergebnis<std::string> speicher_schreiben(const Speicher& speicher);

// Reads the whole text of a settings file.  Any breach of the rules is an
// error naming the record ("struct Partner"); nothing of a partly read text
// is kept.
Ergebnis<Speicher> speicher_lesen(std::string_view text);

// The start's read of <datenordner>/einstellungen.json.  A missing file gives
// the defaults.  A file that exists but cannot be read or breaks the rules
// also gives the defaults, after it has been renamed to
// "einstellungen.json.defekt" (or ".defekt.2", …) beside it, so that the
// start's first save does not replace it.
Speicher einstellungen_laden(const std::filesystem::path& datenordner);

// Writes a settings text to <datenordner>/einstellungen.json through
// einstellungen.neu and a rename.
Ergebnis<> einstellungen_schreiben(const std::filesystem::path& datenordner, std::string_view text);

// The ordered save of the settings file (schreibfolge.h), each text made
// from a `Speicher` while the caller holds the settings lock.
class EinstellungenSchreiber : public Schreibfolge {
 public:
  explicit EinstellungenSchreiber(std::filesystem::path datenordner);

  // Call with the settings lock held, so that numbers follow the changes.
  Entwurf entwurf_machen(const Speicher& speicher);
};

}  // namespace fennik::dienst

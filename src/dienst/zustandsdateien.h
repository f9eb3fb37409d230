#pragma once
// A shared folder's two state files in <datenordner>/ordner, as the worker
// writes them (compact JSON) and reads them back at its start:
//
//   <id>.json      the manifest: {"eintraege":{<pfad>:<Eintrag>,...}}
//   <id>.log.json  the activity log: [{"zeit","wer","art","pfad"},...], newest first
//
// The readers are strict: any defect (not JSON, bad UTF-8, a missing or
// repeated key, a wrong type, a number out of range) refuses the whole file,
// and the worker then starts with that part empty.  Every record may also be
// given as an array of its values in field order; keys of other names are
// skipped.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "plattform/fehler/ergebnis.h"
#include "proto/eintrag.h"
#include "proto/json.h"

namespace fennik::dienst {

// The manifest of a folder: relative path → entry, in ascending byte order.
using Eintraege = std::map<std::string, proto::Eintrag>;

// Blockiert: a step of a sync that cannot be done until someone acts.
// ZuTief, ZuVieleGeraete: a partner's entry refused for what it holds.
enum class AktivitaetArt : std::uint8_t { Neu, Geaendert, Geloescht, Konflikt, Blockiert, ZuTief, ZuVieleGeraete };

// One change that a sync session made to the local folder.
struct Aktivitaet {
  std::int64_t zeit = 0;  // ms since 1970-01-01 UTC
  std::string wer;        // the partner of the session
  AktivitaetArt art = AktivitaetArt::Neu;
  std::string pfad;  // relative, "/" separated

  bool operator==(const Aktivitaet&) const = default;
};

// "neu", "geaendert", "geloescht", "konflikt".
std::string_view art_text(AktivitaetArt art);
Ergebnis<AktivitaetArt> art_lesen(std::string_view text);
// The value of an "art" key: a string naming one of the four.
Ergebnis<AktivitaetArt> art_feld_lesen(const proto::json::Wert& wert);

// The whole text of a manifest file, and of an activity log file.
std::string manifest_text(const Eintraege& eintraege);
std::string verlauf_text(const std::deque<Aktivitaet>& verlauf);

// The value of "eintraege": an object from path to entry.  A path given twice
// keeps the later entry; an entry's own "pfad" is kept as read.
Ergebnis<Eintraege> eintraege_lesen(proto::json::Wert&& wert);

// The whole text of a manifest file, and of an activity log file.
Ergebnis<Eintraege> manifest_lesen(std::string_view text);
Ergebnis<std::deque<Aktivitaet>> verlauf_lesen(std::string_view text);

// <datenordner>/ordner/<id>.json, and the log beside a manifest file.
std::filesystem::path manifestdatei_fuer(const std::filesystem::path& datenordner, std::string_view ordner_id);
std::filesystem::path verlaufdatei_fuer(const std::filesystem::path& manifestdatei);

// The files as the worker start reads them: missing, unreadable or defective
// gives an empty manifest or log, and the file is left as it is.
Eintraege manifestdatei_laden(const std::filesystem::path& pfad);
std::deque<Aktivitaet> verlaufdatei_laden(const std::filesystem::path& pfad);

}  // namespace fennik::dienst

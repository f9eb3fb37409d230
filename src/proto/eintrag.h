#pragma once
// One file of a shared folder as the folder sync knows it (`Eintrag`), the
// folder's collection of them (`Manifest`), and their JSON form, used both
// inside the wire message "manifest" and in each folder's manifest file.
//
//   eintrag_kodieren            appends the exact compact JSON object
//   eintrag_dekodieren          reads the array of a "manifest" message
//   eintrag_objekt_dekodieren   reads one entry object (manifest files)
//   eintrag_feld_erkennen       maps a JSON key to the field it names
//
// Reading judges the JSON form only: keys in any order, unknown keys skipped,
// a key twice or a required key missing refused, "hash" may be absent or
// null; paths, digests and device ids are not examined here.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plattform/fehler/ergebnis.h"
#include "proto/json.h"

namespace fennik::proto {

// Device id → number of changes it made; std::string's order is ascending
// byte order, which is the order the vector is written in.
using Versionsvektor = std::map<std::string, std::uint64_t>;

struct Eintrag {
  std::string pfad;                 // relative to the folder's root, "/" separated
  std::uint64_t groesse = 0;        // bytes
  std::int64_t geaendert = 0;       // ms since 1970-01-01 UTC
  std::optional<std::string> hash;  // BLAKE3 hex; none for a deleted file
  Versionsvektor version;
  std::string autor;  // device id of the change that made this state

  bool operator==(const Eintrag&) const = default;
};

struct Manifest {
  std::vector<Eintrag> eintraege;

  bool operator==(const Manifest&) const = default;
};

enum class EintragFeld : std::uint8_t { Pfad, Groesse, Geaendert, Hash, Version, Autor };

// Appends the entry's JSON object, e.g.
// {"pfad":"a","groesse":0,"geaendert":5,"hash":null,"version":{"00aa11bb22cc33dd":2},"autor":"00aa11bb22cc33dd"}
void eintrag_kodieren(const Eintrag& eintrag, std::string& aus);
// The same as the next value of `schreiber`.
void eintrag_kodieren(const Eintrag& eintrag, json::Schreiber& schreiber);

// Exact, case-sensitive; any other key names no field.
std::optional<EintragFeld> eintrag_feld_erkennen(std::string_view schluessel);
std::optional<EintragFeld> eintrag_feld_erkennen(std::span<const std::uint8_t> schluessel);

// The value of a manifest message's "eintraege": an array of entry objects,
// read in order.  One refused element refuses the whole list.  Strings are
// moved out of `eintraege`.
Ergebnis<std::vector<Eintrag>> eintrag_dekodieren(json::Wert&& eintraege);

// One entry object on its own (the folder's manifest file keeps entries as
// the values of an object keyed by path).
Ergebnis<Eintrag> eintrag_objekt_dekodieren(json::Wert&& objekt);

}  // namespace fennik::proto

#pragma once
// The settings record `Speicher` and its nested records, as kept in memory
// and stored in "einstellungen.json" (einstellungen.h reads and writes it).
//
// Plain values: they own their texts and lists and are copied whole.  The
// field order is the key order of the file and the value order of its array
// form.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fennik::dienst {

// A paired computer.
struct Partner {
  std::string id;                      // endpoint public key, 64 lower-case hex characters
  std::string name;                    // device name as last learned, cleaned
  std::optional<std::int64_t> zuletzt;  // last exchange, ms since 1970 UTC; none when never

  bool operator==(const Partner&) const = default;
};

// A folder shared by this computer with some partners.
struct OrdnerEinst {
  std::string id;                    // 24 lower-case hex characters, the same on every member
  std::string name;                  // display name
  std::filesystem::path pfad;        // the local root
  std::vector<std::string> partner;  // ids of the members
  bool pausiert = false;
  std::vector<std::string> einladen;  // members not yet told of the folder

  bool operator==(const OrdnerEinst&) const = default;
};

// An invitation to a partner's folder, neither accepted nor refused yet.
struct Einladung {
  std::string ordner;  // the partner's folder id
  std::string name;    // the folder's name as sent, cleaned
  std::string von;     // the inviting partner's id

  bool operator==(const Einladung&) const = default;
};

struct Speicher {
  std::string name;  // own device name; empty until the start decides it
  std::vector<Partner> partner;
  std::vector<OrdnerEinst> ordner;
  std::vector<Einladung> einladungen;
  bool alle_pausiert = false;
  bool autostart = false;
  bool tray_erklaert = false;
  std::optional<std::string> sprache;  // "de" or "en" as the page sent it; none until chosen

  bool operator==(const Speicher&) const = default;
};

}  // namespace fennik::dienst

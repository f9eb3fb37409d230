#pragma once
// The running state of one shared folder (`OrdnerArbeiter`), its status
// (`OrdnerStand`), and how a folder is started and stopped.
//
//   ordner_starten      builds the worker from the folder's settings and state
//                       files, starts its watcher, registers it (stopping a
//                       worker it replaces)
//   ordner_anhalten     cancels a worker's task and drops its watcher
//   aenderung_bemerken  the watcher's handler: wakes the folder's task unless
//                       every changed path lies at or below an ignored name
//   ordner_zaehlen      files, bytes and conflict copies from the manifest
//   manifest_eintragen  one entry into the manifest and its hash index
//   manifest_ersetzen   the whole manifest, the index built anew
//   anderswo_mit_hash   a live entry with the content under another path
//   zustand_speichern   hands both state files to their savers on the pool
//   zustand_abwarten    returns once the saves asked for are on the disk
//
// Locks of a worker: `manifest_sperre` before `stand_sperre` where both are
// held (only in ordner_zaehlen); `beobachter_sperre` alone, or inside the
// service's `arbeiter_sperre`.  None is held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dienst/dienst.h"
#include "dienst/schreibfolge.h"
#include "dienst/speicher.h"
#include "dienst/zustandsdateien.h"
#include "plattform/laufzeit/abbruch.h"
#include "plattform/laufzeit/sperre.h"
#include "plattform/laufzeit/wecker.h"
#include "plattform/system/beobachter.h"
#include "plattform/system/datendateien.h"
#include "proto/nachricht.h"

namespace fennik::dienst {

// The sync session running now.
struct AbgleichStand {
  std::string partner;        // the partner's name
  std::uint32_t dateien = 0;  // files still to fetch
  std::uint64_t bytes = 0;    // total bytes to fetch
  std::uint64_t fertig = 0;   // bytes fetched so far

  bool operator==(const AbgleichStand&) const = default;
};

// Per member partner of a folder.
struct PartnerAbgleich {
  std::optional<std::int64_t> letzter_abgleich;  // the last clean sync, ms since 1970
  std::optional<proto::Grund> problem;           // the refusal of the last attempt
  bool ausstehend = false;                       // local changes not yet synced with it

  bool operator==(const PartnerAbgleich&) const = default;
};

// A step of a sync with `partner` (its id) that cannot be done until someone
// acts: "ordner_statt_datei" (a folder here where the partner has a file),
// "weg_versperrt" (a link or a file that could not be moved aside stands on
// the way), "name_nicht_speicherbar" (the file system here refuses the
// partner's name).
struct Blockiert {
  std::string pfad;
  std::string grund;
  std::string partner;

  bool operator==(const Blockiert&) const = default;
};

struct OrdnerStand {
  std::vector<std::string> gesperrt;  // files whose hashing or replacing failed
  std::vector<Blockiert> blockiert;
  std::uint64_t ausgelassen = 0;                   // names the last rescan did not sync
  std::vector<std::string> ausgelassen_beispiele;  // a few of them
  std::deque<Aktivitaet> verlauf;     // newest first
  std::vector<std::string> konflikte;  // conflict copies in the manifest
  std::optional<AbgleichStand> laeuft;
  std::unordered_map<std::string, PartnerAbgleich> partner;
  std::uint64_t dateien = 0;  // live manifest entries
  std::uint64_t groesse = 0;  // their bytes
  bool fehlt = false;         // the last rescan found the root missing
};

struct OrdnerArbeiter {
  std::string id;
  std::string name;
  std::filesystem::path pfad;
  std::string eigene_id;
  std::filesystem::path manifestdatei;
  // The data folder below the root ("/"-joined; "" for the whole root), when
  // it lies inside: the scan leaves it out, a partner's entry there is
  // refused and nothing there is served.
  std::optional<std::string> datenordner;
  // The inactivity limit of the folder's sync sessions (Abgleichhaken::stille).
  std::chrono::steady_clock::duration stille = std::chrono::seconds(60);

  // Wakes the folder's task; the watcher's handler holds a copy.
  plattform::laufzeit::Wecker wecker;
  // The folder's own token, not derived from the service's.
  plattform::laufzeit::Abbruch abschaltung;

  std::mutex manifest_sperre;
  Eintraege manifest;
  // Hash → paths of the live entries that have it; changes only with the
  // manifest, through the two functions below.
  std::unordered_map<std::string, std::set<std::string>> nach_hash;

  // One sync session or rescan of the folder at a time.
  plattform::laufzeit::Sperre sitzungssperre;

  std::mutex stand_sperre;
  OrdnerStand stand;

  std::mutex beobachter_sperre;
  std::optional<plattform::system::Beobachter> beobachter;

  // Another round with the partners is due.
  std::atomic<bool> geaendert{false};

  // The session this side answers now: who called, on which connection. A
  // partner runs one session of a folder at a time, so when it calls again,
  // the old one is dead on its side and gives way (gruss.cpp).
  struct Beantwortet {
    std::string partner;
    netz::Verbindung verbindung;
  };
  std::mutex beantwortet_sperre;
  std::optional<Beantwortet> beantwortet;

  // Set once the folder was removed: the permit of `sitzungssperre`, kept so
  // that no session or rescan of a removed folder starts again.
  std::optional<plattform::laufzeit::Sperre::Erlaubnis> stillgelegt;

  // The state files are written on the blocking pool of this executor's
  // io_context; a worker without one writes them at once.
  asio::any_io_executor ausfuehrer;
  // Last, so that their end, which writes what still waits, comes first.
  Schreibfolge manifest_folge{[this](std::string_view text) {
    return plattform::system::datei_sicher_schreiben(manifestdatei, text);
  }};
  Schreibfolge verlauf_folge{[this](std::string_view text) {
    return plattform::system::datei_sicher_schreiben(verlaufdatei_fuer(manifestdatei), text);
  }};
};

// Builds and registers the folder's worker; nothing that fails inside reaches
// the caller.  A folder id that is not 24 lower-case hex characters starts
// nothing (the view tells why).  A worker already registered under the id is replaced and stopped.
void ordner_starten(const std::shared_ptr<Dienst>& dienst, const OrdnerEinst& einst);

// Cancels the worker's token (its task and a running session end) and takes
// its watcher out and drops it (no further wake-ups from the disk).
void ordner_anhalten(OrdnerArbeiter& arbeiter);

// The watcher's handler, bound to a copy of the worker's `wecker`.
void aenderung_bemerken(plattform::laufzeit::Wecker& wecker, const Ergebnis<plattform::system::Aenderung>& ergebnis);

// Sets `dateien`, `groesse` and `konflikte` of the status from the manifest.
void ordner_zaehlen(OrdnerArbeiter& arbeiter);

// The caller holds `manifest_sperre` (or has the worker to itself).
void manifest_eintragen(OrdnerArbeiter& arbeiter, proto::Eintrag eintrag);
void manifest_ersetzen(OrdnerArbeiter& arbeiter, Eintraege manifest);
std::optional<proto::Eintrag> anderswo_mit_hash(const OrdnerArbeiter& arbeiter, const std::string& hash,
                                                std::string_view pfad);

// Writes the manifest file, then the log, by their savers on the blocking
// pool: returns at once, takes the locks itself.  A failed write is not
// reported: memory stays authoritative and the next save writes again.
void zustand_speichern(OrdnerArbeiter& arbeiter);
// Returns once every save asked for so far is on the disk (or failed).
void zustand_abwarten(OrdnerArbeiter& arbeiter);

}  // namespace fennik::dienst

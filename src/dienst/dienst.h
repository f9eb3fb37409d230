#pragma once
// The service state `Dienst` and its start.
//
// One `Dienst` per process, built by `dienst_starten`.  The shell keeps the
// only lasting strong reference; the accept loop, the partner loop and the
// folder tasks hold it weakly, a task serving one connection strongly.
//
// Lock rules: `speicher`, `arbeiter` and `kontakte` are each held only for
// short in-memory work, never across a wait, a save or a report.  The only
// nesting is `arbeiter` held while `speicher` is taken.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "dienst/einstellungen.h"
#include "dienst/melder.h"
#include "dienst/speicher.h"
#include "netz/endpunktbindung.h"
#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/abbruch.h"
#include "plattform/laufzeit/sperre.h"
#include "plattform/laufzeit/wecker.h"
#include "plattform/quic/strom.h"
#include "plattform/system/dateisperre.h"

namespace fennik::dienst {

// The running state of one shared folder (arbeiter.h).
struct OrdnerArbeiter;

// Milliseconds since 1970-01-01 UTC.
using Uhr = std::function<std::int64_t()>;
std::int64_t jetzt_ms();

// The lock file in the data folder: one service per data folder.
inline constexpr std::string_view SPERRDATEI = "sperre";

struct Dienst;

// What the folder sync adds to the service.  The sync lives in a module above
// the service, so whoever starts the service hands these in; left empty, a
// folder only has its watcher and a sync greeting is refused as paused.
struct Abgleichhaken {
  // The task of one shared folder; it ends with the worker's or the
  // service's cancellation.
  std::function<asio::awaitable<void>(std::weak_ptr<Dienst>, std::shared_ptr<OrdnerArbeiter>)> betreuen;
  // The answering side's session on a sync greeting's stream, after the
  // welcome; the folder's session permit is held throughout.
  std::function<asio::awaitable<void>(std::shared_ptr<Dienst>, std::shared_ptr<OrdnerArbeiter>, netz::Verbindung,
                                      plattform::quic::Strom&, std::string partner_id)>
      beantworten;
  // A sync session in which the partner sends no byte for this long, while
  // this side waits for one, ends as if the connection were lost.
  std::chrono::steady_clock::duration stille = std::chrono::seconds(60);
};

struct Dienst {
  Dienst(std::filesystem::path datenordner, std::string eigene_id, netz::Endpunkt endpunkt,
         std::shared_ptr<Melder> melder, Speicher speicher, asio::any_io_executor ausfuehrer,
         Uhr uhr);
  // Waits for the folders' saves: the data folder's lock goes after them.
  ~Dienst();
  Dienst(const Dienst&) = delete;
  Dienst& operator=(const Dienst&) = delete;

  // The lock on SPERRDATEI, taken first at the start and let go last, after
  // the last save.
  std::optional<plattform::system::Dateisperre> datensperre;

  const std::filesystem::path datenordner;
  const std::string eigene_id;
  netz::Endpunkt endpunkt;
  const std::shared_ptr<Melder> melder;
  plattform::laufzeit::Abbruch abschaltung;

  std::mutex speicher_sperre;
  Speicher speicher;

  std::mutex arbeiter_sperre;
  std::map<std::string, std::shared_ptr<OrdnerArbeiter>> arbeiter;

  std::mutex kontakte_sperre;
  std::unordered_map<std::string, std::int64_t> kontakte;
  // Partners whose last attempt at contact failed (no exchange since), with
  // its time; under kontakte_sperre.
  std::unordered_map<std::string, std::int64_t> fehlkontakte;

  plattform::laufzeit::Wecker wecker;

  // Set at the start, before any folder worker runs.
  Abgleichhaken abgleich;

  // Runs every task of the service.
  const asio::any_io_executor ausfuehrer;
  const Uhr uhr;
  // Keeps saves in order: a newer text is never overwritten by an older one.
  EinstellungenSchreiber schreiber;
};

struct StartOptionen {
  // Tests pass their own clock; the program the system clock.
  Uhr uhr;
  Abgleichhaken abgleich;
  // The service endpoint's binding (the program's defaults when left alone).
  plattform::quic::Bindeoptionen bindung = {};
};

// Prepares the data folder, locks it (a second service on the same folder,
// in this process or another, fails here), reads the settings, settles the device name,
// loads or makes the identity key, binds the service endpoint, saves the
// settings, starts the folder workers, the accept loop and the partner loop.
// Every failure comes before anything is started.
asio::awaitable<Ergebnis<std::shared_ptr<Dienst>>> dienst_starten(std::filesystem::path datenordner,
                                                                  std::shared_ptr<Melder> melder,
                                                                  StartOptionen optionen = {});

// The device name when the stored one is blank: COMPUTERNAME, HOSTNAME, the
// system's host name (each cleaned), else "PC".
std::string geraetename_ermitteln();

// The identity key from <datenordner>/schluessel, made and stored when
// missing or of the wrong form (the old file kept aside as "schluessel.alt").
// A file of 64 characters that are not all hex digits, or one that cannot be
// read, is an error.
Ergebnis<netz::Geheimschluessel> schluessel_laden(const std::filesystem::path& datenordner);

}  // namespace fennik::dienst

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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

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

// Keeps saves from different threads in order.  Each save takes its text,
// with a number, while the caller holds the settings lock, and writes it after
// the lock is released; a text older than the one last written is dropped, and
// one write runs at a time.
//
//   EinstellungenSchreiber::Entwurf e = [&] { std::lock_guard l(sperre); return schreiber.entwurf_machen(s); }();
//   schreiber.abgeben(std::move(e), ausfuehrer);
//
// `abgeben` hands the text to the one saver on the blocking pool and returns
// at once, so no I/O thread waits for the disk.  What arrives while the saver
// writes is merged: only the newest text waiting is written next.
class EinstellungenSchreiber {
 public:
  struct Entwurf {
    std::uint64_t nummer;
    Ergebnis<std::string> text;
  };

  explicit EinstellungenSchreiber(std::filesystem::path datenordner);
  // Writes what still waits, so that the end of the service loses no change.
  ~EinstellungenSchreiber();
  EinstellungenSchreiber(const EinstellungenSchreiber&) = delete;
  EinstellungenSchreiber& operator=(const EinstellungenSchreiber&) = delete;

  // Call with the settings lock held, so that numbers follow the changes.
  Entwurf entwurf_machen(const Speicher& speicher);
  // Call without the settings lock; writes here and now.  Success also when
  // a newer text was written already; the error of a text that could not be
  // made or written.
  Ergebnis<> entwurf_schreiben(Entwurf entwurf);
  // Call without the settings lock.  The saver runs on the blocking pool of
  // `ausfuehrer`'s io_context; a failed write is not reported.
  void abgeben(Entwurf entwurf, const asio::any_io_executor& ausfuehrer);
  // Returns once every text handed over so far is written or dropped; writes
  // a waiting one itself rather than wait for the pool.
  void abwarten();

 private:
  struct Lage {
    explicit Lage(std::filesystem::path ordner) : datenordner(std::move(ordner)) {}
    Ergebnis<> schreiben(Entwurf entwurf);
    // The saver's job: writes what waits until nothing does.
    void abarbeiten();
    void abwarten();

    const std::filesystem::path datenordner;
    std::atomic<std::uint64_t> letzte_nummer{0};
    std::mutex schreiben_sperre;
    std::uint64_t geschrieben = 0;  // under schreiben_sperre

    std::mutex warte_sperre;
    std::condition_variable bereit;
    std::optional<Entwurf> wartend;  // the newest text not yet taken; under warte_sperre
    bool geplant = false;            // the saver's job is queued or running
    int schreibend = 0;              // writes of handed-over texts now running
  };
  // Shared with the saver's job, which may outlive this object.
  std::shared_ptr<Lage> lage_;
};

}  // namespace fennik::dienst

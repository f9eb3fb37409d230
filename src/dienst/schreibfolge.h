#pragma once
// Saves of one file that never put an older text over a newer one, written
// by one saver on the blocking pool.
//
// Each save takes its text, with a number, while the caller holds the lock
// of what the text shows, and is written after the lock is released; a text
// older than the one last written is dropped, and one write runs at a time.
//
//   Schreibfolge::Entwurf e = [&] { std::lock_guard l(sperre); return folge.entwurf_machen(text_von(s)); }();
//   folge.abgeben(std::move(e), ausfuehrer);
//
// `abgeben` hands the text to the saver and returns at once, so no I/O
// thread waits for the disk.  What arrives while the saver writes is merged:
// only the newest text waiting is written next.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "plattform/fehler/ergebnis.h"

namespace fennik::dienst {

class Schreibfolge {
 public:
  struct Entwurf {
    std::uint64_t nummer;
    Ergebnis<std::string> text;
  };
  // Writes one text to the file; called by one thread at a time.
  using Schreiben = std::function<Ergebnis<>(std::string_view text)>;

  explicit Schreibfolge(Schreiben schreiben);
  // Writes what still waits, so that the end of the owner loses no change.
  ~Schreibfolge();
  Schreibfolge(const Schreibfolge&) = delete;
  Schreibfolge& operator=(const Schreibfolge&) = delete;

  // Call with the lock held, so that numbers follow the changes.
  Entwurf entwurf_machen(Ergebnis<std::string> text);
  // Call without the lock; writes here and now.  Success also when a newer
  // text was written already; the error of a text that could not be made or
  // written.
  Ergebnis<> entwurf_schreiben(Entwurf entwurf);
  // Call without the lock.  The saver runs on the blocking pool of
  // `ausfuehrer`'s io_context; a failed write is not reported.  Without an
  // executor the text is written here and now.
  void abgeben(Entwurf entwurf, const asio::any_io_executor& ausfuehrer);
  // Returns once every text handed over so far is written or dropped; writes
  // a waiting one itself rather than wait for the pool (which may be gone).
  void abwarten();

 private:
  struct Lage {
    explicit Lage(Schreiben s) : schreiben_in_datei(std::move(s)) {}
    Ergebnis<> schreiben(Entwurf entwurf);
    // The saver's job: writes what waits until nothing does.
    void abarbeiten();
    void abwarten();

    const Schreiben schreiben_in_datei;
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

#pragma once
// An open file for the body transfer: a plain descriptor with blocking reads
// and writes. Every call blocks on the file system; run them on the blocking
// pool (the transfer operations do so themselves).
//
// Errors are I/O errors (Fehler::aus_errno), so callers can still tell a
// missing file, a lack of access and a full disk apart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "plattform/fehler/ergebnis.h"
#include "plattform/system/deskriptor.h"

namespace fennik::uebertragung {

// Device and inode of a file, as a listing saw it.
struct Kennung {
  std::uint64_t geraet = 0;
  std::uint64_t inode = 0;
  bool operator==(const Kennung&) const = default;
};

class Datei {
 public:
  // Opens the file `rel` beneath the open folder `wurzel` for reading, at its
  // first byte, without following a link on the way or at its end and
  // without blocking on a FIFO that took a file's place.  Only a regular file
  // is opened: anything else, a link on the way, and a file whose device and
  // inode differ from `erwartet` (when given) are IoArt::NichtGefunden; a
  // lack of access stays IoArt::KeinZugriff.
  static Ergebnis<Datei> lesen_oeffnen(int wurzel, const std::filesystem::path& rel,
                                       std::optional<Kennung> erwartet = std::nullopt);
  // The same beneath the folder at `wurzel` (a link there is followed: it is
  // the user's own choice).
  static Ergebnis<Datei> lesen_oeffnen(const std::filesystem::path& wurzel, const std::filesystem::path& rel,
                                       std::optional<Kennung> erwartet = std::nullopt);

  Datei() = default;

  // Up to `ziel.size()` bytes from the current position; 0 at the end.
  Ergebnis<std::size_t> lesen(std::span<std::uint8_t> ziel);
  // All of `daten` at the current position.
  Ergebnis<> schreiben(std::span<const std::uint8_t> daten);
  Ergebnis<std::uint64_t> laenge() const;
  Ergebnis<> kuerzen(std::uint64_t laenge);
  Ergebnis<> setzen(std::uint64_t position);
  // Forces the content to the disk.
  Ergebnis<> sichern();
  // Closes now and reports a failure of the close itself.
  Ergebnis<> schliessen();

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.fd(); }

  explicit Datei(int fd) : fd_(fd) {}

 private:
  plattform::system::Deskriptor fd_;
};

}  // namespace fennik::uebertragung

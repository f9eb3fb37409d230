/*
 * Wraps blocking descriptor calls so that each failure comes back as an I/O error. Opening checks
 * the opened descriptor, not the path, so what was checked is what is read later. Reads, writes
 * and setzen share the descriptor's one file position, so the order of calls decides which bytes
 * are touched.
 */
#include "uebertragung/datei.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "plattform/system/unterhalb.h"

namespace fennik::uebertragung {

Ergebnis<Datei> Datei::lesen_oeffnen(int wurzel, const std::filesystem::path& rel, std::optional<Kennung> erwartet) {
  auto fd = plattform::system::unterhalb_oeffnen(wurzel, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    // A link where a file was listed is no file to serve, not a lock.
    const auto code = fd.fehler().code();
    if (code == ELOOP || code == EXDEV) return Fehler::io(IoArt::NichtGefunden, fd.fehler().text(), code);
    return std::move(fd).fehler();
  }
  struct stat st {};
  if (::fstat(fd->fd(), &st) != 0) return Fehler::aus_errno(errno, rel.string());
  if (!S_ISREG(st.st_mode)) return Fehler::io(IoArt::NichtGefunden, "keine Datei: " + rel.string());
  // Catches another file put at the same path since the listing: the name matches, but device or
  // inode differ.
  if (erwartet && *erwartet != Kennung{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)})
    return Fehler::io(IoArt::NichtGefunden, "andere Datei: " + rel.string());
  // Reads of a regular file never wait anyway; the flag only guarded the open.
  if (::fcntl(fd->fd(), F_SETFL, ::fcntl(fd->fd(), F_GETFL) & ~O_NONBLOCK) != 0)
    return Fehler::aus_errno(errno, rel.string());
  return Datei(fd->abgeben());
}

Ergebnis<Datei> Datei::lesen_oeffnen(const std::filesystem::path& wurzel, const std::filesystem::path& rel,
                                     std::optional<Kennung> erwartet) {
  auto w = plattform::system::wurzel_oeffnen(wurzel);
  if (!w) return std::move(w).fehler();
  // The root descriptor is needed only for the open; the opened file does not depend on it
  // afterwards.
  return lesen_oeffnen(w->fd(), rel, erwartet);
}

// May deliver fewer bytes than asked for without being at the end, so callers must loop. Only 0
// for a non-empty `ziel` means the end.
Ergebnis<std::size_t> Datei::lesen(std::span<std::uint8_t> ziel) {
  for (;;) {
    ssize_t n = ::read(fd_.fd(), ziel.data(), ziel.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fehler::aus_errno(errno, "lesen");
  }
}

Ergebnis<> Datei::schreiben(std::span<const std::uint8_t> daten) {
  while (!daten.empty()) {
    ssize_t n = ::write(fd_.fd(), daten.data(), daten.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fehler::aus_errno(errno, "schreiben");
    }
    // Without this a write that takes nothing would loop forever.
    if (n == 0) return Fehler::io(IoArt::NullGeschrieben, "schreiben");
    // After 4 of 10 bytes were taken, the next round offers the remaining 6.
    daten = daten.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Ergebnis<std::uint64_t> Datei::laenge() const {
  struct stat st {};
  if (::fstat(fd_.fd(), &st) != 0) return Fehler::aus_errno(errno, "fstat");
  return static_cast<std::uint64_t>(st.st_size);
}

// Does not move the file position, so a caller that goes on reading or writing must call setzen. A
// length beyond the end extends the file with zeros.
Ergebnis<> Datei::kuerzen(std::uint64_t laenge) {
  int r;
  do {
    r = ::ftruncate(fd_.fd(), static_cast<off_t>(laenge));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Fehler::aus_errno(errno, "ftruncate");
  return {};
}

Ergebnis<> Datei::setzen(std::uint64_t position) {
  if (::lseek(fd_.fd(), static_cast<off_t>(position), SEEK_SET) < 0) return Fehler::aus_errno(errno, "lseek");
  return {};
}

Ergebnis<> Datei::sichern() {
  int r;
  do {
    r = ::fsync(fd_.fd());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Fehler::aus_errno(errno, "fsync");
  return {};
}

Ergebnis<> Datei::schliessen() {
  if (!fd_) return {};
  // Given up before the close, so that the object no longer holds the number and a second call
  // returns success at once.
  int fd = fd_.abgeben();
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fehler::aus_errno(errno, "close");
  return {};
}

}  // namespace fennik::uebertragung

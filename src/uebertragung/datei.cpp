#include "uebertragung/datei.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace fennik::uebertragung {

Ergebnis<Datei> Datei::lesen_oeffnen(const std::filesystem::path& pfad) {
  int fd;
  do {
    fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fehler::aus_errno(errno, pfad.string());
  return Datei(fd);
}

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
    if (n == 0) return Fehler::io(IoArt::NullGeschrieben, "schreiben");
    daten = daten.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Ergebnis<std::uint64_t> Datei::laenge() const {
  struct stat st {};
  if (::fstat(fd_.fd(), &st) != 0) return Fehler::aus_errno(errno, "fstat");
  return static_cast<std::uint64_t>(st.st_size);
}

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
  int fd = fd_.abgeben();
  // Linux frees the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fehler::aus_errno(errno, "close");
  return {};
}

}  // namespace fennik::uebertragung

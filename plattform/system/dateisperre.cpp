#include "plattform/system/dateisperre.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace fennik::plattform::system {

Ergebnis<Dateisperre> Dateisperre::nehmen(const std::filesystem::path& pfad) {
  int fd;
  do {
    fd = ::open(pfad.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fehler::aus_errno(errno, pfad.string());
  Dateisperre sperre(fd);
  // flock, not fcntl: its lock belongs to the open file, so a second holder
  // in the same process is refused too.
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EWOULDBLOCK) return Fehler::text("schon gesperrt: " + pfad.string());
    return Fehler::aus_errno(errno, pfad.string());
  }
  return sperre;
}

Dateisperre::Dateisperre(Dateisperre&& andere) noexcept : fd_(std::exchange(andere.fd_, -1)) {}

Dateisperre& Dateisperre::operator=(Dateisperre&& andere) noexcept {
  if (this != &andere) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(andere.fd_, -1);
  }
  return *this;
}

Dateisperre::~Dateisperre() {
  // Closing the last descriptor of the open file ends the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace fennik::plattform::system

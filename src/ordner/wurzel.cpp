/*
 * Holds one descriptor of the root and resolves later opens and folder creation against it rather
 * than against the path text. Renaming the root afterwards therefore does not redirect them; pfad_
 * serves for error messages and callers.
 */
#include "ordner/wurzel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "plattform/system/unterhalb.h"

namespace fennik::ordner {

Teilung teilen(const std::filesystem::path& rel) {
  return Teilung{rel.parent_path(), rel.filename().string()};
}

// Copies of a Wurzel share this one descriptor, which lives until the last copy is gone.
Wurzel::Wurzel(std::filesystem::path pfad, Fd fd) : pfad_(std::move(pfad)), fd_(std::make_shared<Fd>(std::move(fd))) {}

Ergebnis<Wurzel> Wurzel::oeffnen(const std::filesystem::path& pfad) {
  int fd;
  do {
    fd = ::open(pfad.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fehler::aus_errno(errno, pfad.string());
  return Wurzel(pfad, Fd(fd));
}

Ergebnis<Fd> Wurzel::oeffnen(const std::filesystem::path& rel, int flags, mode_t modus) const {
  if (rel.empty()) {
    int fd;
    do {
      // Opening "." yields a separate descriptor, so the caller can close it without closing the
      // shared root.
      fd = ::openat(fd_->fd(), ".", flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fehler::aus_errno(errno, pfad_.string());
    return Fd(fd);
  }
  auto d = plattform::system::unterhalb_oeffnen(fd_->fd(), rel, flags, modus);
  if (!d) return std::move(d).fehler();
  return Fd(d->abgeben());
}

Ergebnis<Fd> Wurzel::ordner_anlegen(const std::filesystem::path& rel) const {
  auto d = plattform::system::ordner_unterhalb(fd_->fd(), rel, true);
  if (!d) return std::move(d).fehler();
  return Fd(d->abgeben());
}

}  // namespace fennik::ordner

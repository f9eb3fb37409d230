/*
 * Opens and creates entries by path relative to a root folder that is held open as a descriptor.
 * The static `oeffnen` yields that root, the member `oeffnen` resolves relative paths below it,
 * and `ordner_anlegen` uses the latter to walk down level by level.
 */
#include "ordner/unterhalb.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace fennik::ordner {

namespace {

// The one place that resolves below a folder: the kernel refuses any link,
// any ".." above the start and any absolute path on the way.
int unterhalb_oeffnen(int bei, const char* rel, int flags, mode_t modus) {
  struct open_how wie {};
  wie.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 fails with EINVAL on a nonzero mode when nothing is to be created.
  wie.mode = (flags & O_CREAT) ? modus : 0;
  wie.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, bei, rel, &wie, sizeof wie);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

Fehler oeffnen_fehler(int e, const std::filesystem::path& rel) {
  // ELOOP: a link on the way; EXDEV: the path tried to leave the root.
  if (e == ELOOP || e == EXDEV) return Fehler::io(IoArt::KeinZugriff, "Verknüpfung im Ordner: " + rel.string(), e);
  return Fehler::aus_errno(e, rel.string());
}

}  // namespace

Teilung teilen(const std::filesystem::path& rel) {
  // "a/b.txt" gives "a" and "b.txt"; a bare "b.txt" gives an empty folder, which `Wurzel::oeffnen`
  // takes as the root.
  return Teilung{rel.parent_path(), rel.filename().string()};
}

Wurzel::Wurzel(std::filesystem::path pfad, Fd fd) : pfad_(std::move(pfad)), fd_(std::make_shared<Fd>(std::move(fd))) {}

Ergebnis<Wurzel> Wurzel::oeffnen(const std::filesystem::path& pfad) {
  int fd;
  do {
    // O_NOFOLLOW covers only the last component; links earlier in the root's own path are
    // followed.
    fd = ::open(pfad.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fehler::aus_errno(errno, pfad.string());
  return Wurzel(pfad, Fd(fd));
}

Ergebnis<Fd> Wurzel::oeffnen(const std::filesystem::path& rel, int flags, mode_t modus) const {
  const char* text = rel.empty() ? "." : rel.c_str();
  const int fd = unterhalb_oeffnen(fd_->fd(), text, flags, modus);
  if (fd < 0) return oeffnen_fehler(errno, rel);
  return Fd(fd);
}

Ergebnis<Fd> Wurzel::ordner_anlegen(const std::filesystem::path& rel) const {
  std::filesystem::path bisher;
  auto aktuell = oeffnen({}, O_RDONLY | O_DIRECTORY);
  if (!aktuell) return aktuell;
  for (const auto& teil : rel) {
    if (teil.empty() || teil == ".") continue;
    bisher /= teil;
    // EEXIST may also mean a file or link of that name; opening it as a folder below then fails
    // and ends the walk.
    if (::mkdirat(aktuell->fd(), teil.c_str(), 0777) != 0 && errno != EEXIST) return Fehler::aus_errno(errno, bisher.string());
    auto naechst = oeffnen(bisher, O_RDONLY | O_DIRECTORY);
    if (!naechst) return naechst;
    aktuell = std::move(naechst);
  }
  return aktuell;
}

}  // namespace fennik::ordner

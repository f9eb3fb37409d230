/*
 * Reaches files and folders below an open root by having openat2 resolve the relative path, which
 * refuses links and ways out of the root. Opening gives the caller an owned descriptor. Renaming
 * and deleting instead let ort_finden open the parent folder first, and the *at call then acts on
 * a bare name inside it. `wurzel` is only borrowed and stays the caller's to close.
 */
#include "plattform/system/unterhalb.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace fennik::plattform::system {

namespace fs = std::filesystem;

namespace {

// ELOOP: a link on the way (RESOLVE_NO_SYMLINKS); EXDEV: the path would
// leave the root (RESOLVE_BENEATH).  Both are places we may not go through.
Fehler fehler_bei(int nr, const fs::path& rel) {
  if (nr == ELOOP || nr == EXDEV) return Fehler::io(IoArt::KeinZugriff, "Verweis im Weg: " + rel.string(), nr);
  return Fehler::aus_errno(nr, rel.string());
}

bool relativ_brauchbar(const fs::path& rel) { return !rel.empty() && !rel.is_absolute(); }

int oeffnen2(int bei, const char* pfad, int flags, mode_t rechte) {
  open_how wie{};
  wie.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  wie.mode = (flags & (O_CREAT | O_TMPFILE)) ? rechte : 0;
  wie.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, bei, pfad, &wie, sizeof wie);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The folder that holds the last component of `rel`, and that component.
struct Ort {
  Deskriptor ordner;
  std::string name;
};

Ergebnis<Ort> ort_finden(int wurzel, const fs::path& rel) {
  if (!relativ_brauchbar(rel)) return Fehler::io(IoArt::Ungueltig, "kein relativer Pfad: " + rel.string());
  // For "a/b/" filename() is empty and parent_path() is "a/b", so the second split gives the name
  // "b" in folder "a". For plain "b" the folder is empty, which means the root.
  fs::path name = rel.filename();
  fs::path oben = rel.parent_path();
  if (name.empty()) {  // a trailing separator
    name = oben.filename();
    oben = oben.parent_path();
  }
  // The *at calls need an entry inside the opened folder, so "a/.." is turned away.
  if (name.empty() || name == "." || name == "..") return Fehler::io(IoArt::Ungueltig, rel.string());
  auto ordner = ordner_unterhalb(wurzel, oben, false);
  if (!ordner) return std::move(ordner).fehler();
  return Ort{std::move(*ordner), name.string()};
}

}  // namespace

Ergebnis<Deskriptor> wurzel_oeffnen(const fs::path& ordner, bool anlegen) {
  const fs::path basis = ordner.empty() ? fs::path(".") : ordner;
  if (anlegen) {
    std::error_code ec;
    fs::create_directories(basis, ec);
    if (ec) return Fehler::aus_errno(ec.value(), basis.string());
  }
  int fd;
  do {
    fd = ::open(basis.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fehler::aus_errno(errno, basis.string());
  return Deskriptor(fd);
}

Ergebnis<Deskriptor> unterhalb_oeffnen(int wurzel, const fs::path& rel, int flags, mode_t rechte) {
  if (!relativ_brauchbar(rel)) return Fehler::io(IoArt::Ungueltig, "kein relativer Pfad: " + rel.string());
  const int fd = oeffnen2(wurzel, rel.c_str(), flags, rechte);
  if (fd < 0) return fehler_bei(errno, rel);
  return Deskriptor(fd);
}

Ergebnis<Deskriptor> ordner_unterhalb(int wurzel, const fs::path& rel, bool anlegen) {
  const bool leer = rel.empty() || rel == ".";
  if (!leer && rel.is_absolute()) return Fehler::io(IoArt::Ungueltig, "kein relativer Pfad: " + rel.string());
  // The kernel answers an empty path with ENOENT, so the root itself is asked for as ".".
  const char* ganz = leer ? "." : rel.c_str();
  int fd = oeffnen2(wurzel, ganz, O_RDONLY | O_DIRECTORY, 0);
  if (fd >= 0) return Deskriptor(fd);
  // Only a missing entry can be cured by making folders; a link, a file in the way or lacking
  // rights ends the call here.
  if (errno != ENOENT || !anlegen) return fehler_bei(errno, rel);

  // Some folder is missing: walk the components, making each missing one.
  Deskriptor aktuell(oeffnen2(wurzel, ".", O_RDONLY | O_DIRECTORY, 0));
  // aktuell holds its own descriptor for the root, so closing it during the walk leaves the
  // caller's `wurzel` open.
  if (!aktuell) return fehler_bei(errno, ".");
  for (const auto& teil : rel) {
    if (teil.empty() || teil == ".") continue;
    // Each step is resolved against aktuell, not the root, so ".." could not be judged here as in
    // the single open above.
    if (teil == "..") return Fehler::io(IoArt::Ungueltig, rel.string());
    int n = oeffnen2(aktuell.fd(), teil.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (n < 0 && errno == ENOENT) {
      // EEXIST means someone else made the entry in between; the open that follows decides whether
      // it is a usable folder.
      if (::mkdirat(aktuell.fd(), teil.c_str(), 0777) != 0 && errno != EEXIST) return fehler_bei(errno, rel);
      n = oeffnen2(aktuell.fd(), teil.c_str(), O_RDONLY | O_DIRECTORY, 0);
    }
    if (n < 0) return fehler_bei(errno, rel);
    aktuell = Deskriptor(n);
  }
  return aktuell;
}

Ergebnis<> unterhalb_umbenennen(int wurzel, const fs::path& alt, const fs::path& neu, bool ersetzen) {
  auto von = ort_finden(wurzel, alt);
  if (!von) return std::move(von).fehler();
  auto nach = ort_finden(wurzel, neu);
  if (!nach) return std::move(nach).fehler();
  // Borrowed from von and nach, which must live until the last call below.
  const int a = von->ordner.fd();
  const int b = nach->ordner.fd();
  const char* x = von->name.c_str();
  const char* y = nach->name.c_str();
  if (ersetzen) {
    if (::renameat(a, x, b, y) != 0) return fehler_bei(errno, neu);
    return {};
  }
  if (::renameat2(a, x, b, y, RENAME_NOREPLACE) == 0) return {};
  // These codes are taken to mean that the flag is not supported; any other, such as EEXIST for a
  // taken name, is the answer itself.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fehler_bei(errno, neu);
  // No RENAME_NOREPLACE here: a hard link fails the same way on a taken name.
  if (::linkat(a, x, b, y, 0) != 0) return fehler_bei(errno, neu);
  (void)::unlinkat(a, x, 0);
  return {};
}

Ergebnis<> unterhalb_loeschen(int wurzel, const fs::path& rel) {
  auto ort = ort_finden(wurzel, rel);
  if (!ort) return std::move(ort).fehler();
  // Without AT_REMOVEDIR a folder at this name is an error and stays.
  if (::unlinkat(ort->ordner.fd(), ort->name.c_str(), 0) != 0) return fehler_bei(errno, rel);
  return {};
}

}  // namespace fennik::plattform::system

#include "plattform/system/datendateien.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace fennik::plattform::system {

namespace fs = std::filesystem;

namespace {

Fehler errno_fehler(int nummer, const fs::path& pfad) { return Fehler::aus_errno(nummer, pfad.string()); }

// Closes on every path out, so an early error return cannot leak the file.
class Datei {
 public:
  explicit Datei(int fd) : fd_(fd) {}
  Datei(const Datei&) = delete;
  Datei& operator=(const Datei&) = delete;
  ~Datei() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The close itself can report a late write error (network file systems).
  int schliessen() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Ergebnis<> alles_schreiben(int fd, std::string_view daten, const fs::path& pfad) {
  while (!daten.empty()) {
    ssize_t n = ::write(fd, daten.data(), daten.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fehler(errno, pfad);
    }
    if (n == 0) return Fehler::io(IoArt::NullGeschrieben, pfad.string());
    daten.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// After the rename the new name lives only in the folder's cached entry; a
// crash before that entry reaches the disk could bring back the old file or
// none.  Best effort: the rename has already succeeded, and some file systems
// refuse fsync on folders.
void ordner_festschreiben(const fs::path& ordner) {
  int fd = ::open(ordner.empty() ? "." : ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path neu_pfad(const fs::path& ziel) {
  fs::path neu = ziel;
  neu.replace_extension("neu");
  return neu;
}

Ergebnis<> datei_sicher_schreiben(const fs::path& ziel, std::string_view daten, Zugriff zugriff) {
  if (!ziel.has_filename()) return Fehler::io(IoArt::Ungueltig, ziel.string());

  const fs::path ordner = ziel.parent_path();
  if (!ordner.empty()) {
    std::error_code ec;
    fs::create_directories(ordner, ec);
    if (ec) return errno_fehler(ec.value(), ordner);
  }

  const fs::path neu = neu_pfad(ziel);
  const mode_t rechte = zugriff == Zugriff::NurEigentuemer ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(neu.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, rechte);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_fehler(errno, neu);
  Datei datei(fd);

  // A temporary file left by an earlier write keeps its old rights.
  if (zugriff == Zugriff::NurEigentuemer && ::fchmod(datei.fd(), 0600) != 0) return errno_fehler(errno, neu);

  if (auto r = alles_schreiben(datei.fd(), daten, neu); !r) return r;
  // Without this a crash soon after the rename can leave an empty target:
  // the rename may reach the disk before the data does.
  if (::fsync(datei.fd()) != 0) return errno_fehler(errno, neu);
  if (datei.schliessen() != 0) return errno_fehler(errno, neu);

  if (std::rename(neu.c_str(), ziel.c_str()) != 0) return errno_fehler(errno, ziel);
  ordner_festschreiben(ordner);
  return {};
}

Ergebnis<std::string> datei_lesen(const fs::path& pfad, std::size_t hoechstens) {
  int fd;
  do {
    fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_fehler(errno, pfad);
  Datei datei(fd);
  std::string inhalt;
  char puffer[65536];
  while (inhalt.size() < hoechstens) {
    const ssize_t n = ::read(datei.fd(), puffer, std::min(sizeof puffer, hoechstens - inhalt.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_fehler(errno, pfad);
    if (n == 0) break;
    inhalt.append(puffer, static_cast<std::size_t>(n));
  }
  return inhalt;
}

namespace {
// Renames unless something is at `neu` already (`vergeben` then says so).
bool umbenennen_ohne_ersetzen(const fs::path& alt, const fs::path& neu, bool& vergeben, int& fehler) {
  vergeben = false;
  if (::renameat2(AT_FDCWD, alt.c_str(), AT_FDCWD, neu.c_str(), RENAME_NOREPLACE) == 0) return true;
  fehler = errno;
  if (errno == EEXIST) {
    vergeben = true;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // The file system cannot refuse to replace; check first instead.
  struct stat st {};
  if (::lstat(neu.c_str(), &st) == 0) {
    vergeben = true;
    return false;
  }
  if (errno != ENOENT) {
    fehler = errno;
    return false;
  }
  if (std::rename(alt.c_str(), neu.c_str()) == 0) return true;
  fehler = errno;
  return false;
}
}  // namespace

Ergebnis<fs::path> beiseite_legen(const fs::path& pfad, std::string_view endung) {
  const std::string basis = pfad.native() + std::string(endung);
  for (int n = 1;; ++n) {
    const fs::path neu = n == 1 ? fs::path(basis) : fs::path(basis + "." + std::to_string(n));
    bool vergeben = false;
    int fehler = 0;
    if (umbenennen_ohne_ersetzen(pfad, neu, vergeben, fehler)) return neu;
    if (!vergeben) return errno_fehler(fehler, pfad);
  }
}

}  // namespace fennik::plattform::system

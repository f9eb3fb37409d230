#include "schnell/ablage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "pfad/namen.h"

namespace fennik::schnell {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& a) noexcept : fd_(std::exchange(a.fd_, -1)) {}
  Fd& operator=(Fd&& a) noexcept {
    std::swap(fd_, a.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// O_NOFOLLOW refuses a link (ELOOP, or ENOTDIR with O_DIRECTORY): a place
// we may not write through.
Fehler walk_fehler(int nr, int ordner_fd, const std::filesystem::path& teil, const std::filesystem::path& wo) {
  struct stat st {};
  if (nr == ELOOP || (::fstatat(ordner_fd, teil.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
    return Fehler::io(IoArt::KeinZugriff, "Verweis im Zielordner: " + wo.string(), nr);
  return Fehler::aus_errno(nr, wo.string());
}

// The folder `rel` below `ordner`, walked component by component without
// following links; missing folders are made when `anlegen` is set, else a
// missing one is NichtGefunden.  `ordner` itself is taken as the user chose it.
Ergebnis<Fd> ordner_oeffnen(const std::filesystem::path& ordner, const std::filesystem::path& rel, bool anlegen) {
  const std::filesystem::path basis = ordner.empty() ? std::filesystem::path(".") : ordner;
  Fd fd(::open(basis.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fehler::aus_errno(errno, basis.string());
  std::filesystem::path bisher = basis;
  for (const auto& teil : rel) {
    if (teil.empty() || teil == ".") continue;
    bisher /= teil;
    int n = ::openat(fd.get(), teil.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (n < 0 && errno == ENOENT && anlegen) {
      if (::mkdirat(fd.get(), teil.c_str(), 0777) != 0 && errno != EEXIST) return Fehler::aus_errno(errno, bisher.string());
      n = ::openat(fd.get(), teil.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (n < 0) return walk_fehler(errno, fd.get(), teil, bisher);
    fd = Fd(n);
  }
  return fd;
}

}  // namespace

std::uint64_t teil_laenge(const std::filesystem::path& ordner, const std::filesystem::path& teil) {
  auto fd = ordner_oeffnen(ordner, teil.parent_path(), false);
  if (!fd) return 0;
  struct stat st {};
  if (::fstatat(fd->get(), teil.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void teil_loeschen(const std::filesystem::path& ordner, const std::filesystem::path& teil) {
  auto fd = ordner_oeffnen(ordner, teil.parent_path(), false);
  if (!fd) return;
  // unlinkat removes a link itself, never its target.
  (void)::unlinkat(fd->get(), teil.filename().c_str(), 0);
}

Ergebnis<Abgelegt> datei_ablegen(const std::filesystem::path& ordner, const std::filesystem::path& teil,
                                 const std::filesystem::path& ziel) {
  const std::filesystem::path ort = ziel.parent_path();
  auto fd = ordner_oeffnen(ordner, ort, true);
  if (!fd) return std::move(fd).fehler();
  const std::string teilname = teil.filename().string();

  struct stat st {};
  if (::fstatat(fd->get(), teilname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fehler::aus_errno(errno, (ordner / teil).string());
  if (!S_ISREG(st.st_mode)) return Fehler::io(IoArt::KeinZugriff, "keine Teildatei: " + (ordner / teil).string());

  const std::filesystem::path ortpfad = ordner / ort;
  const std::string name = ziel.filename().string();
  pfad::VergebenePfade vergeben;
  for (;;) {
    const std::filesystem::path kandidat = pfad::freien_pfad_finden(ortpfad, name, vergeben);
    const std::string kname = kandidat.filename().string();
    // Never replaces: a file that appeared since the name was chosen stays.
    int r = ::renameat2(fd->get(), teilname.c_str(), fd->get(), kname.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link fails the same way on a taken name.
      r = ::linkat(fd->get(), teilname.c_str(), fd->get(), kname.c_str(), 0);
      if (r == 0) (void)::unlinkat(fd->get(), teilname.c_str(), 0);
    }
    if (r == 0) return Abgelegt{ort / kname, static_cast<std::uint64_t>(st.st_size)};
    if (errno != EEXIST) return Fehler::aus_errno(errno, kandidat.string());
    vergeben.hinzufuegen(kandidat);
  }
}

}  // namespace fennik::schnell

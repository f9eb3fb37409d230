#pragma once
// The open root of a shared folder, and everything below it reached without
// following a symbolic link: whatever a partner's entry or request names is
// resolved beneath the root, so no link inside the folder can lead a write,
// a rename, a deletion or a read outside it.  The root itself is opened by
// the path the user chose; a root that is a link is refused like the scan
// refuses it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "plattform/fehler/ergebnis.h"
#include "uebertragung/datei.h"

namespace fennik::ordner {

using Fd = uebertragung::Datei;

// A relative path as a parent part and a last component.
struct Teilung {
  std::filesystem::path ordner;  // may be empty: the root
  std::string name;
};
Teilung teilen(const std::filesystem::path& rel);

class Wurzel {
 public:
  static Ergebnis<Wurzel> oeffnen(const std::filesystem::path& pfad);

  // `rel` beneath the root, no link followed, not even the last component.
  // An empty `rel` is the root.  A link on the way fails with IoArt::KeinZugriff.
  Ergebnis<Fd> oeffnen(const std::filesystem::path& rel, int flags, mode_t modus = 0) const;
  // The folder `rel`, made with every missing folder on the way.
  Ergebnis<Fd> ordner_anlegen(const std::filesystem::path& rel) const;

  int fd() const { return fd_->fd(); }
  const std::filesystem::path& pfad() const { return pfad_; }

 private:
  Wurzel(std::filesystem::path pfad, Fd fd);
  std::filesystem::path pfad_;
  std::shared_ptr<Fd> fd_;
};

}  // namespace fennik::ordner

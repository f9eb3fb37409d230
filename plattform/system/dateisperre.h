#pragma once
// An exclusive lock on a file, held while the object lives: one process (and
// within a process one holder) at a time.  The lock is the kernel's (flock on
// an open file), so it ends with its holder, also after a crash, and a file
// left behind locks nothing.

#include <filesystem>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::system {

class Dateisperre {
 public:
  // Opens (creating it, owner only) and locks `pfad` without waiting.  When
  // another holder has it, the error is the text "schon gesperrt: <pfad>";
  // otherwise the I/O error of the step that failed.
  static Ergebnis<Dateisperre> nehmen(const std::filesystem::path& pfad);

  Dateisperre(Dateisperre&& andere) noexcept;
  Dateisperre& operator=(Dateisperre&& andere) noexcept;
  Dateisperre(const Dateisperre&) = delete;
  Dateisperre& operator=(const Dateisperre&) = delete;
  ~Dateisperre();

 private:
  explicit Dateisperre(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace fennik::plattform::system

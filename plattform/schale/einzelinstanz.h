#pragma once
// One running program per data folder.  The first start holds an abstract
// Unix socket named after a digest of its data folder's path; a later start
// on the same folder finds it taken, tells the first one to show its window
// and ends.  Starts on different data folders run side by side.  The name
// goes with the process, so nothing is left behind after a crash.

#include <filesystem>
#include <functional>
#include <memory>

namespace fennik::plattform::schale {

class Einzelinstanz {
 public:
  // The guard of this process, or none when another process holds the data
  // folder (it has been told to show its window).
  static std::unique_ptr<Einzelinstanz> sichern(const std::filesystem::path& datenordner);
  ~Einzelinstanz();
  Einzelinstanz(const Einzelinstanz&) = delete;
  Einzelinstanz& operator=(const Einzelinstanz&) = delete;

  // From now on every later start calls `zweitstart` on the main loop.
  void hoeren(std::function<void()> zweitstart);

 private:
  explicit Einzelinstanz(int fd) : fd_(fd) {}
  int fd_;
  unsigned quelle_ = 0;
  std::function<void()> zweitstart_;
};

}  // namespace fennik::plattform::schale

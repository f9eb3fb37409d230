#pragma once
// A recursive file-system watcher over inotify.
//
// Beobachter::starten watches a folder and everything below it, including
// folders that appear later, and calls the handler on a thread of its own with
// the paths that changed.  Dropping the watcher stops it.
//
//   auto b = Beobachter::starten(ordner, [](Ergebnis<Aenderung> e) { ... });
//   if (!b) ...;            // missing root, not a folder, no inotify
//   ...
//   b = {};                 // or let it go out of scope: no calls after this
//
// What a change names: every path is the root exactly as given to starten
// (not made canonical, links in it not resolved) joined with the path below
// it, or the root alone for a change of the root itself.  Paths arrive in
// batches, each path once per batch; the kind of change is not told.
// - A file or folder created, changed (content or attributes), removed or
//   moved in or out: its path.
// - A folder created or moved in: its path and the path of everything already
//   inside it when its watch was added, so a tree made in one go is not missed.
// - The kernel's event queue overflowed (events were lost): the root alone;
//   the watches are then brought back in line with the tree.
// - The root itself removed or moved away: the root, then an error; nothing
//   is watched any more and no further events come.
// Links below the root are reported but not followed; the root itself may be a
// link to a folder.
//
// Errors reach the handler too, and the watching goes on where it can:
// - a folder below the root that cannot be watched (the watch limit, ENOSPC,
//   or no access): the rest stays watched, changes inside that folder go
//   unseen, and one error says so (only the first such folder is reported);
// - the end of the watch (root gone, the inotify queue unreadable).
// A folder that vanishes before its watch is added is no error.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::system {

// One batch of changes.
struct Aenderung {
  std::vector<std::filesystem::path> pfade;
};

// Called on the watcher's own thread, one call at a time.  It must not throw.
// While it runs no further events are read (the kernel queues them, and an
// overflow is reported as above), so it should return promptly.
using Aenderungsbehandler = std::function<void(Ergebnis<Aenderung>)>;

class Beobachter {
 public:
  // Watches `wurzel` (links followed) and every folder below it before it
  // returns; the handler's thread starts with it.  Fails with the platform
  // error when `wurzel` is missing or no folder (NichtGefunden), cannot be
  // watched, or no inotify instance is to be had.
  static Ergebnis<Beobachter> starten(const std::filesystem::path& wurzel, Aenderungsbehandler behandler);

  // An empty watcher: watches nothing, calls nothing.
  Beobachter() = default;
  Beobachter(Beobachter&&) noexcept = default;
  Beobachter& operator=(Beobachter&& anderer) noexcept;
  Beobachter(const Beobachter&) = delete;
  Beobachter& operator=(const Beobachter&) = delete;

  // Stops the watching: wakes the thread and waits for it, and so for a
  // handler call that is running; the handler is never called after this
  // returns.  Dropped from inside its own handler, it does not wait: that
  // call is the last.
  ~Beobachter();

  // Folders watched right now (the root included), for diagnostics.
  std::size_t ordner_anzahl() const;

 private:
  struct Innen;
  explicit Beobachter(std::shared_ptr<Innen> innen) : innen_(std::move(innen)) {}
  void anhalten() noexcept;

  std::shared_ptr<Innen> innen_;
};

}  // namespace fennik::plattform::system

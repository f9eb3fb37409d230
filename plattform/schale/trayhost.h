#pragma once
// Whether a tray host shows our icon: the StatusNotifier watcher of the
// session bus (org.kde.StatusNotifierWatcher) knows whether a host is
// registered.  Followed while the object lives: the watcher coming and
// going, its host signals and property changes.  Without a session bus or a
// watcher there is no host (stock GNOME shows no StatusNotifier items).

#include <gio/gio.h>

#include <functional>
#include <string>

namespace fennik::plattform::schale {

class TrayhostWache {
 public:
  // Main thread; `geaendert` is called there whenever the answer changes.
  explicit TrayhostWache(std::function<void(bool)> geaendert);
  ~TrayhostWache();
  TrayhostWache(const TrayhostWache&) = delete;
  TrayhostWache& operator=(const TrayhostWache&) = delete;

  bool vorhanden() const { return vorhanden_; }

 private:
  static void erschienen(GDBusConnection* bus, const gchar*, const gchar* besitzer, gpointer p);
  static void verschwunden(GDBusConnection*, const gchar*, gpointer p);
  void abfragen();
  void setzen(bool vorhanden);
  void abmelden();

  std::function<void(bool)> geaendert_;
  bool vorhanden_ = false;
  guint beobachtung_ = 0;
  GDBusConnection* bus_ = nullptr;
  std::string besitzer_;
  guint signale_ = 0;
  guint eigenschaften_ = 0;
  // Only the answer of the latest question counts.
  unsigned frage_ = 0;
  GCancellable* abbruch_ = nullptr;
};

}  // namespace fennik::plattform::schale

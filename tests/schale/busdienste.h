#pragma once
// A D-Bus session of the test's own and the desktop services the window
// talks to on it, played by the test: a StatusNotifier watcher (with or
// without a registered host) and a notification server that records what
// it is asked to show.

#include <gio/gio.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fennik::test {

// The first line a started server writes to `fd` (its display, its bus
// address), without the line break; closes `fd`.
std::string erste_zeile(int fd);

// dbus-daemon on a socket in `ordner`; sets DBUS_SESSION_BUS_ADDRESS.
class Sitzungsbus {
 public:
  explicit Sitzungsbus(const std::string& ordner);
  ~Sitzungsbus();
  const std::string& adresse() const { return adresse_; }

 private:
  pid_t pid_ = -1;
  std::string adresse_;
};

// The services on a connection and a main loop of their own, on a thread.
class Busdienste {
 public:
  // `trayhost`: none for no watcher at all, else whether a host is registered.
  Busdienste(const std::string& adresse, std::optional<bool> trayhost, bool benachrichtigungen);
  ~Busdienste();
  bool bereit() const { return bereit_; }

  // Registers or drops the host, with the watcher's signals; any thread.
  void trayhost_setzen(bool vorhanden);
  // Summary and body of every notification shown so far.
  std::vector<std::pair<std::string, std::string>> benachrichtigt();
  // Icon and "desktop-entry" hint of every notification shown so far.
  std::vector<std::pair<std::string, std::string>> absender();

 private:
  void laufen(std::string adresse, std::optional<bool> trayhost, bool benachrichtigungen);
  static void aufruf(GDBusConnection*, const gchar*, const gchar*, const gchar* schnittstelle, const gchar* methode,
                     GVariant* parameter, GDBusMethodInvocation* aufruf, gpointer p);
  static GVariant* eigenschaft(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer p);
  bool name_nehmen(const char* name);

  GMainContext* kontext_ = nullptr;
  GMainLoop* schleife_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> objekte_;
  bool bereit_ = false;
  std::mutex m_;
  bool host_ = false;
  std::vector<std::pair<std::string, std::string>> texte_, absender_;
  std::thread faden_;
};

}  // namespace fennik::test

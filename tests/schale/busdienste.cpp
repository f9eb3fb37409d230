/*
 * Runs a private dbus-daemon and answers on it as tray watcher and notification server.
 * Sitzungsbus comes first: it starts the daemon, reads its address through erste_zeile and exports
 * it; Busdienste then connects to the address it is given. Its constructor returns when laufen has
 * finished on the new thread, where calls arrive at aufruf and property reads at eigenschaft. The
 * host flag and the recorded notifications are shared with the test's thread under m_, while
 * signals and the final quit are handed over through the thread's main context.
 */
#include "busdienste.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

namespace fennik::test {

namespace {

constexpr const char* WAECHTER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// GDBus checks incoming calls against this description before they reach aufruf, which can
// therefore read the arguments of Notify by position without testing their types.
constexpr const char* MELDUNGEN_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// Reads byte by byte so that nothing beyond the line break is consumed. At end of file or on an
// error it returns what has come so far, possibly nothing.
std::string erste_zeile(int fd) {
  std::string zeile;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') zeile += c;
  ::close(fd);
  return zeile;
}

// If pipe, fork or exec fails, the address stays empty and the environment is left as it was.
Sitzungsbus::Sitzungsbus(const std::string& ordner) {
  int rohr[2];
  if (::pipe(rohr) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(rohr[0]);
    const std::string fd = "--print-address=" + std::to_string(rohr[1]);
    // With "dir" the daemon picks the socket's name itself, so the real address has to be read
    // back from the pipe.
    const std::string adresse = "--address=unix:dir=" + ordner;
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nosyslog", adresse.c_str(), fd.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(rohr[1]);
  // Blocks until the daemon reports its address. A failed exec closes the last write end and
  // yields an empty line.
  adresse_ = erste_zeile(rohr[0]);
  if (!adresse_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", adresse_.c_str(), 1);
}

// Without a child pid_ is -1, and signalling that would reach every process of the user. Waiting
// afterwards leaves no zombie.
Sitzungsbus::~Sitzungsbus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Busdienste::Busdienste(const std::string& adresse, std::optional<bool> trayhost, bool benachrichtigungen) {
  host_ = trayhost.value_or(false);
  // With its own context the services answer even while the test's thread blocks or runs another
  // loop.
  kontext_ = g_main_context_new();
  schleife_ = g_main_loop_new(kontext_, FALSE);
  std::promise<void> gestartet;
  auto fertig = gestartet.get_future();
  faden_ = std::thread([&, adresse, trayhost, benachrichtigungen] {
    // Has to come before laufen: GDBus delivers calls to the context that is the thread's default
    // when an object is registered.
    g_main_context_push_thread_default(kontext_);
    laufen(adresse, trayhost, benachrichtigungen);
    gestartet.set_value();
    // If the setup failed, the loop is not entered and the thread goes straight to the cleanup.
    if (bereit_) g_main_loop_run(schleife_);
    for (guint o : objekte_) g_dbus_connection_unregister_object(bus_, o);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(kontext_);
  });
  // bereit_ is settled when the constructor returns, so it can be read without the lock.
  fertig.wait();
}

Busdienste::~Busdienste() {
  // The thread owns the context from the push onwards, so this quit is queued and takes effect
  // even if the loop has yet to start. A direct g_main_loop_quit before the start would be lost.
  g_main_context_invoke(kontext_, [](gpointer p) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(p));
    return G_SOURCE_REMOVE;
  }, schleife_);
  // The thread uses loop and context until its last line, so both are released only after the
  // join.
  faden_.join();
  g_main_loop_unref(schleife_);
  g_main_context_unref(kontext_);
}

bool Busdienste::name_nehmen(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  // Null covers an error reply as well as a timeout; either way the service counts as not ready.
  if (!r) return false;
  guint32 antwort = 0;
  g_variant_get(r, "(u)", &antwort);
  g_variant_unref(r);
  return antwort == 1;  // the primary owner
}

void Busdienste::laufen(std::string adresse, std::optional<bool> trayhost, bool benachrichtigungen) {
  // A connection of its own, not the process-wide shared one, so closing it does not disturb the
  // code under test.
  bus_ = g_dbus_connection_new_for_address_sync(
      adresse.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus_) return;
  // Both interfaces share these two functions, which tell requests apart by member name alone.
  // There is no setter because every property is read-only.
  static const GDBusInterfaceVTable tabelle{&Busdienste::aufruf, &Busdienste::eigenschaft, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the object in place. The id is kept even if the name is refused, for the thread to
  // unregister.
  const auto anbieten = [&](const char* xml, const char* pfad, const char* name) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    const guint o = g_dbus_connection_register_object(bus_, pfad, info->interfaces[0], &tabelle, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (!o) return false;
    objekte_.push_back(o);
    return name_nehmen(name);
  };
  bool ok = true;
  // Tests whether a value is present, not the value: `false` still offers a watcher, one that
  // reports no host.
  if (trayhost) ok = ok && anbieten(WAECHTER_XML, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
  if (benachrichtigungen)
    ok = ok && anbieten(MELDUNGEN_XML, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
  bereit_ = ok;
}

void Busdienste::aufruf(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* methode,
                        GVariant* parameter, GDBusMethodInvocation* aufruf, gpointer p) {
  auto* self = static_cast<Busdienste*>(p);
  const std::string m = methode;
  if (m == "Notify") {
    const gchar *symbol = nullptr, *titel = nullptr, *text = nullptr, *eintrag = nullptr;
    // "&s" lends pointers into the message instead of copying; the strings are copied when they
    // enter the lists below.
    g_variant_get_child(parameter, 2, "&s", &symbol);
    g_variant_get_child(parameter, 3, "&s", &titel);
    g_variant_get_child(parameter, 4, "&s", &text);
    // `eintrag` points into this value, so it is released only after the hint has been stored.
    // Without the hint the pointer stays null and "" is recorded.
    GVariant* hinweise = g_variant_get_child_value(parameter, 6);
    (void)g_variant_lookup(hinweise, "desktop-entry", "&s", &eintrag);
    guint32 nummer = 0;
    {
      // Both lists grow under one lock, so equal indexes mean the same notification. The number is
      // the new length: the first one gets 1.
      std::lock_guard s(self->m_);
      self->texte_.emplace_back(titel, text);
      self->absender_.emplace_back(symbol, eintrag ? eintrag : "");
      nummer = static_cast<guint32>(self->texte_.size());
    }
    g_variant_unref(hinweise);
    g_dbus_method_invocation_return_value(aufruf, g_variant_new("(u)", nummer));
  } else if (m == "GetCapabilities") {
    const gchar* faehig[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(aufruf, g_variant_new("(^as)", faehig));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(aufruf, g_variant_new("(ssss)", "fennik-test", "test", "1", "1.2"));
  } else {
    // Registering an item or a host and closing a notification end here: acknowledged with an
    // empty reply, but not recorded.
    g_dbus_method_invocation_return_value(aufruf, nullptr);
  }
}

GVariant* Busdienste::eigenschaft(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer p) {
  auto* self = static_cast<Busdienste*>(p);
  const std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") {
    std::lock_guard s(self->m_);
    return g_variant_new_boolean(self->host_);
  }
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  // Left for the list of registered items, which is always empty because registrations are not
  // kept.
  return g_variant_new_strv(nullptr, 0);
}

// The flag changes before the signal goes out, so a client that reads the property on the signal
// gets the new value. The lock is released before the wait below; otherwise eigenschaft could
// block on it in the very thread being waited for.
void Busdienste::trayhost_setzen(bool vorhanden) {
  {
    std::lock_guard s(m_);
    host_ = vorhanden;
  }
  auto* self = this;
  // On the heap because the callback deletes it. The future keeps the shared state alive, so the
  // wait stays valid after that.
  auto* fertig = new std::promise<void>;
  auto zukunft = fertig->get_future();
  struct Auftrag {
    Busdienste* self;
    bool vorhanden;
    std::promise<void>* fertig;
  };
  g_main_context_invoke(kontext_, [](gpointer q) -> gboolean {
    auto* a = static_cast<Auftrag*>(q);
    g_dbus_connection_emit_signal(a->self->bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  a->vorhanden ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
    a->fertig->set_value();
    delete a->fertig;
    delete a;
    return G_SOURCE_REMOVE;
  }, new Auftrag{self, vorhanden, fertig});
  // Returns when the signal has been handed to the connection, not when a client has handled it.
  zukunft.wait();
}

// Returns a copy, so the caller can go through it while further notifications arrive.
std::vector<std::pair<std::string, std::string>> Busdienste::benachrichtigt() {
  std::lock_guard s(m_);
  return texte_;
}

std::vector<std::pair<std::string, std::string>> Busdienste::absender() {
  std::lock_guard s(m_);
  return absender_;
}

}  // namespace fennik::test

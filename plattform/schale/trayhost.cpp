/*
 * Follows one name on the session bus and turns what its owner says into a single yes or no. When
 * the name gains an owner, two signal subscriptions are set up and a first question is sent; each
 * signal sends another, and the signal's own content is ignored. Answers arrive asynchronously and
 * carry a number, so that only the latest may change the stored value. When the owner goes, the
 * value falls back to false.
 */
#include "plattform/schale/trayhost.h"

#include <memory>

namespace fennik::plattform::schale {

namespace {

constexpr const char* WAECHTER = "org.kde.StatusNotifierWatcher";
constexpr const char* WAECHTER_PFAD = "/StatusNotifierWatcher";

// Travels with one asynchronous call; the callback owns it and frees it on every path, cancelled
// ones included.
struct Frage {
  TrayhostWache* wache;
  unsigned nummer;
};

}  // namespace

TrayhostWache::TrayhostWache(std::function<void(bool)> geaendert)
    : geaendert_(std::move(geaendert)), abbruch_(g_cancellable_new()) {
  beobachtung_ = g_bus_watch_name(G_BUS_TYPE_SESSION, WAECHTER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  &TrayhostWache::erschienen, &TrayhostWache::verschwunden, this, nullptr);
}

TrayhostWache::~TrayhostWache() {
  // Must come before the members go: a pending callback still runs later, and the cancelled result
  // is what keeps it from touching this object.
  g_cancellable_cancel(abbruch_);
  if (beobachtung_) g_bus_unwatch_name(beobachtung_);
  abmelden();
  g_object_unref(abbruch_);
}

// Safe to repeat: with no connection held it only resets fields that are already empty.
void TrayhostWache::abmelden() {
  if (bus_) {
    if (signale_) g_dbus_connection_signal_unsubscribe(bus_, signale_);
    if (eigenschaften_) g_dbus_connection_signal_unsubscribe(bus_, eigenschaften_);
    g_object_unref(bus_);
  }
  bus_ = nullptr;
  signale_ = eigenschaften_ = 0;
  besitzer_.clear();
}

void TrayhostWache::erschienen(GDBusConnection* bus, const gchar*, const gchar* besitzer, gpointer p) {
  auto* self = static_cast<TrayhostWache*>(p);
  self->abmelden();
  self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  self->besitzer_ = besitzer;
  const auto neu_fragen = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                               gpointer q) { static_cast<TrayhostWache*>(q)->abfragen(); };
  // StatusNotifierHostRegistered/-Unregistered; not every watcher sends
  // PropertiesChanged, so both lead to asking anew.
  self->signale_ = g_dbus_connection_signal_subscribe(bus, besitzer, WAECHTER, nullptr, WAECHTER_PFAD, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, neu_fragen, self, nullptr);
  self->eigenschaften_ =
      g_dbus_connection_signal_subscribe(bus, besitzer, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                         WAECHTER_PFAD, WAECHTER, G_DBUS_SIGNAL_FLAGS_NONE, neu_fragen, self, nullptr);
  self->abfragen();
}

void TrayhostWache::verschwunden(GDBusConnection*, const gchar*, gpointer p) {
  auto* self = static_cast<TrayhostWache*>(p);
  self->abmelden();
  // Outdates a question still under way: if number 3 is pending, the counter becomes 4 and a late
  // "true" for 3 is dropped.
  ++self->frage_;
  self->setzen(false);
}

void TrayhostWache::abfragen() {
  if (!bus_) return;
  auto* f = new Frage{this, ++frage_};
  // Asks the owner's own bus name, so a successor cannot answer in its place, and starts no
  // service just for asking.
  g_dbus_connection_call(
      bus_, besitzer_.c_str(), WAECHTER_PFAD, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", WAECHTER, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, abbruch_,
      +[](GObject* quelle, GAsyncResult* r, gpointer q) {
        std::unique_ptr<Frage> frage(static_cast<Frage*>(q));
        GError* fehler = nullptr;
        GVariant* antwort = g_dbus_connection_call_finish(G_DBUS_CONNECTION(quelle), r, &fehler);
        // `wache` may already be destroyed here, so return before reading it.
        if (fehler && g_error_matches(fehler, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(fehler);
          return;
        }
        // An error, a timeout after 5 seconds or a value that is no boolean all count as no host.
        bool da = false;
        if (antwort) {
          GVariant* wert = nullptr;
          g_variant_get(antwort, "(v)", &wert);
          da = g_variant_is_of_type(wert, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(wert);
          g_variant_unref(wert);
          g_variant_unref(antwort);
        }
        if (fehler) g_error_free(fehler);
        if (frage->nummer == frage->wache->frage_) frage->wache->setzen(da);
      },
      f);
}

void TrayhostWache::setzen(bool vorhanden) {
  if (vorhanden == vorhanden_) return;
  // Stored before the call, so `vorhanden()` already gives the new value inside the handler.
  vorhanden_ = vorhanden;
  if (geaendert_) geaendert_(vorhanden);
}

}  // namespace fennik::plattform::schale

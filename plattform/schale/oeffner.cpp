/*
 * Opens folders through the desktop's default folder application and reveals files over the
 * session bus. Revealing falls back to opening the parent folder, so the directory check here also
 * guards that path.
 */
#include "plattform/schale/oeffner.h"

#include <gio/gio.h>

#include <system_error>

namespace fennik::plattform::schale {

namespace fs = std::filesystem;

bool ordner_oeffnen_system(const fs::path& ordner) {
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception.
  if (ordner.empty() || !fs::is_directory(ordner, ec)) return false;
  GFile* datei = g_file_new_for_path(ordner.c_str());
  gchar* uri = g_file_get_uri(datei);
  g_object_unref(datei);
  // The handler of the folder type, not of the path's content: a folder
  // never runs anything.
  GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
  bool ok = false;
  if (app) {
    // A one-element list on the stack that only borrows uri, which is why uri is freed by hand
    // after the launch.
    GList liste{uri, nullptr, nullptr};
    ok = g_app_info_launch_uris(app, &liste, nullptr, nullptr);
    g_object_unref(app);
  }
  g_free(uri);
  return ok;
}

bool datei_zeigen_system(const fs::path& datei) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool ok = false;
  if (bus) {
    GFile* f = g_file_new_for_path(datei.c_str());
    gchar* uri = g_file_get_uri(f);
    g_object_unref(f);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    // Blocks the calling thread for up to 5000 ms. The call consumes the floating tuple and with
    // it the builder; an error or timeout gives null and leads to the fallback.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      ok = true;
      g_variant_unref(r);
    }
    g_object_unref(bus);
  }
  return ok || ordner_oeffnen_system(datei.parent_path());
}

}  // namespace fennik::plattform::schale

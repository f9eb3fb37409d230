/*
 * Moves a closure to the heap so it outlives the caller's frame; GLib's destroy callback frees it
 * after the single run.
 */
#include "plattform/schale/hauptthread.h"

#include <glib.h>

namespace fennik::plattform::schale {

void im_hauptthread_ausfuehren(std::function<void()> arbeit) {
  auto* a = new std::function<void()>(std::move(arbeit));
  // A caller that already owns the context runs the work before this returns.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      a, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace fennik::plattform::schale

#pragma once
// Work handed to the main loop (GLib's default context) from any thread, in
// the order handed over.

#include <functional>

namespace fennik::plattform::schale {

void im_hauptthread_ausfuehren(std::function<void()> arbeit);

}  // namespace fennik::plattform::schale

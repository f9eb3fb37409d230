#pragma once
// The shell of the desktop program: a GTK window "main" with a WebKit view
// of the embedded page, its bridge (script message handler with reply,
// events through evaluate_javascript), drag and drop of real files as the
// events "ziehen_hinein", "ziehen_hinaus" and "ablegen", the tray icon
// (StatusNotifier through libayatana-appindicator; the program runs on
// without a tray host), notifications (libnotify), file choosers and the
// clipboard.  The page is served from the scheme "fennik://app/" with its
// Content-Security-Policy; navigation to anything else is refused.

#include <filesystem>
#include <memory>

#include "plattform/schale/schale.h"

namespace fennik::plattform::schale {

struct FensterKonfig {
  // The browser keeps its data in <datenordner>/webview.
  std::filesystem::path datenordner;
};

// gtk_init must have run.
std::unique_ptr<Schale> fensterschale_machen(FensterKonfig konfig);

// The default icon of every window: the program icon at all its sizes.
void standardsymbol_setzen();

}  // namespace fennik::plattform::schale

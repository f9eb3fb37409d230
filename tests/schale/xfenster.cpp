// Looking at the X server's windows from outside the program; apart from
// the test itself, since Xlib's macros clash with everything else.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <string>

namespace fennik::test {

namespace {

// A window may go away between listing it and asking for its name; Xlib's
// default handler would end the whole test process for that.
int fehler_uebergehen(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Windows of the X server titled "Fennik" that are mapped and viewable.
int sichtbare_fenster(const std::string& anzeige) {
  Display* d = XOpenDisplay(anzeige.c_str());
  if (!d) return -1;
  auto vorher = XSetErrorHandler(fehler_uebergehen);
  // One consistent view of the tree while it is walked.
  XGrabServer(d);
  int n = 0;
  std::function<void(Window)> gehen = [&](Window w) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(d, w, &name) && name) {
      if (std::string(name) == "Fennik" && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) ++n;
      XFree(name);
    }
    Window wurzel, eltern, *kinder = nullptr;
    unsigned zahl = 0;
    if (XQueryTree(d, w, &wurzel, &eltern, &kinder, &zahl)) {
      for (unsigned i = 0; i < zahl; ++i) gehen(kinder[i]);
      if (kinder) XFree(kinder);
    }
  };
  gehen(DefaultRootWindow(d));
  XUngrabServer(d);
  XSync(d, False);
  XCloseDisplay(d);
  XSetErrorHandler(vorher);
  return n;
}

}  // namespace fennik::test

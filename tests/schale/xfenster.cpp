// Looking at the X server's windows from outside the program; apart from
// the test itself, since Xlib's macros clash with everything else.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <string>

namespace fennik::test {

// Windows of the X server titled "Fennik" that are mapped and viewable.
int sichtbare_fenster(const std::string& anzeige) {
  Display* d = XOpenDisplay(anzeige.c_str());
  if (!d) return -1;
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
  XCloseDisplay(d);
  return n;
}

}  // namespace fennik::test

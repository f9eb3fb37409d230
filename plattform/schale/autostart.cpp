/*
 * Switches the start at login on and off by writing or deleting one desktop entry. The file is the
 * only state: each operation works out its path from the environment again, and "on" means that
 * the file exists.
 */
#include "plattform/schale/autostart.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "plattform/system/datendateien.h"

namespace fennik::plattform::schale {

namespace fs = std::filesystem;

namespace {

// An unset, empty or relative value counts as none, so the caller goes on to its next choice.
std::optional<fs::path> absolut_aus(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// One argument of the Exec key: quoted, with the characters the desktop
// entry rules reserve escaped, then escaped again as a string value.
std::string exec_argument(const std::string& arg) {
  // For /a$b the first pass gives "/a\$b" and the second "/a\\$b". A percent sign is doubled, as a
  // single one would start a field code.
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  std::string aus;
  for (char c : q) {
    if (c == '\\') aus += '\\';
    aus += c;
  }
  return aus;
}

}  // namespace

std::optional<fs::path> autostart_eintrag() {
  if (auto c = absolut_aus("XDG_CONFIG_HOME")) return *c / "autostart" / "de.qel.fennik.desktop";
  if (auto h = absolut_aus("HOME")) return *h / ".config" / "autostart" / "de.qel.fennik.desktop";
  return std::nullopt;
}

std::optional<fs::path> programmdatei() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

Ergebnis<> autostart_einschalten(const fs::path& programm) {
  const auto eintrag = autostart_eintrag();
  if (!eintrag) return Fehler::text("Kein Ordner für den Autostart");
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Fennik\n"
      "Exec=" + exec_argument(programm.string()) + " --hidden\n"
      "Icon=de.qel.fennik\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return system::datei_sicher_schreiben(*eintrag, text);
}

Ergebnis<> autostart_ausschalten() {
  const auto eintrag = autostart_eintrag();
  if (!eintrag) return {};
  std::error_code ec;
  // A missing file makes remove return false without setting `ec`, so switching off twice
  // succeeds.
  fs::remove(*eintrag, ec);
  if (ec) return Fehler::aus_errno(ec.value(), eintrag->string());
  return {};
}

bool autostart_an() {
  const auto eintrag = autostart_eintrag();
  std::error_code ec;
  return eintrag && fs::is_regular_file(*eintrag, ec);
}

}  // namespace fennik::plattform::schale

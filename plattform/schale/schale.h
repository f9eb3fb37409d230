#pragma once
// The desktop shell as the program sees it: one window "main" with the page,
// one tray icon, notifications, dialogs, clipboard, opening a folder and
// revealing a file, and the main loop.  Two shells implement it: the window
// (fensterschale.h) and the browser bridge of the page tests.
//
// Threads: the main loop runs on the main thread; the page's calls, the tray
// and the window handlers arrive there.  What says "any thread" may be
// called from worker threads; the dialogs block and must not be called on
// the main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::schale {

inline constexpr std::string_view PRODUKTNAME = "Fennik";

// Answers one call of the page, exactly once, from any thread: ok with the
// answer as JSON text, or a failure with its plain text (an error key or the
// shell's own refusal).
using Antwortweg = std::function<void(bool ok, std::string text)>;

// The texts of the tray menu; the item ids "oeffnen", "pause" and "beenden"
// never change.
struct TrayMenue {
  std::string oeffnen;
  std::string pause;
  std::string beenden;
};

// What the program hands the shell; each is called on the main thread.
struct Handler {
  // A page call; false when the name is no command (the shell then refuses it).
  std::function<bool(const std::string& befehl, std::string argumente, Antwortweg antwort)> befehl;
  // A chosen tray item or a left click ("oeffnen").
  std::function<void(std::string_view eintrag)> tray;
  // The window was asked to close: hidden when a tray host shows the way
  // back, minimised when none does.
  std::function<void(bool versteckt)> geschlossen;
};

class Schale {
 public:
  virtual ~Schale() = default;

  // Main thread, before the window exists.
  virtual void handler_setzen(Handler handler) = 0;
  virtual Ergebnis<> fenster_bauen(bool unsichtbar) = 0;
  virtual Ergebnis<> tray_bauen(const TrayMenue& menue) = 0;
  // Runs the main loop until beenden; returns its exit code.
  virtual int laufen() = 0;

  // Any thread.
  virtual void ereignis_senden(std::string_view name, std::string nutzlast) = 0;
  virtual void benachrichtigen(std::string titel, std::string text) = 0;
  // Visible (a minimized window counts as visible); none without a window.
  virtual std::optional<bool> fenster_sichtbar() = 0;
  virtual void beenden(int code) = 0;
  virtual void im_hauptthread(std::function<void()> arbeit) = 0;

  // Main thread.
  virtual void fenster_zeigen() = 0;
  virtual void traymenue_setzen(const TrayMenue& menue) = 0;
  virtual bool kopieren(const std::string& text) = 0;
  // Opens an existing folder in the file manager; anything else fails.
  virtual bool ordner_oeffnen(const std::filesystem::path& ordner) = 0;
  // Shows the file manager with the item selected.
  virtual bool datei_zeigen(const std::filesystem::path& datei) = 0;

  // Block until the user has chosen; not on the main thread.  None when the
  // dialog was cancelled or could not be shown.
  virtual std::optional<std::vector<std::filesystem::path>> dateien_waehlen(bool ordner) = 0;
  virtual std::optional<std::filesystem::path> ordner_waehlen(std::optional<std::filesystem::path> start) = 0;
};

}  // namespace fennik::plattform::schale

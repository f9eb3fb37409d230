#pragma once
// The shell of the page tests: the page and its commands over HTTP on
// 127.0.0.1 (libsoup 3), events as Server-Sent Events, behind a random token
// and Host/Origin checks.  What the window shell would do on the desktop is
// recorded (notifications, opened folders, revealed files, the clipboard),
// dialogs answer from a queue the test fills, and the tray is clicked
// through test controls.  Without a server it serves the dispatcher tests
// as a recording shell.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "plattform/schale/schale.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GMainLoop GMainLoop;
typedef struct _GHashTable GHashTable;

namespace fennik::test {

class BrowserSchale final : public plattform::schale::Schale {
 public:
  BrowserSchale();
  ~BrowserSchale() override;

  // Listens on 127.0.0.1 on a free port; the page's address, or empty.
  std::string lauschen();

  void handler_setzen(plattform::schale::Handler handler) override;
  Ergebnis<> fenster_bauen(bool unsichtbar) override;
  Ergebnis<> tray_bauen(const plattform::schale::TrayMenue& menue) override;
  int laufen() override;

  void ereignis_senden(std::string_view name, std::string nutzlast) override;
  void benachrichtigen(std::string titel, std::string text) override;
  std::optional<bool> fenster_sichtbar() override;
  void beenden(int code) override;
  void im_hauptthread(std::function<void()> arbeit) override;

  void fenster_zeigen() override;
  void traymenue_setzen(const plattform::schale::TrayMenue& menue) override;
  bool kopieren(const std::string& text) override;
  bool ordner_oeffnen(const std::filesystem::path& ordner) override;
  bool datei_zeigen(const std::filesystem::path& datei) override;
  std::optional<std::vector<std::filesystem::path>> dateien_waehlen(bool ordner) override;
  std::optional<std::filesystem::path> ordner_waehlen(std::optional<std::filesystem::path> start) override;

  // For tests in the same process.
  void antwort_einreihen(nlohmann::json antwort);
  // Everything recorded, as the control "protokoll" answers it.
  nlohmann::json protokoll();
  const plattform::schale::Handler& handler() const { return handler_; }
  // Refuses what is not for us: true when the request may go on.
  bool anfrage_pruefen(const char* host, const char* origin, std::string_view pfad) const;
  const std::string& token() const { return token_; }
  unsigned port() const { return port_; }

 private:
  static void anfrage(SoupServer*, SoupServerMessage* msg, const char* pfad, GHashTable*, void* p);
  void steuern(SoupServerMessage* msg, std::string_view was, const std::string& koerper);
  void befehl(SoupServerMessage* msg, const std::string& koerper);

  plattform::schale::Handler handler_;
  std::mutex m_;
  nlohmann::json ereignisse_ = nlohmann::json::array();
  nlohmann::json benachrichtigt_ = nlohmann::json::array();
  nlohmann::json geoeffnet_ = nlohmann::json::array();
  nlohmann::json gezeigt_ = nlohmann::json::array();
  nlohmann::json kopiert_ = nlohmann::json::array();
  nlohmann::json gewaehlt_ = nlohmann::json::array();
  nlohmann::json tray_ = nullptr;
  std::deque<nlohmann::json> antworten_;
  bool fenster_ = false;
  bool sichtbar_ = false;
  int hervorgeholt_ = 0;
  int code_ = 0;

  std::string token_;
  unsigned port_ = 0;
  SoupServer* server_ = nullptr;
  GMainLoop* schleife_ = nullptr;
  // The open event streams and the watch on each one's socket; main thread.
  std::map<SoupServerMessage*, GSource*> hoerer_;
};

}  // namespace fennik::test

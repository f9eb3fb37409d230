#pragma once
// Reading a command's arguments: one JSON object from the page, looked up by
// key.  A refusal is the bridge's plain text naming the command and the key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plattform/fehler/ergebnis.h"
#include "proto/json.h"

namespace fennik::app {

class Argumente {
 public:
  // Text that is no JSON object gives an object without members.
  Argumente(std::string_view befehl, std::string_view text);

  Ergebnis<std::string> text(std::string_view schluessel) const;
  // A string or null; a missing key counts as null.
  Ergebnis<std::optional<std::string>> optionaler_text(std::string_view schluessel) const;
  Ergebnis<std::vector<std::string>> texte(std::string_view schluessel) const;
  // true or false.
  Ergebnis<bool> ja_nein(std::string_view schluessel) const;
  // The text as the page sent it.
  const std::string& roh() const { return roh_; }

 private:
  const proto::json::Wert* finden(std::string_view schluessel) const;
  Fehler fehlt(std::string_view schluessel) const;
  Fehler falsch(std::string_view schluessel, std::string_view erwartet) const;

  std::string befehl_;
  std::string roh_;
  proto::json::Wert objekt_;
};

}  // namespace fennik::app

#pragma once
// What a pairing needs of the shell: the event "koppeln" to the page, a
// desktop notification, whether the window "main" is visible and the
// language of the program's own texts.  The shell implements it over its
// application handle; tests record the calls.  All of it is called from
// worker threads of the run time and must return promptly.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fennik::kopplung {

class KoppelMelder {
 public:
  virtual ~KoppelMelder() = default;
  // Sends the object as the event "koppeln"; a failure is the shell's to drop.
  virtual void koppeln_melden(nlohmann::json inhalt) = 0;
  // Shows one desktop notification; a failure is dropped.
  virtual void benachrichtigen(std::string titel, std::string text) = 0;
  // Whether the window "main" is visible (a minimized one counts as
  // visible); none when there is no such window or the query failed.
  virtual std::optional<bool> fenster_sichtbar() = 0;
  // The program's own texts are English (else German).
  virtual bool englisch() = 0;
};

}  // namespace fennik::kopplung

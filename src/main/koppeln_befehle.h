#pragma once
// The command bodies of pairing by code: `koppeln_anbieten`,
// `koppeln_eingeben`, `koppeln_antwort` and `koppeln_abbrechen`, in the
// answer form of befehle.h.  Each event of a pairing reaches the shell's
// `Koppelanwendung` with the pairing's number.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "kopplung/koppelmelder.h"
#include "main/befehle.h"
#include "main/zustand.h"

namespace fennik::app {

// The part of the shell's application handle that a pairing reports to
// (event "koppeln", notifications).  From any thread; must return promptly.
class Koppelanwendung {
 public:
  virtual ~Koppelanwendung() = default;
  virtual void koppeln_melden(std::uint64_t versuch, kopplung::KoppelEreignis ereignis) = 0;
};

// Tasks.  koppeln_anbieten answers {"code":"123 456 789","versuch":…} or
// "netz"; koppeln_eingeben (argument "code") answers {"versuch":…} once the
// pairing runs, or "code_format".  Every event of the pairing carries its
// "versuch".
asio::awaitable<Antwort> koppeln_anbieten(Zustand& zustand, std::shared_ptr<Koppelanwendung> anwendung);
asio::awaitable<Antwort> koppeln_eingeben(Zustand& zustand, std::shared_ptr<Koppelanwendung> anwendung,
                                          std::string argumente);

// Answer at once, always null.  koppeln_antwort (argument "ja") answers the
// pending question; koppeln_abbrechen ends the pending offer and answers the
// pending question with no.
Antwort koppeln_antwort(Zustand& zustand, std::string argumente);
Antwort koppeln_abbrechen(Zustand& zustand);

}  // namespace fennik::app

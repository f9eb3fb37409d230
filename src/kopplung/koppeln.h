#pragma once
// Pairing two computers by code, the pieces the shell holds: the answer
// slot, the operations on the two pairing slots of the application state,
// and the time limits.
//
//   angebot.h      kopplung_anbieten / kopplung_erwarten: offer a code, wait
//   eingabe.h      kopplung_eingeben / kopplung_verbinden: dial a typed code
//   bestaetigung.h kopplung_bestaetigen: both users say yes or no
//   koppelergebnis.h, koppelmelder.h: the outcome, the shell's side
//   abschluss.h    kopplung_abschliessen: the new partner into the service

#include <chrono>
#include <mutex>
#include <optional>

#include "plattform/laufzeit/abbruch.h"
#include "plattform/laufzeit/einmalkanal.h"

namespace fennik::kopplung {

using namespace std::chrono_literals;
using Dauer = std::chrono::steady_clock::duration;

// How long an offered pairing code waits for a dialer.
inline constexpr Dauer KOPPELN_GUELTIGKEIT = 600s;

// Every time limit of a pairing; tests shorten them.
struct KoppelFristen {
  Dauer gueltigkeit = KOPPELN_GUELTIGKEIT;
  Dauer online = 15s;             // a new code endpoint coming online (outcome ignored)
  Dauer strom = 15s;              // the dialer's first stream
  Dauer hallo = 15s;              // its hallo
  Dauer ablehnung_pause = 300ms;  // after a refusal, so that the dialer can read it
  Dauer ende_pause = 300ms;       // after both said yes, before the close
  Dauer antwort = 300s;           // the own user's answer
  Dauer gegenseite = 310s;        // the peer's answer after an own yes
  Dauer nein_pause = 300ms;       // after sending an own no
  Dauer waehlen = 30s;            // dialing the offer
  Dauer angebot = 30s;            // the answer to the dialer's hallo
  Dauer schliessen = 2s;          // the dialer waiting for the offerer's close
};

// The slot for the user's answer to the pending pairing question.  The
// newest question owns it; the answer commands take the sender out.
struct AntwortPlatz {
  std::mutex sperre;
  std::optional<plattform::laufzeit::Einmalsender<bool>> sender;
};

// Takes the sender out of the slot and sends `ja` on it; nothing when the
// slot is empty or the question stopped waiting.
void antwort_geben(AntwortPlatz& platz, bool ja);

// The slot of the pending offer: its cancellation token under a lock.  The
// application state and the start of an offer share it.
struct VersuchPlatz {
  std::mutex sperre;
  std::optional<plattform::laufzeit::Abbruch> versuch;  // under sperre
};

// Takes the token out of the slot (under its lock) and cancels it.
void versuch_abbrechen(VersuchPlatz& platz);

}  // namespace fennik::kopplung

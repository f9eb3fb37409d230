#pragma once
// The greeting on a code endpoint, the same for a quick send and a pairing.
//
//  - hallo_pruefen (offering side): the caller's first stream is the control
//    stream, its first frame must be a hallo; then, stopping at the first
//    refusal, the protocol version, the check digits and the kind of offer;
//  - ablehnung_senden: one refusal, finished so that it arrives whole;
//  - code_waehlen (dialling side): dial the code endpoint by id, open the
//    control stream, write the hallo, read the answer; a refusal comes back
//    as its end reason.
// Whoever dials a code endpoint is a stranger until its hallo passed: what
// is read before has the short-message limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "code/endegrund.h"
#include "netz/endpunktbindung.h"
#include "plattform/quic/strom.h"
#include "proto/nachricht.h"

namespace fennik::code {

using Dauer = std::chrono::steady_clock::duration;

struct AnnahmeFristen {
  Dauer strom;            // the caller's first stream
  Dauer hallo;            // its hallo
  Dauer ablehnung_pause;  // after a refusal, so that the caller can read it
};
inline constexpr AnnahmeFristen ANNAHME_FRISTEN{std::chrono::seconds(15), std::chrono::seconds(15),
                                                std::chrono::milliseconds(300)};

// A caller whose hallo has been read.
struct Anrufer {
  plattform::quic::Strom steuer;
  proto::Nachricht::Hallo hallo;
};

// The first stream of `verbindung` and its first frame.  None after a
// time-out, a failure or a frame that is no hallo; nothing is sent then.
asio::awaitable<std::optional<Anrufer>> hallo_lesen(netz::Verbindung& verbindung, AnnahmeFristen fristen);

struct Begruessung {
  enum class Art : std::uint8_t {
    Weiter,        // silence, or refused for its version or kind: not counted
    FalscherCode,  // refused with falscher_code: counts as a failed attempt
    Bestanden,
  };
  Art art = Art::Weiter;
  std::optional<Anrufer> anrufer;  // Bestanden
};

// hallo_lesen, then the checks against the offer's check digits and kind.
asio::awaitable<Begruessung> hallo_pruefen(netz::Verbindung& verbindung, std::string pruefung, proto::HalloArt art,
                                           AnnahmeFristen fristen);

// Writes abgelehnt {grund}, finishes the send half (a stream released
// unfinished is reset, and a reset frame would not be sent again after a
// loss), waits `pause` so that the caller can read it.  Never fails.
asio::awaitable<void> ablehnung_senden(plattform::quic::SendeHaelfte& senden, proto::Grund grund, Dauer pause);

struct WaehlFristen {
  Dauer waehlen;  // the whole dial
  Dauer antwort;  // the answer, from the end of the hallo
};
inline constexpr WaehlFristen WAEHL_FRISTEN{std::chrono::seconds(30), std::chrono::seconds(30)};

// An answer to the hallo that is not a refusal.
struct Anruf {
  netz::Verbindung verbindung;
  plattform::quic::Strom steuer;
  proto::Nachricht antwort;
};

// Dials `ziel` by id alone from `endpunkt` and greets it with `hallo` as
// given; the answer may have up to `hoechstens` bytes.  NichtGefunden when
// the dial fails, Verbindung for a failed stream, write or read, the
// translated reason of an abgelehnt.  After a failure the connection and the
// stream are dropped without a close or a finish of their own.
asio::awaitable<std::variant<Anruf, EndeGrund>> code_waehlen(netz::Endpunkt endpunkt, netz::Schluessel ziel,
                                                             proto::Nachricht::Hallo hallo, std::size_t hoechstens,
                                                             WaehlFristen fristen);

}  // namespace fennik::code

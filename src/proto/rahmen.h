#pragma once
// Message frames on the streams of a peer connection: a 4-byte big-endian
// length, then one message as compact JSON.  Nothing more is written or read
// than the frame itself, so raw bytes after a "datei" frame are the next
// bytes the reader gets.  Neither operation has a time limit; callers put
// their own around them.

#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/quic/strom.h"
#include "proto/nachricht.h"

namespace fennik::proto {

// The largest body written or accepted, inclusive.
inline constexpr std::size_t NACHRICHT_MAX = 67108864;

// The limit for the messages that hold only a few names and flags: greetings
// and their answers (gruss, willkommen, abgelehnt), hallo and the pairing
// messages, annahme and fertig.  The longest a real one gets is a greeting
// with a folder name of 255 bytes and a device name, every character escaped:
// under 4 KiB.  Read with it, a peer that is not known yet, or one that only
// holds a code, can make a reader hold no more than this.
inline constexpr std::size_t KURZ_MAX = 16384;

// One frame as bytes: the 4-byte length, then the body.  A body above
// NACHRICHT_MAX is "Nachricht zu groß".
Ergebnis<std::string> rahmen_bilden(const Nachricht& nachricht);

// Writes one frame.  A body above NACHRICHT_MAX is refused with
// "Nachricht zu groß" before anything is written; stream errors are passed
// on unchanged.  The send half is not finished.
asio::awaitable<Ergebnis<>> nachricht_schreiben(plattform::quic::SendeHaelfte& senden, const Nachricht& nachricht);

// Reads one frame.  An end of stream before or inside it is IoArt::Dateiende;
// an announced length above NACHRICHT_MAX is "Nachricht zu groß" at once; a
// body that is no valid message is "Nachricht unlesbar" with the reader's
// error as its cause.  `hoechstens` lowers the limit for a reader that
// expects only small messages, so a peer cannot make it hold a large body.
// The body's buffer grows as its bytes arrive (to at most twice what came),
// so an announced length alone costs nothing.
asio::awaitable<Ergebnis<Nachricht>> nachricht_lesen(plattform::quic::EmpfangsHaelfte& empfangen,
                                                     std::size_t hoechstens = NACHRICHT_MAX);

}  // namespace fennik::proto

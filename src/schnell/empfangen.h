#pragma once
// The receiving side of a quick send.
//
//  - EmpfangsSitzung: one offer from its arrival to the end of its receive;
//  - angebot_holen: dial the offer's endpoint by id, greet it, read the offer
//    (the first connect and every reconnect);
//  - empfangssitzung_abbrechen: cancel from anywhere (command, tray);
//  - empfangsaufgabe_ausfuehren: the receive task started once per accepted
//    offer; it fetches every offered file into a folder, resumes after a
//    lost connection, reports through its EmpfangsMelder and closes the
//    receiver's endpoint at the end;
//  - endegrund_ermitteln: the end reason of the error that ends a receive.
//
// Locks: `leitung_sperre` is a plain mutex held only to copy, swap or close
// the connection; `steuerstrom_sperre` is an async permit whose holder may
// wait on the network.  Order: the slot of the application state before
// `leitung_sperre`; `steuerstrom_sperre` before `leitung_sperre`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "code/endegrund.h"
#include "netz/endpunktbindung.h"
#include "plattform/fehler/fehler.h"
#include "plattform/laufzeit/abbruch.h"
#include "plattform/laufzeit/sperre.h"
#include "plattform/quic/strom.h"
#include "proto/nachricht.h"
#include "schnell/fortschritt.h"

namespace fennik::schnell {

using code::EndeGrund;

struct EmpfangsSitzung {
  EmpfangsSitzung(netz::Endpunkt endpunkt_, netz::Schluessel sender_) : endpunkt(std::move(endpunkt_)), sender(sender_) {}

  std::string pruefung;      // check digits of the typed code, sent in every hallo
  std::string eigener_name;  // own device name, sent in every hallo
  std::string name;          // the sender's name, cleaned
  std::vector<proto::DateiInfo> dateien;  // as offered, unchecked
  std::uint64_t gesamt = 0;               // as offered
  netz::Endpunkt endpunkt;                // own endpoint: random identity, accepts nothing
  plattform::laufzeit::Abbruch abbruchsignal;
  const netz::Schluessel sender;  // the offer endpoint's id, dialled by id alone

  std::mutex leitung_sperre;
  netz::Verbindung leitung;  // under leitung_sperre

  plattform::laufzeit::Sperre steuerstrom_sperre;
  plattform::quic::Strom steuerstrom;  // only with a permit of steuerstrom_sperre

  // Set by the first acceptance: only one receive task ever runs per offer.
  std::atomic<bool> angenommen{false};

  // Test seam, empty in the program: called on the receive task after each
  // piece is in the partial file and reported, with the bytes done so far.
  // Set it before the receive task starts.
  std::function<void(std::uint64_t)> nach_stueck;
};

struct GeholtesAngebot {
  netz::Verbindung verbindung;
  plattform::quic::Strom steuerstrom;
  proto::Nachricht::Angebot angebot;  // its name not yet cleaned
};

// 30 s for the dial, 30 s for the answer to hallo.  On a failure after the
// dial the connection is dropped without a close of its own.
asio::awaitable<std::variant<GeholtesAngebot, EndeGrund>> angebot_holen(netz::Endpunkt endpunkt,
                                                                         netz::Schluessel sender,
                                                                         std::string pruefung,
                                                                         std::string eigener_name, bool fortsetzen);

// Cancels the token and closes the connection with 2 "abbruch".  Never fails.
void empfangssitzung_abbrechen(EmpfangsSitzung& sitzung);

struct EmpfangsEreignis {
  struct Laeuft {
    Fortschritt f;
    bool operator==(const Laeuft&) const = default;
  };
  struct Unterbrochen {
    bool operator==(const Unterbrochen&) const = default;
  };
  struct Fertig {
    Fortschritt f;
    std::filesystem::path ordner;
    std::uint32_t uebersprungen = 0;
    // Of the skipped: paths refused here (names that are not transferred, a
    // path that crosses an earlier one) and files the sender answered with
    // `fehlt`; the rest failed on this side.
    std::uint32_t namen = 0;
    std::uint32_t beim_absender = 0;
    std::uint64_t gespeichert = 0;  // bytes of the files that arrived
    bool operator==(const Fertig&) const = default;
  };
  struct Ende {
    EndeGrund grund;
    bool operator==(const Ende&) const = default;
  };
  std::variant<Laeuft, Unterbrochen, Fertig, Ende> wert;

  template <class T>
  const T* als() const { return std::get_if<T>(&wert); }
  bool operator==(const EmpfangsEreignis&) const = default;
};

// Called once per event, from the receive task, in order; returns promptly.
using EmpfangsMelder = std::function<void(EmpfangsEreignis)>;

// Hands exactly one Fertig or Ende to the melder as its last event, then
// closes the endpoint of the session.  Start it only after `angenommen` was
// set by the caller.
asio::awaitable<void> empfangsaufgabe_ausfuehren(std::shared_ptr<EmpfangsSitzung> sitzung,
                                                 std::filesystem::path ordner, EmpfangsMelder melder);

EndeGrund endegrund_ermitteln(const Fehler& fehler);

}  // namespace fennik::schnell

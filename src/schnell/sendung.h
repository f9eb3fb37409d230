#pragma once
// Starting a quick send: the running send (`SendeSitzung`), its fixed offer
// (`SendeAngebot`), the start itself and the cancel.
//
// `sendung_starten` lists the chosen files on the blocking pool, makes a
// code, binds the code endpoint (identity from the code's first six digits),
// waits for it to come online (at most `online_frist`), reports Bereit and
// spawns the send task, which serves the offer and closes the endpoint when
// it ends. The caller owns the application state's slot: it ends a previous
// send before and registers the new one after (cancelling whatever it finds
// there then).
//
// Lock order: the application state's slot before a session's leitung.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "code/verbindungscode.h"
#include "netz/endpunktbindung.h"
#include "pfad/dateiliste.h"
#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/abbruch.h"
#include "schnell/sendeereignis.h"

namespace fennik::schnell {

inline constexpr std::chrono::seconds SENDEN_GUELTIGKEIT{3600};

struct SendeSitzung {
  explicit SendeSitzung(netz::Endpunkt endpunkt_) : endpunkt(std::move(endpunkt_)) {}

  netz::Endpunkt endpunkt;  // closed by the send task at its end
  plattform::laufzeit::Abbruch abbruchsignal;

  std::mutex leitung_sperre;
  netz::Verbindung leitung;  // the connection being handled; empty when none
};

struct SendeAngebot {
  code::Verbindungscode code;
  std::string name;  // own device name
  std::vector<pfad::Angebotsdatei> dateien;
  std::uint64_t gesamt = 0;
};

// Cancels the token and closes the connection being handled with 2
// "abbruch". From any thread; never fails; again is harmless.
void sendesitzung_abbrechen(SendeSitzung& sitzung);

struct SendeStart {
  std::shared_ptr<SendeSitzung> sitzung;
  std::string code;  // display form, "123 456 789"
  std::uint32_t anzahl = 0;
  std::uint64_t gesamt = 0;
};

struct SendeOptionen {
  std::chrono::steady_clock::duration gueltigkeit = SENDEN_GUELTIGKEIT;
  std::chrono::steady_clock::duration online_frist = std::chrono::seconds(15);
  // How the code endpoint is bound (the program's defaults when left alone).
  plattform::quic::Bindeoptionen bindung = {};
};

enum class SendeFehler : std::uint8_t { NichtLesbar, Leer, Netz, ZuGross };

// The key the page gets for an error of sendung_starten: "nicht_lesbar",
// "leer", "netz", "zu_gross" (the offer's file list does not fit one
// message). Never prose: anything else counts as "nicht_lesbar".
std::string_view sendefehler_schluessel(const Fehler& fehler);

// The send task is spawned on a new strand of the calling task's executor.
// Errors: Fehler::eigen(SendeFehler, key).
asio::awaitable<Ergebnis<SendeStart>> sendung_starten(std::vector<std::filesystem::path> pfade,
                                                      std::string eigener_name, SendeMelder melder,
                                                      SendeOptionen optionen = {});

}  // namespace fennik::schnell

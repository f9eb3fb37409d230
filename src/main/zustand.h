#pragma once
// The application state `Zustand` that the shell hands to every command: the
// running service, the answer slot of a pairing question, the running quick
// send, the current quick receive and the pending pairing offer.
//
// Each slot is a plain mutex over its value, held only to take, put or copy
// it (and, where a command says so, to cancel what it took), never across a
// wait and never two at once.

#include <memory>
#include <mutex>
#include <optional>

#include "dienst/dienst.h"
#include "kopplung/koppeln.h"
#include "main/laeufe.h"
#include "plattform/laufzeit/abbruch.h"
#include "plattform/laufzeit/einmalkanal.h"
#include "schnell/empfangen.h"
#include "schnell/sendung.h"

namespace fennik::app {

// The slot for the user's answer to a pending pairing question: the
// pairing's own type.
using AntwortPlatz = kopplung::AntwortPlatz;

struct Zustand {
  explicit Zustand(std::shared_ptr<dienst::Dienst> betrieb_);
  Zustand(const Zustand&) = delete;
  Zustand& operator=(const Zustand&) = delete;

  const std::shared_ptr<dienst::Dienst> betrieb;
  const std::shared_ptr<AntwortPlatz> antwort_sender;

  // How the endpoints of a quick send and a quick receive are bound: the
  // program's defaults, unless set before the first command.
  plattform::quic::Bindeoptionen bindung;

  std::mutex sendung_sperre;
  std::shared_ptr<schnell::SendeSitzung> sendung;  // under sendung_sperre

  std::mutex empfang_sperre;
  std::shared_ptr<schnell::EmpfangsSitzung> empfang;  // under empfang_sperre
  std::uint64_t empfang_nr = 0;                       // its number in `laeufe`, under empfang_sperre

  const std::shared_ptr<kopplung::VersuchPlatz> koppelversuch = std::make_shared<kopplung::VersuchPlatz>();

  // The numbers of the running send, receive and pairing, for their events
  // and for a page that loads anew.
  const std::shared_ptr<Laeufe> laeufe = std::make_shared<Laeufe>();
};

}  // namespace fennik::app

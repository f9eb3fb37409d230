#pragma once
// The task of one shared folder (`ordner_betreuen`): it waits for its
// cancellation, a wake-up (then 1.5 s more) or its 60-second tick; a round
// (cut short by the folder's or the service's cancellation)
// rescans the folder and, when the rescan or a session changed something or
// the round came from the tick, syncs with every member partner in turn as
// the dialling side.  A member that finds the folder busy ("beschaeftigt")
// is tried once more after a random pause of 0.5 to 3 s.
//
// `abgleichhaken` gives the service this task and the answering side of a
// sync greeting; the program and the tests hand it to `dienst_starten`.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "dienst/arbeiter.h"
#include "dienst/dienst.h"

namespace fennik::ordner {

inline constexpr auto ORDNER_TAKT = std::chrono::seconds(60);
inline constexpr auto WECK_PAUSE = std::chrono::milliseconds(1500);
inline constexpr auto SYNC_ANTWORT_FRIST = std::chrono::seconds(30);

asio::awaitable<void> ordner_betreuen(std::weak_ptr<dienst::Dienst> dienst,
                                      std::shared_ptr<dienst::OrdnerArbeiter> arbeiter);

// The answering side's session on a sync greeting's stream: the partner's
// conflicts are reported from its result.
asio::awaitable<void> abgleich_beantworten(std::shared_ptr<dienst::Dienst> dienst,
                                           std::shared_ptr<dienst::OrdnerArbeiter> arbeiter,
                                           netz::Verbindung verbindung, plattform::quic::Strom& strom,
                                           std::string partner_id);

// Awaited twice in each attempt at a member: once the permit is held, before
// the dial (`beantwortet` false), and once the member's welcome or refusal
// is in and recorded (true); `versuch` is 0, or 1 for the retry after
// "beschaeftigt".  Also once at the start of every round that is not paused,
// before its rescan takes the permit (`versuch` RUNDE_BEGINNT): a round that
// comes on top (a due tick, a wake-up given meanwhile) can be held there
// without blocking the partner.  Lets a test line up both sides of a pair.
using Anrufhaken = std::function<asio::awaitable<void>(int versuch, bool beantwortet)>;
inline constexpr int RUNDE_BEGINNT = -1;

dienst::Abgleichhaken abgleichhaken(Anrufhaken anrufhaken = {});

}  // namespace fennik::ordner

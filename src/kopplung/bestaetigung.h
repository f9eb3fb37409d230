#pragma once
// The confirmation both computers of a pairing run on the pairing stream:
// ask the own user, send the answer, and after an own yes read the peer's.
// Yes only when both users said yes.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kopplung/koppelergebnis.h"
#include "kopplung/koppelmelder.h"
#include "kopplung/koppeln.h"
#include "plattform/quic/strom.h"

namespace fennik::kopplung {

// None when both users said yes; else Abgelehnt (the peer's user said no),
// AbgebrochenHier (the own user said no, did not answer in time, or a newer
// question took the slot) or Verbindung (the stream failed).  Neither the
// stream nor the connection is closed here.
asio::awaitable<std::optional<EndeGrund>> kopplung_bestaetigen(std::shared_ptr<KoppelMelder> melder,
                                                               std::shared_ptr<AntwortPlatz> antwort_sender,
                                                               std::string name,
                                                               plattform::quic::SendeHaelfte& senden,
                                                               plattform::quic::EmpfangsHaelfte& empfangen,
                                                               KoppelFristen fristen = {});

}  // namespace fennik::kopplung

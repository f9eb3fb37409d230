#pragma once
// The typing side of a pairing: the typed code is dialled from the service
// endpoint, so that the offerer learns this computer's id from the
// connection itself.  The offerer answers with its name and id, both users
// confirm, and the service stores the outcome.
//
// The offerer's id is taken from its answer: the connection proves only
// the code's key, which anyone who knows the six digits can hold.  The
// users' confirmation of the shown name is the safeguard.

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "code/verbindungscode.h"
#include "dienst/dienst.h"
#include "kopplung/koppelmelder.h"
#include "kopplung/koppeln.h"

namespace fennik::kopplung {

// Starts kopplung_verbinden for the typed text; false (nothing started)
// when the text is no code.  Touches no slot and cancels nothing.
bool kopplung_eingeben(std::shared_ptr<KoppelMelder> melder, std::shared_ptr<AntwortPlatz> antwort_sender,
                       std::shared_ptr<dienst::Dienst> dienst, std::string_view code_text,
                       KoppelFristen fristen = {});

// The task of one typed code; ends with kopplung_abschliessen.
asio::awaitable<void> kopplung_verbinden(std::shared_ptr<KoppelMelder> melder,
                                         std::shared_ptr<AntwortPlatz> antwort_sender,
                                         std::shared_ptr<dienst::Dienst> dienst, code::Verbindungscode code,
                                         KoppelFristen fristen = {});

}  // namespace fennik::kopplung

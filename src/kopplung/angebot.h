#pragma once
// The offering side of a pairing: a fresh code, a short-lived endpoint whose
// key comes from the code, and a task that waits up to ten minutes for the
// computer that dials it.  The first dialer with the right check digits
// gets this computer's name and id, then both users confirm.  At most one
// offer is pending: a new one cancels the one before.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "code/verbindungscode.h"
#include "dienst/dienst.h"
#include "kopplung/koppelmelder.h"
#include "kopplung/koppeln.h"
#include "netz/endpunktbindung.h"
#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/abbruch.h"

namespace fennik::kopplung {

// Cancels the pending offer, binds the code endpoint, waits for it to come
// online (at most `fristen.online`, the outcome ignored), stores the new
// offer's token in the slot `versuch` and starts kopplung_erwarten.  Answers the code in its
// display form; the only error is the binding's.
asio::awaitable<Ergebnis<std::string>> kopplung_anbieten(std::shared_ptr<KoppelMelder> melder,
                                                         std::shared_ptr<AntwortPlatz> antwort_sender,
                                                         std::shared_ptr<dienst::Dienst> dienst,
                                                         std::shared_ptr<VersuchPlatz> versuch,
                                                         KoppelFristen fristen = {});

// The task of one offer.  Ends after one confirmation exchange, a cancel of
// `abbruch`, the deadline or the third wrong code; reports through
// kopplung_abschliessen exactly once, then closes `endpunkt`.
asio::awaitable<void> kopplung_erwarten(std::shared_ptr<KoppelMelder> melder,
                                        std::shared_ptr<AntwortPlatz> antwort_sender, code::Verbindungscode code,
                                        std::shared_ptr<dienst::Dienst> dienst, netz::Endpunkt endpunkt,
                                        plattform::laufzeit::Abbruch abbruch, KoppelFristen fristen = {});

}  // namespace fennik::kopplung

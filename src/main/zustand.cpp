/*
 * Builds the state around the service and creates the pairing's answer slot.
 */
#include "main/zustand.h"

namespace fennik::app {

Zustand::Zustand(std::shared_ptr<dienst::Dienst> betrieb_)
    : betrieb(std::move(betrieb_)), antwort_sender(std::make_shared<AntwortPlatz>()) {}

}  // namespace fennik::app

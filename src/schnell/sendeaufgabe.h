#pragma once
// Serving an offer: the task of one quick send.
//
// Until the validity runs out it takes callers one at a time on the code
// endpoint: checks the greeting (version, check digits, kind, the bound
// receiver), shows the offer, lets one receiver accept it, spawns one file
// server per file stream, reports progress every 300 ms and ends with one
// final report. A receiver whose connection is lost may come back with the
// same identity and resume; the validity then starts anew. The third wrong
// code ends the send.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "schnell/sendeereignis.h"
#include "schnell/sendung.h"

namespace fennik::schnell {

// Runs angebot_anbieten, reports its Ende if any, closes the endpoint.
asio::awaitable<void> sendeaufgabe_ausfuehren(std::chrono::steady_clock::duration gueltigkeit,
                                              std::shared_ptr<SendeSitzung> sitzung,
                                              std::shared_ptr<const SendeAngebot> angebot, SendeMelder melder);

// An Ende, or none after a completed transfer (its Fertig already reported).
asio::awaitable<std::optional<SendeEreignis>> angebot_anbieten(std::chrono::steady_clock::duration gueltigkeit,
                                                               std::shared_ptr<SendeSitzung> sitzung,
                                                               std::shared_ptr<const SendeAngebot> angebot,
                                                               SendeMelder melder);

}  // namespace fennik::schnell

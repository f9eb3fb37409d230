#pragma once
// Talking to one partner outside a folder sync: dialling it, one greeting
// exchange, and the three one-off message tasks of the removal commands.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "dienst/dienst.h"
#include "proto/nachricht.h"

namespace fennik::dienst {

inline constexpr auto VERBINDEN_FRIST = std::chrono::seconds(20);
inline constexpr auto ANTWORT_FRIST = std::chrono::seconds(20);

// Dials the partner by its id alone (the endpoint finds its addresses), on
// the partner protocol, within 20 s.  An id that is no valid key fails at
// once, with nothing dialled.
asio::awaitable<Ergebnis<netz::Verbindung>> partner_verbinden(std::shared_ptr<Dienst> dienst, std::string partner_id);

// One greeting with `anliegen`, one answer, the connection closed with
// 0 "ende".  Success: no reason when the partner answered "willkommen", its
// reason when it answered "abgelehnt"; both count as contact.
asio::awaitable<Ergebnis<std::optional<proto::Grund>>> partner_ansprechen(std::shared_ptr<Dienst> dienst,
                                                                          std::string partner_id,
                                                                          proto::Anliegen anliegen);

// The tasks of the removal commands; every outcome is dropped.
asio::awaitable<void> entkopplung_mitteilen(std::shared_ptr<Dienst> dienst, std::string partner_id);
asio::awaitable<void> absage_mitteilen(std::shared_ptr<Dienst> dienst, std::string ordner_id, std::string partner_id);
asio::awaitable<void> absagen_mitteilen(std::shared_ptr<Dienst> dienst, std::string ordner_id,
                                        std::vector<std::string> partner_ids);

}  // namespace fennik::dienst

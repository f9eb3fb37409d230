#pragma once
// Answering the greetings of partners on the service endpoint: one task per
// incoming connection, one greeting, one answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "dienst/dienst.h"
#include "plattform/quic/endpunkt.h"

namespace fennik::dienst {

inline constexpr auto STROM_FRIST = std::chrono::seconds(15);
inline constexpr auto GRUSS_FRIST = std::chrono::seconds(15);
inline constexpr auto SCHLIESS_FRIST = std::chrono::seconds(3);
inline constexpr auto SITZUNG_SCHLIESS_FRIST = std::chrono::seconds(5);
// How long a caller that takes over waits for its old session to end.
inline constexpr auto ABLOESE_FRIST = std::chrono::seconds(5);

// Completes the handshake, reads one greeting from the first stream, checks
// that the peer is a partner speaking version 1, acts on the purpose and
// answers.  Every failure ends the task silently.
asio::awaitable<void> gruss_beantworten(std::shared_ptr<Dienst> dienst, plattform::quic::Eingehend eingehend);

// The folder setting when its members hold the partner, else none.
std::optional<OrdnerEinst> mitglied_pruefen(std::optional<OrdnerEinst> ordner, std::string_view partner_id);

// Settings changes of incoming greetings; each saves and reports.
// An invitation is entered only when neither a shared folder nor a pending
// invitation has its folder id; look-up and entry happen under one hold of
// the lock, so two equal invitations arriving together give one entry.
// True when it was entered.
bool einladung_eintragen(Dienst& dienst, const std::string& ordner_id, std::string_view name, std::string_view von);
void absage_eintragen(Dienst& dienst, std::string_view ordner_id, std::string_view partner_id);
void einladung_erledigen(Dienst& dienst, std::string_view ordner_id, std::string_view partner_id);

}  // namespace fennik::dienst

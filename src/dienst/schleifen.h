#pragma once
// The two long-running tasks of the service: the accept loop, which hands
// every incoming partner connection to a task of its own, and the partner
// loop, which delivers invitations and greets partners not heard from lately.
// Both hold the service weakly and end with its cancellation.

#include <memory>

#include <asio/awaitable.hpp>

#include "dienst/dienst.h"

namespace fennik::dienst {

inline constexpr auto RUNDEN_ABSTAND = std::chrono::seconds(60);
// A partner heard from less than this long ago is not greeted.
inline constexpr std::int64_t GRUSS_ABSTAND_MS = 40000;

asio::awaitable<void> verbindungen_annehmen(std::weak_ptr<Dienst> dienst, netz::Endpunkt endpunkt,
                                            plattform::laufzeit::Abbruch abschaltung);

asio::awaitable<void> partner_pflegen(std::weak_ptr<Dienst> dienst, plattform::laufzeit::Abbruch abschaltung);

// One round of the partner loop.
asio::awaitable<void> partner_runde(std::shared_ptr<Dienst> dienst);

}  // namespace fennik::dienst

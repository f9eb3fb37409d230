#pragma once
// Serving the partner's file requests during a sync session: one task
// accepts the partner's new streams until it is stopped or the connection
// takes no more, one detached task per stream answers its single `hole`.
// Only a live manifest entry with the requested hash is served, read beneath
// the root without following a link; the body goes out with the shared
// body transfer from the requested offset.

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "dienst/arbeiter.h"
#include "netz/endpunktbindung.h"
#include "plattform/laufzeit/abbruch.h"
#include "plattform/quic/strom.h"

namespace fennik::ordner {

// Counts each request taken and each byte served: the partner is still at work.
using Lieferzaehler = std::shared_ptr<std::atomic<std::uint64_t>>;

asio::awaitable<void> anfragen_bedienen(netz::Verbindung verbindung, std::shared_ptr<dienst::OrdnerArbeiter> arbeiter,
                                        plattform::laufzeit::Abbruch halt, Lieferzaehler geliefert);

// A request that does not arrive within the folder's inactivity limit is dropped.
asio::awaitable<Ergebnis<>> datei_liefern(std::shared_ptr<dienst::OrdnerArbeiter> arbeiter,
                                          plattform::quic::Strom strom, Lieferzaehler geliefert);

}  // namespace fennik::ordner

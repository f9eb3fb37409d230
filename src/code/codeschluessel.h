#pragma once
// The offer endpoint's key from the first six digits of a connection code.
//
// The offering side binds its short-lived endpoint with
// `codeschluessel_ableiten(kennung)`; the dialing side computes the same
// public key with `code_id_ableiten(kennung)` and dials it, so nothing has to
// be looked up.  Seed = BLAKE3 derive_key(ABLEITUNGSKONTEXT, kennung), taken as
// an Ed25519 secret seed.  The same digits give the same key everywhere.

#include <string_view>

#include "plattform/quic/identitaet.h"

namespace fennik::code {

// Fixed for good: a different text means computers no longer find each other.
inline constexpr std::string_view ABLEITUNGSKONTEXT =
    "qel-fennik 2024-11-02 09:14:37 Verbindungscode Endpunkt v1";
static_assert(ABLEITUNGSKONTEXT.size() == 58);

// Seed and public key of the offer endpoint.
plattform::quic::Identitaet codeschluessel_ableiten(std::string_view kennung);

// Only the public key, the id to dial; the secret parts are wiped.
plattform::quic::Schluessel code_id_ableiten(std::string_view kennung);

}  // namespace fennik::code

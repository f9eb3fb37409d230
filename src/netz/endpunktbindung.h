#pragma once
// Binding the peer endpoints of the program.
//
// Four kinds of endpoint are bound here, each with its own identity: the
// service endpoint (partners, ALPN_ABGLEICH), the offer endpoints of a quick
// send and of a pairing (ALPN_CODE, key derived from the code) and the
// receiver's endpoint of a quick receive (new identity, accepts nothing).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/quic/endpunkt.h"
#include "plattform/quic/identitaet.h"

namespace fennik::netz {

using plattform::quic::Endpunkt;
using plattform::quic::Schluessel;
using plattform::quic::Verbindung;

// Everything between paired partners.
inline constexpr std::string_view ALPN_ABGLEICH = "qel-fennik/abgleich/1";
// Quick transfer and pairing by code.
inline constexpr std::string_view ALPN_CODE = "qel-fennik/code/1";

// The secret key of an endpoint identity: the 32-byte Ed25519 seed together
// with its public key, the endpoint's id.
class Geheimschluessel {
 public:
  explicit Geheimschluessel(const plattform::quic::Saat& saat)
      : identitaet_(plattform::quic::Identitaet::aus_saat(saat)) {}
  static Geheimschluessel neu() { return Geheimschluessel(plattform::quic::Identitaet::neu()); }

  const plattform::quic::Saat& saat() const { return identitaet_.saat(); }
  const Schluessel& oeffentlich() const { return identitaet_.oeffentlich(); }

 private:
  explicit Geheimschluessel(plattform::quic::Identitaet i) : identitaet_(std::move(i)) {}
  plattform::quic::Identitaet identitaet_;
};

// Binds an endpoint on the calling task's run time; its socket loop runs on a
// strand of its own there, never behind the calling task. Without a key it
// gets a new random identity; with an empty list it accepts nothing and only
// dials.
// The only failure is the binding's own error, passed on unchanged.
// `optionen`: how the endpoint finds and is found (plattform/quic/endpunkt.h).
asio::awaitable<Ergebnis<Endpunkt>> endpunkt_binden(std::optional<Geheimschluessel> schluessel,
                                                    std::vector<std::string_view> protokolle,
                                                    plattform::quic::Bindeoptionen optionen);
// With the program's defaults. (Not a default argument: g++ 12 cannot build
// the callers' coroutine frames around that temporary.)
asio::awaitable<Ergebnis<Endpunkt>> endpunkt_binden(std::optional<Geheimschluessel> schluessel,
                                                    std::vector<std::string_view> protokolle);

}  // namespace fennik::netz

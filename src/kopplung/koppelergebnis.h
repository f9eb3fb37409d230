#pragma once
// The outcome of one pairing attempt, as both pairing tasks hand it to the
// service: the peer (its cleaned device name and the public key of its
// service endpoint) or the reason the attempt ended.

#include <string>
#include <utility>
#include <variant>

#include "code/endegrund.h"
#include "plattform/quic/identitaet.h"

namespace fennik::kopplung {

using code::EndeGrund;

struct Gekoppelt {
  std::string name;                // cleaned
  plattform::quic::Schluessel id;  // the peer's long-lived identity

  bool operator==(const Gekoppelt&) const = default;
};

struct KoppelErgebnis {
  std::variant<Gekoppelt, EndeGrund> wert;

  KoppelErgebnis(Gekoppelt g) : wert(std::move(g)) {}
  KoppelErgebnis(EndeGrund g) : wert(g) {}

  const Gekoppelt* gekoppelt() const { return std::get_if<Gekoppelt>(&wert); }
  const EndeGrund* grund() const { return std::get_if<EndeGrund>(&wert); }

  bool operator==(const KoppelErgebnis&) const = default;
};

}  // namespace fennik::kopplung

#pragma once
// The world of the stories across NATs: computer 0 behind the random-port
// NAT, computer 1 behind the port-preserving one (unless others are asked
// for), a coturn and a DHT node in the public net, a DHT node of each
// computer's own, endpoints bound so that only the DHT brings them together. Header only: its users link fennik_quic.

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "plattform/dht/dht.h"
#include "plattform/quic/endpunkt.h"
#include "plattform/quic/kern.h"
#include "tests/netzwelt/welt.h"
#include "tests/quic/einblick.h"

namespace fennik::test {

struct Fernwelt {
  std::unique_ptr<Welt> welt;
  std::shared_ptr<plattform::dht::Dht> knoten;  // the public net's DHT node

  // Empty `welt` with `grund` when this machine cannot make namespaces.
  static Fernwelt bauen(std::string& grund, const std::vector<std::string>& turn_zusatz = {},
                        const std::vector<Nat>& nats = {Nat::Zufall, Nat::Portgleich}) {
    Fernwelt f;
    f.welt = Welt::bauen(nats, grund);
    if (!f.welt) return f;
    f.welt->turn_starten(turn_zusatz);
    f.welt->zweite_server_adresse_anlegen();
    plattform::dht::Einstellungen d;
    d.lauschen = Welt::zweite_server_adresse().to_string() + ":0";
    auto k = im(f.welt->netz(), [&] { return plattform::dht::Dht::starten(d); });
    if (!k) throw std::runtime_error("DHT-Knoten im öffentlichen Netz: " + k.fehler().beschreibung());
    f.knoten = *k;
    return f;
  }

  static plattform::turn::KlientEinstellungen turn_zugang() {
    plattform::turn::KlientEinstellungen t;
    t.server = {Welt::server_adresse(), 3478};
    t.zugang = {Coturn::BENUTZER, Coturn::PASSWORT};
    return t;
  }

  // A DHT node of computer `i`, joining through the public one.
  Ergebnis<std::shared_ptr<plattform::dht::Dht>> knoten_starten(std::size_t i) const {
    const auto& st = welt->standort(i);
    plattform::dht::Einstellungen d;
    d.knoten = {Welt::zweite_server_adresse().to_string() + ":" + std::to_string(knoten->port())};
    d.lauschen = st.adresse.to_string() + ":0";
    d.neuversuch = std::chrono::seconds(1);
    return im(st.rechner, [&] { return plattform::dht::Dht::starten(d); });
  }

  // The namespace's addresses published and looked up, no record folder, the
  // computer's own DHT node.
  static plattform::quic::Bindeoptionen bindung(std::shared_ptr<plattform::dht::Dht> dht,
                                               std::vector<plattform::turn::KlientEinstellungen> turn) {
    plattform::quic::Bindeoptionen o;
    o.entdeckung.nur_loopback = false;
    o.entdeckung.ordner = std::string();
    o.entdeckung.dht = std::move(dht);
    o.turn = std::move(turn);
    return o;
  }
};

// Where the open connection of `e` to `peer` sends its packets.
inline std::optional<asio::ip::udp::endpoint> fern_zu(const plattform::quic::Endpunkt& e,
                                                      const plattform::quic::Schluessel& peer) {
  std::optional<asio::ip::udp::endpoint> ziel;
  je_verbindung(e, [&](const plattform::quic::intern::VerbKern& v) {
    if (v.z != plattform::quic::intern::VZustand::Offen || v.gegenstelle != peer) return false;
    asio::ip::udp::endpoint aus;
    std::memcpy(aus.data(), &v.fern, v.fernlen);
    auto a = aus.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) aus.address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
    ziel = aus;
    return true;
  });
  return ziel;
}

// The relayed address of the endpoint's first TURN server, once allocated.
inline std::optional<asio::ip::udp::endpoint> relay_von(const plattform::quic::Endpunkt& e) {
  auto k = plattform::quic::intern::Einblick::kern(e);
  std::lock_guard l(k->m);
  if (k->relais.empty() || k->relais[0]->klient.zustand() != plattform::turn::Klient::Zustand::Zugeteilt)
    return std::nullopt;
  return k->relais[0]->klient.relay();
}

}  // namespace fennik::test

#pragma once
// Asking the router for a UDP port mapping: PCP (a MAP request of our own,
// libnatpmp speaks only the older protocol), NAT-PMP (libnatpmp) and UPnP
// IGD (miniupnpc). Blocking: every call here belongs on the blocking pool.
// Each call is bounded in time (discovery, PCP and NAT-PMP by `suche`,
// UPnP's HTTP requests by miniupnpc's own socket time-outs).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::portweiterleitung {

enum class Verfahren : std::uint8_t { Pcp, NatPmp, Upnp };

struct Abbildung {
  asio::ip::udp::endpoint aussen;  // what the world reaches
  std::uint16_t innen = 0;         // our local UDP port
  Verfahren verfahren = Verfahren::NatPmp;
  // Granted lease; zero: permanent until removed.
  std::chrono::seconds lebensdauer{0};
  bool operator==(const Abbildung&) const = default;
};

struct Suche {
  // How long discovery and a NAT-PMP exchange may take.
  std::chrono::milliseconds dauer{2000};
  // Local IPv4 address or interface name that SSDP multicast leaves from;
  // empty: the system's choice.
  std::string schnittstelle;
  // The PCP and NAT-PMP gateway; unset: the default route's.
  std::optional<asio::ip::address_v4> gateway;
};

// One router that answered, kept for renewal and removal.
class Router {
 public:
  virtual ~Router() = default;
  virtual Verfahren verfahren() const = 0;
  // Maps `innen` (ours) to an external port, preferring `wunsch`; again with
  // the same values it renews.
  virtual Ergebnis<Abbildung> abbilden(std::uint16_t innen, std::uint16_t wunsch,
                                       std::chrono::seconds lebensdauer) = 0;
  virtual Ergebnis<> entfernen(const Abbildung& abbildung) = 0;
};

Ergebnis<std::unique_ptr<Router>> pcp_finden(const Suche& suche);
Ergebnis<std::unique_ptr<Router>> natpmp_finden(const Suche& suche);
Ergebnis<std::unique_ptr<Router>> upnp_finden(const Suche& suche);

}  // namespace fennik::plattform::portweiterleitung

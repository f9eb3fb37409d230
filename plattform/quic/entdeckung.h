#pragma once
// Address look-up by public key for the peer endpoint.
//
// An endpoint publishes a signed address record (its id, its addresses, the
// UDP port of its socket, the time) and finds the addresses of other
// endpoints by their id. Three ways, all used together; the first valid
// record found wins:
//  - a record folder shared by all endpoints of one machine;
//  - UDP multicast on the local network (queries and answers);
//  - the public DHT (plattform/dht), across networks. Its records must be
//    checked like the others: valid signature, the id asked for, fresh.
//    Their loopback and link-local addresses are not dialled.
// With FENNIK_NUR_LOOPBACK=1 only loopback is used: records name only
// 127.0.0.1 and ::1, and multicast leaves through loopback only
// (IP_MULTICAST_IF 127.0.0.1, TTL 0).
//
// What the endpoint relies on (implemented in entdeckung*.cpp):
//  - The constructor does no I/O. `ausfuehrer` runs all background work
//    (multicast answering, republishing).
//  - `veroeffentlichen()` writes the own record to the record folder and
//    starts answering multicast queries for the own id; it returns once the
//    record is readable by other endpoints of the machine. Called once.
//  - `suchen(id, frist)` gives the UDP endpoints found for `id` (records
//    whose signature checks against `id`; never the own record's issuer for
//    another key), empty when nothing was found within `frist`. It returns
//    as soon as something was found. Callable concurrently from any thread
//    and any executor, also before `veroeffentlichen()`.
//  - `beenden()` withdraws the own record, stops all background work and
//    makes pending `suchen` calls return soon; idempotent, callable from
//    any thread. The destructor may follow at once.
//  - The own record follows the machine's addresses as they change
//    (netlink): signed and published again, announced by multicast.
//  - No exceptions leave these functions.
//  - `zusatz_setzen(quelle, adressen)` adds addresses of the own record
//    that come from elsewhere than the own interfaces (see Adressquelle):
//    they replace whatever that source gave before, and when the list
//    changed the record is signed and published again on every way at
//    once. Callable from any thread, before or after `veroeffentlichen()`.
//    Under loopback-only discovery only loopback ones are kept.
// The endpoint turns IPv4 addresses into v4-mapped ones itself.
//
// A record holds at most MAX_ADRESSEN addresses: the own interfaces' come
// first (loopback, IPv4, global IPv6, link-local IPv6), cut short so that
// the added ones fit, which follow in the order of Adressquelle.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "plattform/dht/dht.h"
#include "plattform/quic/identitaet.h"

namespace fennik::plattform::quic {

// Where an added address of the own record comes from. Each source has one
// list of its own, replaced as a whole.
enum class Adressquelle : std::uint8_t {
  Router,    // a port the router maps to our socket (port mapping)
  Reflexiv,  // our socket as a server outside sees it (server-reflexive)
  Relay,     // an address relayed to our socket by a relay server
};

struct Entdeckungsoptionen {
  // Loopback only; none: as FENNIK_NUR_LOOPBACK says. Tests that run
  // endpoints in network namespaces of their own set false, so that the
  // namespaces' addresses are published and looked up.
  std::optional<bool> nur_loopback;
  // The record folder; none: FENNIK_ADRESSORDNER, else the user's runtime
  // folder; an empty string: no record folder at all.
  std::optional<std::string> ordner;
  // The DHT node to use. None: the process's own, started at the first
  // need and shared by all its endpoints; it joins through the nodes of
  // FENNIK_DHT_KNOTEN, else the public routers. Under FENNIK_NUR_LOOPBACK
  // the process has one only when FENNIK_DHT_KNOTEN is set.
  std::shared_ptr<dht::Dht> dht;
  bool ohne_dht = false;
  // Publish the own record in the DHT too (nobody dials an endpoint that
  // accepts no protocol).
  bool im_dht_veroeffentlichen = true;
};

// FENNIK_NUR_LOOPBACK as discovery reads it: anything but an explicit "0"
// keeps it on loopback.
bool nur_loopback_gewuenscht();

class Entdeckung {
 public:
  Entdeckung(asio::any_io_executor ausfuehrer, const Identitaet& identitaet, std::uint16_t port,
             Entdeckungsoptionen optionen = {});
  ~Entdeckung();
  Entdeckung(const Entdeckung&) = delete;
  Entdeckung& operator=(const Entdeckung&) = delete;

  asio::awaitable<void> veroeffentlichen();
  asio::awaitable<std::vector<asio::ip::udp::endpoint>> suchen(Schluessel id, std::chrono::milliseconds frist);
  void zusatz_setzen(Adressquelle quelle, std::vector<asio::ip::udp::endpoint> adressen);
  // The own addresses a peer might reach directly: Router and Reflexiv
  // ones first, then the own interfaces'; no relayed ones.
  std::vector<asio::ip::udp::endpoint> direkte_adressen() const;
  // Whether the DHT is one of the ways (its look-ups take longer).
  bool mit_dht() const;
  // Returns when an address, a link or a route of this machine's network
  // (namespace) came up, after the record followed it, or once discovery ended.
  asio::awaitable<void> netzwechsel_abwarten();
  void beenden();

 private:
  struct Kern;
  std::shared_ptr<Kern> kern_;
};

}  // namespace fennik::plattform::quic

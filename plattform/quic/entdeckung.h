#pragma once
// Address look-up by public key for the peer endpoint.
//
// An endpoint publishes a signed address record (its id, its addresses, the
// UDP port of its socket, the time) and finds the addresses of other
// endpoints by their id. Two ways, both used together:
//  - a record folder shared by all endpoints of one machine;
//  - UDP multicast on the local network (queries and answers).
// With FENNIK_NUR_LOOPBACK=1 only loopback is used: records name only
// 127.0.0.1 and ::1, and multicast leaves through loopback only
// (IP_MULTICAST_IF 127.0.0.1, TTL 0).
//
// What the endpoint relies on (implemented in entdeckung.cpp):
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
//  - No exceptions leave these functions.
// The endpoint turns IPv4 addresses into v4-mapped ones itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "plattform/quic/identitaet.h"

namespace fennik::plattform::quic {

class Entdeckung {
 public:
  Entdeckung(asio::any_io_executor ausfuehrer, const Identitaet& identitaet, std::uint16_t port);
  ~Entdeckung();
  Entdeckung(const Entdeckung&) = delete;
  Entdeckung& operator=(const Entdeckung&) = delete;

  asio::awaitable<void> veroeffentlichen();
  asio::awaitable<std::vector<asio::ip::udp::endpoint>> suchen(Schluessel id, std::chrono::milliseconds frist);
  void beenden();

 private:
  struct Kern;
  std::shared_ptr<Kern> kern_;
};

}  // namespace fennik::plattform::quic

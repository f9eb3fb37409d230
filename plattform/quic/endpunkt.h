#pragma once
// The peer endpoint: one UDP socket, an Ed25519 identity, QUIC connections.
//
// `Endpunkt::binden` makes the identity's certificate, binds [::]:0
// (dual-stack) and starts the socket loop and the address publication.
// Incoming connections are accepted only for the protocol ids of its list
// (others are refused in the handshake); the client must present a
// certificate, whose key becomes the connection's remote id. A dial names
// one protocol id and fails unless the peer proves the dialled key.
// Handles are cheap to copy and usable from several tasks and threads; the
// endpoint closes when its last handle is gone, or by `schliessen`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/portweiterleitung/weiterleitung.h"
#include "plattform/quic/entdeckung.h"
#include "plattform/quic/identitaet.h"
#include "plattform/quic/verbindung.h"
#include "plattform/turn/klient.h"

namespace fennik::plattform::quic {

namespace intern {
struct EndGriff;
struct VerbGriff;
struct Einblick;
}  // namespace intern

// An incoming connection whose handshake may still be running.
class Eingehend {
 public:
  explicit Eingehend(std::shared_ptr<intern::VerbGriff> g) : g_(std::move(g)) {}
  asio::awaitable<Ergebnis<Verbindung>> annehmen();

 private:
  std::shared_ptr<intern::VerbGriff> g_;
};

// What a caller may choose at bind; the defaults are the program's.
struct Bindeoptionen {
  // The address publication and look-up (loopback only, record folder, DHT).
  Entdeckungsoptionen entdeckung;
  // TURN servers to keep a relayed address on (long-term credentials). None
  // given: those of FENNIK_TURN ("user:password@address:port", comma-separated,
  // numeric addresses). The relayed address joins the own record; a peer whose
  // record names a relayed address on the same server is reached through it.
  std::vector<turn::KlientEinstellungen> turn;
  // A port mapping on the router (PCP, NAT-PMP, UPnP IGD) for the socket's
  // port, kept while the endpoint lives, removed at close; its outside
  // address goes into the own record. None: on, unless FENNIK_NUR_LOOPBACK
  // is set (tests), discovery is loopback only, or FENNIK_PORTWEITERLEITUNG is "0".
  std::optional<bool> portweiterleitung;
  // How the routers are asked; the port is the socket's own.
  portweiterleitung::Einstellungen weiterleitung;
};

class Endpunkt {
 public:
  // `ausfuehrer` names the run time; the endpoint runs on a strand of its own there.
  static Ergebnis<Endpunkt> binden(asio::any_io_executor ausfuehrer, std::optional<Saat> saat,
                                   std::vector<std::string> alpn, Bindeoptionen optionen = {});

  const Schluessel& id() const;
  // The local UDP port (for address hints between endpoints of one machine).
  std::uint16_t port() const;
  // Returns once the socket is bound and the address record is published.
  asio::awaitable<void> online();

  // The next incoming connection, or none once the endpoint is closed.
  asio::awaitable<std::optional<Eingehend>> annehmen();
  // Dials `ziel`. Addresses: the hints and whatever the address look-up
  // finds. No time limit of its own.
  // Takes copies at once: the returned task may start after the arguments are gone.
  asio::awaitable<Ergebnis<Verbindung>> verbinden(Schluessel ziel, std::vector<asio::ip::udp::endpoint> hinweise,
                                                  std::string_view alpn);

  static Ergebnis<Schluessel> kennung_lesen(std::string_view text) { return schluessel_lesen(text); }

  // Returns when the network (namespace) of the endpoint has a new address,
  // link or route, the own record already following it, or once the endpoint
  // is closed: dials that wait for the network to come back go at once.
  asio::awaitable<void> netz_zurueck();

  // Closes every connection and the socket; returns when that is done.
  asio::awaitable<void> schliessen();

 private:
  friend struct intern::Einblick;
  explicit Endpunkt(std::shared_ptr<intern::EndGriff> g) : g_(std::move(g)) {}
  std::shared_ptr<intern::EndGriff> g_;
};

}  // namespace fennik::plattform::quic

#pragma once
// A QUIC connection to an authenticated peer.
//
// The remote key is the one the peer proved in the handshake. Streams are
// bidirectional; either side opens them (the peer learns of a new stream
// with its first bytes). `schliessen` sends an application close (code and
// reason) that the peer sees in its `schliessgrund`; closing a closed
// connection does nothing. Data already written is delivered before the
// close goes out (for at most a second). A connection whose handles are all
// gone closes with code 0.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/quic/identitaet.h"
#include "plattform/quic/strom.h"

namespace fennik::plattform::quic {

struct SchliessGrund {
  enum class Art : std::uint8_t {
    Partner,      // application close sent by the peer: `code`, `text`
    Lokal,        // closed by this side (`code`, `text` as sent)
    Zeitablauf,   // idle timeout
    Transport,    // transport or TLS error, or a peer whose endpoint went away
    EndpunktWeg,  // our own endpoint was closed
  };
  Art art;
  std::uint64_t code = 0;
  std::string text;

  bool vom_partner() const { return art == Art::Partner; }
};

class Verbindung {
 public:
  Verbindung() = default;
  explicit Verbindung(std::shared_ptr<intern::VerbGriff> g) : g_(std::move(g)) {}

  const Schluessel& gegenstelle() const;
  const std::string& alpn() const;

  asio::awaitable<Ergebnis<Strom>> strom_oeffnen();
  asio::awaitable<Ergebnis<Strom>> strom_annehmen();

  void schliessen(std::uint64_t code, std::string_view grund);
  // Returns once the connection is closed by either side.
  asio::awaitable<void> geschlossen();
  std::optional<SchliessGrund> schliessgrund() const;

  explicit operator bool() const { return g_ != nullptr; }

 private:
  std::shared_ptr<intern::VerbGriff> g_;
};

}  // namespace fennik::plattform::quic

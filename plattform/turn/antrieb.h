#pragma once
// Antrieb: runs a TURN `Klient` on an Asio executor.
//
// It keeps one timer at the client's next deadline and hands every datagram
// for the server to `senden` (the owner's socket) and every event to
// `melden`. Call it only from its executor (the socket owner's strand); the
// callbacks run there too. `beenden` gives the allocation back and stops the
// timer; the object may then go.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "plattform/turn/klient.h"

namespace fennik::plattform::turn {

class Antrieb : public std::enable_shared_from_this<Antrieb> {
 public:
  using Senden = std::function<void(std::span<const std::uint8_t>, const asio::ip::udp::endpoint&)>;
  using Melden = std::function<void(const Klient::Ereignis&)>;

  static std::shared_ptr<Antrieb> erstellen(asio::any_io_executor ausfuehrer, KlientEinstellungen einstellungen,
                                            Senden senden, Melden melden);

  void starten();
  void beenden();
  void erlauben(const asio::ip::address& peer);
  // A datagram from the server's address; see Klient::empfangen.
  std::optional<Klient::Daten> empfangen(std::span<const std::uint8_t> datagramm);
  // Sends `nutzlast` to `an` through the relay; false while there is no allocation.
  bool senden(const asio::ip::udp::endpoint& an, std::span<const std::uint8_t> nutzlast);

  const Klient& klient() const { return klient_; }

 private:
  Antrieb(asio::any_io_executor ausfuehrer, KlientEinstellungen einstellungen, Senden senden, Melden melden);
  void weiter();

  asio::steady_timer wecker_;
  Klient klient_;
  Senden senden_;
  Melden melden_;
  std::vector<std::uint8_t> puffer_;
  std::optional<Zeit> gestellt_;
  bool beendet_ = false;
};

}  // namespace fennik::plattform::turn

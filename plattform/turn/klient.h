#pragma once
// A TURN client (RFC 8656) for a UDP socket that is not its own.
//
// `Klient` is the bare state machine: it owns no socket and no timer. Its
// owner feeds it the datagrams that came from the server's address
// (`empfangen`) and the time (`takt`), and takes out what is to be sent to
// the server (`ausgang_nehmen`) and what happened (`ereignisse_nehmen`).
// `naechste_frist` says when `takt` is next needed. So it runs on any loop,
// and tests drive it by explicit time without sleeping.
//
// What it does: Allocate with the long-term credentials (the first answer
// 401 brings realm and nonce; 438 a fresh nonce), Refresh before the
// allocation expires, CreatePermission for each permitted IP and again
// before the permission lapses, Send indications out and Data indications
// in. No channels: their numbers would collide with the first byte of QUIC.
// Requests are repeated as RFC 8489 says (RTO doubling, Rc sends, Rm×RTO at
// the end). A lost allocation is made anew; refused credentials end the
// client for good (`Zustand::Abgelehnt`).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "plattform/fehler/fehler.h"
#include "plattform/turn/stun.h"

namespace fennik::plattform::turn {

using Zeit = std::chrono::steady_clock::time_point;

struct Zugang {
  std::string benutzer;
  std::string passwort;
};

struct KlientEinstellungen {
  asio::ip::udp::endpoint server;
  Zugang zugang;
  // Asked for; the server decides (at least its default, at most its maximum).
  std::chrono::seconds lebensdauer{600};
  // Retransmission: first timeout, number of sends, last wait in RTOs.
  std::chrono::milliseconds rto{500};
  int sendungen = 7;
  int letzte_wartezeit = 16;
  // Permissions last 300 s on the server; they are renewed before that.
  std::chrono::milliseconds erlaubnis_auffrischen{std::chrono::seconds(240)};
  // After a failed allocation the next attempt waits this long.
  std::chrono::milliseconds neuversuch{std::chrono::seconds(30)};
};

class Klient {
 public:
  enum class Zustand : std::uint8_t {
    Ruhend,     // not started, or stopped
    Zuteilen,   // an Allocate is under way
    Zugeteilt,  // the relayed address is ours
    Pause,      // the last attempt failed; the next follows after `neuversuch`
    Abgelehnt,  // the server refused our credentials: nothing more is tried
  };

  // The relayed address is ours (first time, or anew after a loss).
  struct Zugeteilt {
    asio::ip::udp::endpoint relay;
    asio::ip::udp::endpoint abgebildet;  // our address as the server sees it
    std::chrono::seconds lebensdauer{};
  };
  // No allocation (any more): why. `Zustand` tells what follows.
  struct Verloren {
    Fehler grund;
  };
  struct ErlaubnisAbgelehnt {
    asio::ip::address peer;
    Fehler grund;
  };
  using Ereignis = std::variant<Zugeteilt, Verloren, ErlaubnisAbgelehnt>;

  // A datagram that a peer sent to our relayed address; a view into the
  // datagram given to `empfangen`.
  struct Daten {
    asio::ip::udp::endpoint von;
    std::span<const std::uint8_t> nutzlast;
  };

  explicit Klient(KlientEinstellungen einstellungen);

  const asio::ip::udp::endpoint& server() const { return e_.server; }
  Zustand zustand() const { return zustand_; }
  std::optional<asio::ip::udp::endpoint> relay() const { return relay_; }
  std::optional<asio::ip::udp::endpoint> abgebildet() const { return abgebildet_; }

  // Starts allocating.
  void starten(Zeit jetzt);
  // Gives the allocation back (Refresh with lifetime 0, sent once) and stops.
  void beenden(Zeit jetzt);
  // Lets datagrams from that IP (any port) through our relayed address, and
  // keeps the permission fresh from now on.
  void erlauben(const asio::ip::address& peer, Zeit jetzt);

  // A datagram from the server. Returns the peer's data of a Data
  // indication; everything else is taken in here (or dropped).
  std::optional<Daten> empfangen(std::span<const std::uint8_t> datagramm, Zeit jetzt);
  void takt(Zeit jetzt);
  std::optional<Zeit> naechste_frist() const;

  // Writes the Send indication that carries `nutzlast` to `an` through the
  // relay into `ziel` (to go to `server()`); false while there is no allocation.
  bool einpacken(const asio::ip::udp::endpoint& an, std::span<const std::uint8_t> nutzlast,
                 std::vector<std::uint8_t>& ziel);
  // Bytes a Send indication adds to its payload (IPv4 / IPv6 peer).
  static constexpr std::size_t ZUSATZ_V4 = KOPF_BYTES + 12 + 4 + 3;
  static constexpr std::size_t ZUSATZ_V6 = KOPF_BYTES + 24 + 4 + 3;

  std::vector<std::vector<std::uint8_t>> ausgang_nehmen();
  std::vector<Ereignis> ereignisse_nehmen();

 private:
  enum class Art : std::uint8_t { Allocate, Refresh, Freigabe, Loeschen, Erlaubnis };
  struct Anfrage {
    Art art;
    asio::ip::address peer;  // Erlaubnis
    std::vector<std::uint8_t> bytes;
    int gesendet = 0;
    Zeit naechste{};
    std::chrono::milliseconds warten{};
    bool beglaubigt = false;
  };
  struct Erlaubnis {
    Zeit faellig{};
    bool unterwegs = false;
  };

  void anfrage_senden(Art art, Zeit jetzt, asio::ip::address peer = {});
  void antwort(const Gelesen& g, std::span<const std::uint8_t> bytes, Anfrage a, Zeit jetzt);
  void erfolg(const Gelesen& g, const Anfrage& a, Zeit jetzt);
  void fehlschlag(const Anfrage& a, Fehler grund, Zeit jetzt);
  void zeitablauf(const Anfrage& a, Zeit jetzt);
  void verloren(Fehler grund, Zeit jetzt);
  void pause(Fehler grund, Zeit jetzt);
  void erlaubnisse_faellig(Zeit jetzt);

  KlientEinstellungen e_;
  Zustand zustand_ = Zustand::Ruhend;
  std::optional<asio::ip::udp::endpoint> relay_;
  std::optional<asio::ip::udp::endpoint> abgebildet_;
  std::string realm_;
  std::string nonce_;
  std::array<std::uint8_t, 16> schluessel_{};
  bool hat_schluessel_ = false;
  Zeit auffrischen_{};
  Zeit ablauf_{};
  Zeit neuversuch_{};
  bool refresh_unterwegs_ = false;
  bool geloescht_ = false;
  int nonce_runden_ = 0;
  std::uint64_t zaehler_ = 0;
  std::map<Transaktion, Anfrage> offen_;
  std::map<asio::ip::address, Erlaubnis> erlaubnisse_;
  std::vector<std::vector<std::uint8_t>> ausgang_;
  std::vector<Ereignis> ereignisse_;
};

}  // namespace fennik::plattform::turn

#pragma once
// Values by key in the public DHT (BitTorrent mainline, BEP 44 mutable items).
//
// `Dht` runs one DHT node through libtorrent, with nothing else of it: no
// torrents, no local peer discovery, no port mapping. An endpoint publishes
// its signed address record under its own Ed25519 key with our salt, and
// looks other keys up. The node signs the BEP 44 item itself with the seed it
// is given; sequence numbers are ours (milliseconds of the wall clock, or one
// more than the last when that is not greater), so a restarted publisher is
// never refused for a stale number.
//
// libtorrent and its Boost.Asio stay inside dht.cpp; this header pulls in
// neither, and no Asio at all. Callbacks run on the node's own thread: hand
// their results on (a one-shot channel) and do no long work in them.
//
// With no nodes given in the settings the node joins through those of
// FENNIK_DHT_KNOTEN ("host:port,host:port"), else through the public routers,
// except when FENNIK_NUR_LOOPBACK is set: then it joins nowhere and listens on
// loopback only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plattform/fehler/ergebnis.h"

namespace fennik::plattform::dht {

using Schluessel = std::array<std::uint8_t, 32>;
using Saat = std::array<std::uint8_t, 32>;

// The salt of our items: keeps them apart from anything else a key may store.
inline constexpr std::string_view SALZ = "fennik/adresse/1";
// The largest value a node stores, bencoded.
inline constexpr std::size_t MAX_WERT_BYTES = 1000;

struct Einstellungen {
  // "host:port" ("[v6]:port") of the nodes to join through, taken as the
  // public routers are (asked whenever few other nodes are known); empty:
  // see above.
  std::vector<std::string> knoten;
  // libtorrent listen interfaces ("0.0.0.0:0,[::]:0"); empty: all addresses,
  // or loopback under FENNIK_NUR_LOOPBACK.
  std::string lauschen;
  // How often a value is published again while nothing changes. Address
  // records go stale after five minutes, so this stays well below that.
  std::chrono::milliseconds auffrischen = std::chrono::seconds(120);
  // The pause before a put that no node took is tried again.
  std::chrono::milliseconds neuversuch = std::chrono::seconds(5);
  // A look-up that has not ended by then ends with nothing found.
  std::chrono::milliseconds suchfrist = std::chrono::seconds(30);
};

// A value found under a key, its signature checked by the DHT layer.
struct Fund {
  std::vector<std::uint8_t> wert;
  std::int64_t folge = 0;
};

// How the publication of one key stands.
struct Stand {
  std::int64_t folge = 0;        // sequence number of the last put
  int erfolge = 0;               // nodes that took the last finished put
  std::uint64_t fertige_puts = 0;
  // Why the last value was not put ("DHT-Wert zu groß"), until one is.
  std::optional<Fehler> fehler;
};

class Dht {
 public:
  // Starts the node and waits until it listens (a few seconds at most).
  static Ergebnis<std::shared_ptr<Dht>> starten(Einstellungen einstellungen);
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // The UDP port the node listens on.
  std::uint16_t port() const;
  // Nodes in the routing table, refreshed about once a second.
  int knotenzahl() const;

  // Publishes the value made by `wert` under the key of `saat`, now, on the
  // schedule and after `neu_veroeffentlichen`; `wert` is called on the node's
  // thread for every put, so it can sign a fresh record each time; it must
  // not call back into the node. A value larger than MAX_WERT_BYTES bencoded
  // is not published.
  void veroeffentlichen(const Saat& saat, std::function<std::vector<std::uint8_t>()> wert);
  // The value changed: put it again soon (a put in flight is followed by one more).
  void neu_veroeffentlichen(const Schluessel& schluessel);
  // Stops publishing under that key; what the nodes hold expires there.
  void zurueckziehen(const Schluessel& schluessel);
  std::optional<Stand> stand(const Schluessel& schluessel) const;

  // Looks `schluessel` up; `fertig` is called once, on the node's thread, with
  // the newest validly signed value under it and our salt, or with none once
  // every walk for the key under way has ended. With `erster_genuegt` the
  // call walks anew and `fertig` gets the first such value as soon as one
  // node gives it (the walk goes on for others): a walk ends only when every
  // node asked answered or timed out, which a node behind a NAT never does.
  void suchen(const Schluessel& schluessel, std::function<void(std::optional<Fund>)> fertig,
              bool erster_genuegt = false);

  struct Innen;

 private:
  explicit Dht(std::unique_ptr<Innen> innen);
  std::unique_ptr<Innen> innen_;
};

}  // namespace fennik::plattform::dht

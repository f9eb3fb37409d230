// A direct path for a connection that runs through a relay.
//
// Once the handshake is done, each side sends its direct addresses (mapped
// port, server-reflexive, own interfaces) in a DATAGRAM frame of ours and
// punches a few tiny datagrams towards each address the other sent, so that
// both NATs expect the other side. The dialler, once the peer has its list
// (the frame was acknowledged, so it punched too), validates the peer's
// addresses one by one and moves to the first that answers. While on it,
// the dialler watches the direct path: when nothing it sent is acknowledged
// for a while though something is in flight (a probe goes out when nothing
// was acknowledged for a time), it moves back to the relayed address at
// once. The application sees none of this: streams and their bytes stay
// where they are. Only the dialler moves; the peer's ngtcp2 follows.

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "plattform/quic/entdeckung.h"
#include "plattform/quic/kandidaten.h"
#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::intern {

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr std::uint8_t ART_PROBE = 2;
constexpr std::uint8_t ART_STANZEN = 3;  // punch again: the dialler tries the next address
constexpr std::uint64_t ID_ADRESSEN = 1;
constexpr std::uint64_t ID_PROBE = 2;
constexpr std::uint64_t ID_STANZEN = 3;
// What a peer can make us punch: a few addresses, a few rounds.
constexpr std::size_t MAX_ADRESSEN_JE_SEITE = KANDIDATEN_MAX;
constexpr int STANZRUNDEN = 3;
constexpr auto STANZ_ABSTAND = 200ms;
constexpr int MAX_SENDUNGEN = 5;  // of our own list, while it gets lost
constexpr Zeit MS = 1'000'000;
// No acknowledgement on the direct path with something in flight before
// going back: a few PTOs, but not less than a stall of a busy machine.
constexpr Zeit STILLE_GRENZE = 2000 * MS;
// Time without an acknowledgement before a probe; it doubles while no
// stream data moves, but stays short: a path that dies while quiet is
// noticed only by a probe.
constexpr Zeit RUHE_ANFANG = 1000 * MS;
constexpr Zeit RUHE_HOECHSTENS = 2000 * MS;
// Keep-alive right after a move, and how long.
constexpr Zeit STOSS_TAKT = 20 * MS;
constexpr auto STOSS_DAUER = 2s;
constexpr auto KENNUNG_WARTEN = 50ms;  // for a spare connection id of the peer
constexpr int MAX_KENNUNG_WARTEN = 100;
// A punch: QUIC's fixed bit clear and too short for any header, so every
// endpoint drops it without an answer.
constexpr std::array<std::uint8_t, 4> STANZE{0x00, 'f', 'n', 'k'};

bool brauchbar(const asio::ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return !(b[0] == 169 && b[1] == 254) && a.to_v4() != asio::ip::address_v4::broadcast();
  }
  return !a.to_v6().is_link_local() && !a.to_v6().is_v4_mapped();
}

bool gleiche_stelle(const sockaddr* a, socklen_t alen, const sockaddr* b, socklen_t blen) {
  if (a->sa_family != AF_INET6 || b->sa_family != AF_INET6 || alen < sizeof(sockaddr_in6) ||
      blen < sizeof(sockaddr_in6))
    return false;
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

// Runs `f` on the strand after `nach`, under the connection's lock.
template <class F>
void spaeter(VerbKern& v, asio::steady_timer& uhr, std::chrono::milliseconds nach, F f) {
  uhr.expires_after(nach);
  uhr.async_wait(asio::bind_executor(v.k->strang, [w = v.weak_from_this(), f](std::error_code ec) {
    if (ec) return;
    auto selbst = w.lock();
    if (!selbst) return;
    Riegel l(*selbst);
    f(*selbst);
  }));
}

// PINGs on the new path for a moment: the peer moves along with a packet
// that is more than a probe of the path (a DATAGRAM frame is not, to
// ngtcp2), and would otherwise wait for our next stream data or its own
// timeout. ngtcp2 sends a PING only for its keep-alive, and not while
// something else is in flight, so the keep-alive is short for a while.
void anstossen(VerbKern& v) {
  ngtcp2_conn_set_keep_alive_timeout(v.conn, STOSS_TAKT);
  v.senden_bald();
  spaeter(v, v.stoss_uhr, STOSS_DAUER, [](VerbKern& w) { ngtcp2_conn_set_keep_alive_timeout(w.conn, KEEP_ALIVE); });
}

ngtcp2_path pfad_zu(sockaddr_in6& lokal, sockaddr_storage& fern, socklen_t fernlen) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<sockaddr*>(&lokal);
  p.local.addrlen = sizeof lokal;
  p.remote.addr = reinterpret_cast<sockaddr*>(&fern);
  p.remote.addrlen = fernlen;
  return p;
}

}  // namespace

std::vector<udp::endpoint> Kern::direkte_adressen() {
  std::vector<udp::endpoint> roh;
  if (entdeckung) roh = entdeckung->direkte_adressen();
  std::vector<udp::endpoint> aus;
  std::lock_guard l(m);
  for (auto e : roh) {
    sockaddr_storage an;
    socklen_t anlaenge;
    nach_sockaddr(als_v6(e), an, anlaenge);
    e = als_endpunkt(an);  // plain IPv4 on the wire
    if (!brauchbar(e.address()) || e.port() == 0 || relais_fuer(an)) continue;
    if (std::find(aus.begin(), aus.end(), e) == aus.end()) aus.push_back(e);
    if (aus.size() == MAX_ADRESSEN_JE_SEITE) break;
  }
  return aus;
}

void VerbKern::durchbruch_beginnen() {
  if (!db.relais || db.eigene_versuche > 0) return;
  db.eigene_versuche = 1;
  datagramme.push_back({kandidaten_kodieren(k->direkte_adressen()), ID_ADRESSEN});
}

void VerbKern::datagramm_empfangen(const std::uint8_t* daten, std::size_t laenge) {
  if (laenge == 0 || daten[0] == ART_PROBE) return;  // a probe only wants its acknowledgement
  if (daten[0] == ART_STANZEN) {
    // Once per address of the dialler's list at most: what a peer can make us punch.
    if (laenge != 1 || !db.relais || db.fremde.empty() || db.nachgestanzt >= MAX_ADRESSEN_JE_SEITE ||
        z != VZustand::Offen)
      return;
    ++db.nachgestanzt;
    for (const auto& an : db.fremde) k->roh_senden(STANZE.data(), STANZE.size(), an, sizeof(sockaddr_in6));
    return;
  }
  if (!db.relais || db.fremde_da) return;
  auto adressen = kandidaten_lesen({daten, laenge});
  if (!adressen) return;
  db.fremde_da = true;
  {
    std::lock_guard l(k->m);
    for (const auto& e : *adressen) {
      if (!brauchbar(e.address())) continue;
      sockaddr_storage an;
      socklen_t anlaenge;
      nach_sockaddr(als_v6(e), an, anlaenge);
      if (k->relais_fuer(an)) continue;
      db.fremde.push_back(an);
    }
  }
  stanzen();
  durchbruch_weiter_bald();
}

void VerbKern::datagramm_quittiert(std::uint64_t id, bool verloren) {
  if (!verloren) db.letzte_quittung = jetzt();
  if (id != ID_ADRESSEN || db.eigene_angekommen) return;
  if (!verloren) {
    db.eigene_angekommen = true;
    durchbruch_weiter_bald();
  } else if (db.eigene_versuche < MAX_SENDUNGEN) {
    ++db.eigene_versuche;
    datagramme.push_back({kandidaten_kodieren(k->direkte_adressen()), ID_ADRESSEN});
    senden_bald();
  }
}

void VerbKern::stanzen() {
  if (db.fremde.empty() || db.stanzrunden >= STANZRUNDEN || z != VZustand::Offen) return;
  ++db.stanzrunden;
  for (const auto& an : db.fremde) k->roh_senden(STANZE.data(), STANZE.size(), an, sizeof(sockaddr_in6));
  if (db.stanzrunden >= STANZRUNDEN) return;
  spaeter(*this, stanz_uhr, STANZ_ABSTAND, [](VerbKern& v) { v.stanzen(); });
}

void VerbKern::durchbruch_weiter_bald() {
  if (server || db.weiter_geplant) return;
  db.weiter_geplant = true;
  // Not from inside ngtcp2's callbacks: the migration is a call of its own.
  asio::post(k->strang, [w = weak_from_this()] {
    auto v = w.lock();
    if (!v) return;
    Riegel l(*v);
    v->db.weiter_geplant = false;
    v->durchbruch_weiter();
  });
}

void VerbKern::durchbruch_weiter() {
  if (server || z != VZustand::Offen || db.weg != Weg::Relais || db.aufgegeben) return;
  if (!db.fremde_da || !db.eigene_angekommen || !db.bestaetigt) return;
  while (db.naechster < db.fremde.size()) {
    auto p = pfad_zu(k->lokal, db.fremde[db.naechster], sizeof(sockaddr_in6));
    if (db.kennung_gewartet == 0) {
      // The first punches may be long gone when a later address comes up:
      // both sides punch again right before its validation.
      k->roh_senden(STANZE.data(), STANZE.size(), db.fremde[db.naechster], sizeof(sockaddr_in6));
      datagramme.push_back({{ART_STANZEN}, ID_STANZEN});
    }
    int rv = ngtcp2_conn_initiate_migration(conn, &p, jetzt());
    if (rv == NGTCP2_ERR_CONN_ID_BLOCKED && db.kennung_gewartet < MAX_KENNUNG_WARTEN) {
      // The peer's spare connection ids come with its first packets.
      ++db.kennung_gewartet;
      spaeter(*this, wach_uhr, KENNUNG_WARTEN, [](VerbKern& v) { v.durchbruch_weiter(); });
      return;
    }
    ++db.naechster;
    db.kennung_gewartet = 0;  // each address gets its own wait for an id
    if (rv == 0) {
      db.weg = Weg::Pruefen;
      senden_bald();
      return;
    }
  }
  db.aufgegeben = true;
}

void VerbKern::pfad_geprueft(const ngtcp2_path& p, bool gelungen) {
  if (server || db.weg != Weg::Pruefen) return;
  const auto* lokal = reinterpret_cast<const sockaddr*>(&k->lokal);
  if (!gleiche_stelle(p.local.addr, p.local.addrlen, lokal, sizeof k->lokal)) return;
  if (!gelungen) {
    db.weg = Weg::Relais;
    durchbruch_weiter_bald();
    return;
  }
  db.weg = Weg::Direkt;
  db.letzte_quittung = db.letzte_probe = jetzt();
  db.unterwegs_seit = 0;
  db.ruhe = RUHE_ANFANG;
  // Not from inside ngtcp2's callback. From now on the liveness tick watches it.
  asio::post(k->strang, [w = weak_from_this()] {
    auto v = w.lock();
    if (!v) return;
    Riegel l(*v);
    if (v->z == VZustand::Offen && v->db.weg == Weg::Direkt) anstossen(*v);
  });
}

void VerbKern::probe_senden() {
  datagramme.push_back({{ART_PROBE}, ID_PROBE});
  db.letzte_probe = jetzt();
  senden_bald();
}

// Called by the liveness tick while on the direct path.
void VerbKern::wachen(Zeit t) {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  if (db.verkehr) {
    db.verkehr = false;
    db.ruhe = RUHE_ANFANG;
  }
  if (st.bytes_in_flight == 0) db.unterwegs_seit = 0;
  else if (db.unterwegs_seit == 0) db.unterwegs_seit = t;
  const Zeit seit = std::max(db.letzte_quittung, db.unterwegs_seit);
  const Zeit grenze = std::max<Zeit>(3 * ngtcp2_conn_get_pto(conn), STILLE_GRENZE);
  if (st.bytes_in_flight > 0 && t - seit > grenze) {
    // The direct path stopped carrying: back to the relay, at once.
    auto p = pfad_zu(k->lokal_relais, db.relais_fern, db.relais_fernlen);
    if (ngtcp2_conn_initiate_immediate_migration(conn, &p, t) == 0) {
      db.weg = Weg::Zurueck;
      // The relayed path gets its own few seconds.
      db.letzte_quittung = t;
      anstossen(*this);
    }
  } else if (t - std::max(db.letzte_quittung, db.letzte_probe) >
             (st.bytes_in_flight > 0 ? std::min(db.ruhe, RUHE_ANFANG) : db.ruhe)) {
    // Acknowledgements are what tell a path that carries both ways. Only
    // those of our data and probes are seen here, so a probe goes out also
    // beside what is in flight (a receiver's window updates), early enough
    // to be answered before the limit above.
    if (st.bytes_in_flight == 0) db.unterwegs_seit = t;
    probe_senden();
    db.ruhe = std::min(2 * db.ruhe, RUHE_HOECHSTENS);
  }
}

}  // namespace fennik::plattform::quic::intern

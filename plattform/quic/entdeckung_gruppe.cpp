/*
 * Exchanges address records with endpoints nearby over UDP multicast, using one socket per IP
 * family. A search goes out through anfragen, which opens the sockets on first use, refreshes the
 * group memberships and sends the query. Incoming datagrams run from empfangen to datagramm, which
 * answers a query for the own key or hands a record's addresses to the searches waiting for it.
 * The lists beigetreten4 and beigetreten6 link both directions: refreshing fills them and sending
 * walks them, so nothing leaves before a join. Sockets and lists belong to the strand, while the
 * own record is read under m.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "plattform/laufzeit/aufgabe.h"
#include "plattform/quic/entdeckung_intern.h"

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace fennik::plattform::quic {

using namespace entdeckung_intern;

namespace {

const asio::ip::address_v4 GRUPPE4 = asio::ip::make_address_v4(GRUPPE_V4);
const asio::ip::address_v6 GRUPPE6 = asio::ip::make_address_v6(GRUPPE_V6);

// One multicast answer serves every querier listening at that moment.
constexpr auto ANTWORT_PAUSE = 200ms;

// Multicast-capable interfaces, by index, for each family.
struct Schnittstellen {
  std::vector<unsigned> v4;
  std::vector<unsigned> v6;
};

Schnittstellen schnittstellen_finden() {
  Schnittstellen s;
  ifaddrs* liste = nullptr;
  // On failure both lists stay empty, so the refresh forgets its memberships; a later one joins
  // again and takes EADDRINUSE as success.
  if (::getifaddrs(&liste) != 0) return s;
  for (ifaddrs* i = liste; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    unsigned index = ::if_nametoindex(i->ifa_name);
    // Index 0 means the name no longer resolves, as when the interface vanished after the list was
    // taken.
    if (index == 0) continue;
    int familie = i->ifa_addr->sa_family;
    if (familie != AF_INET && familie != AF_INET6) continue;
    auto& ziel = familie == AF_INET ? s.v4 : s.v6;
    // getifaddrs gives one entry per address, so an interface with two IPv4 addresses comes up
    // twice but must be joined once.
    if (std::find(ziel.begin(), ziel.end(), index) == ziel.end()) ziel.push_back(index);
  }
  ::freeifaddrs(liste);
  return s;
}

// Expects AF_INET or AF_INET6: any other family would be read as IPv6, so callers filter first.
// The bytes are copied in network order, as asio stores them, and an IPv6 scope is dropped.
asio::ip::address als_adresse(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return asio::ip::address_v6(b);
}

// Loopback first (other endpoints of this machine), then IPv4, global IPv6,
// link-local IPv6 last: the order a dialler should try them in.
int rang(const asio::ip::address& a) {
  if (a.is_loopback()) return 0;
  if (a.is_v4()) return 1;
  return a.to_v6().is_link_local() ? 3 : 2;
}

}  // namespace

namespace entdeckung_intern {

// Collects the addresses a dialler could reach this endpoint at, each once and all with the given
// port. With nur_loopback the IPv4 loopback is put in unasked, and of the interfaces' addresses
// only the IPv6 loopback passes.
std::vector<udp::endpoint> eigene_adressen(bool nur_loopback, std::uint16_t port, std::size_t hoechstens) {
  std::vector<asio::ip::address> gefunden;
  if (nur_loopback) gefunden.push_back(asio::ip::address_v4::loopback());
  ifaddrs* liste = nullptr;
  if (::getifaddrs(&liste) == 0) {
    for (ifaddrs* i = liste; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
      auto a = als_adresse(i->ifa_addr);
      if (a.is_unspecified() || a.is_multicast()) continue;
      if (nur_loopback && a != asio::ip::address_v6::loopback()) continue;
      if (std::find(gefunden.begin(), gefunden.end(), a) == gefunden.end()) gefunden.push_back(a);
    }
    ::freeifaddrs(liste);
  }
  // Sorting comes before the cut, so the least useful addresses are lost first. With hoechstens 2,
  // a link-local IPv6, an IPv4 and a loopback address have ranks 3, 1 and 0; loopback and IPv4
  // remain. Equal ranks keep the interface order.
  std::stable_sort(gefunden.begin(), gefunden.end(),
                   [](const auto& x, const auto& y) { return rang(x) < rang(y); });
  std::vector<udp::endpoint> aus;
  for (const auto& a : gefunden) aus.emplace_back(a, port);
  if (aus.size() > hoechstens) aus.resize(hoechstens);
  return aus;
}

}  // namespace entdeckung_intern

bool Entdeckung::Kern::socket_oeffnen(udp::socket& s, bool v6) {
  std::error_code ec;
  s.open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) return false;
  int nein = 0;
  // Every endpoint of the machine, of every user, listens on the one port,
  // and each must get every datagram: with SO_REUSEPORT the kernel hands a
  // datagram to one socket of the port picked by hash, even one that never
  // joined on that interface, and the others never hear of that peer.
  s.set_option(asio::socket_base::reuse_address(true), ec);
  // Only the groups this socket joined, not those of other programs.
  if (v6) {
    // Must precede the bind: the wildcard address would otherwise take in IPv4 traffic on this
    // port too, which belongs to the other socket.
    s.set_option(asio::ip::v6_only(true), ec);
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &nein, sizeof nein);
    s.bind(udp::endpoint(asio::ip::address_v6::any(), GRUPPEN_PORT), ec);
  } else {
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &nein, sizeof nein);
    // Bound to the group address instead of the wildcard, the socket gets no unicast datagrams
    // sent to this port.
    s.bind(udp::endpoint(GRUPPE4, GRUPPEN_PORT), ec);
  }
  // Each asio call overwrites ec, so these guards keep an earlier failure from being hidden by a
  // later success. Looping back lets other endpoints on this machine hear what this one sends.
  if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  // Loopback only: TTL 0 keeps every packet on this machine.
  if (!ec) s.set_option(asio::ip::multicast::hops(nur_loopback ? 0 : 1), ec);
  if (ec) {
    s.close(ec);
    return false;
  }
  return true;
}

void Entdeckung::Kern::netz_starten() {
  if (netz_offen || beendet) return;
  // Set before the sockets are tried, so the receive loops start at most once. A socket that
  // failed to open stays closed, and joining and sending pass over it.
  netz_offen = true;
  auto selbst = shared_from_this();
  if (socket_oeffnen(mc4, false)) laufzeit::aufgabe_starten(strang, empfangen(selbst, mc4), "gruppe_empfangen");
  // Linux takes no IPv6 multicast on the loopback interface.
  if (!nur_loopback && socket_oeffnen(mc6, true))
    laufzeit::aufgabe_starten(strang, empfangen(selbst, mc6), "gruppe_empfangen");
  schnittstellen_auffrischen();
  netzwache_starten();
}

// Brings the memberships in line with the present interfaces. It can be repeated at will, since an
// interface already listed is skipped.
void Entdeckung::Kern::schnittstellen_auffrischen() {
  if (nur_loopback) {
    if (!mc4.is_open() || !beigetreten4.empty()) return;
    ip_mreqn r{};
    r.imr_multiaddr.s_addr = htonl(GRUPPE4.to_uint());
    r.imr_address.s_addr = htonl(INADDR_LOOPBACK);
    // The 0 is a placeholder, not an interface index: it marks the join as done and makes the send
    // loop run once.
    if (::setsockopt(mc4.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r) == 0 || errno == EADDRINUSE)
      beigetreten4.push_back(0);
    return;
  }
  // Dropping vanished interfaces before joining lets one that returns be joined anew. If 2 and 3
  // are listed and 3 and 4 are up, 2 goes, 3 is skipped and 4 is joined.
  auto jetzt = schnittstellen_finden();
  // Interfaces that went away: the kernel dropped their membership.
  auto fehlt_in = [](const std::vector<unsigned>& liste) {
    return [&liste](unsigned i) { return std::find(liste.begin(), liste.end(), i) == liste.end(); };
  };
  std::erase_if(beigetreten4, fehlt_in(jetzt.v4));
  std::erase_if(beigetreten6, fehlt_in(jetzt.v6));
  if (mc4.is_open()) {
    for (unsigned i : jetzt.v4) {
      if (std::find(beigetreten4.begin(), beigetreten4.end(), i) != beigetreten4.end()) continue;
      ip_mreqn r{};
      r.imr_multiaddr.s_addr = htonl(GRUPPE4.to_uint());
      r.imr_ifindex = static_cast<int>(i);
      if (::setsockopt(mc4.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r) == 0 || errno == EADDRINUSE)
        beigetreten4.push_back(i);
    }
  }
  if (mc6.is_open()) {
    for (unsigned i : jetzt.v6) {
      if (std::find(beigetreten6.begin(), beigetreten6.end(), i) != beigetreten6.end()) continue;
      std::error_code ec;
      mc6.set_option(asio::ip::multicast::join_group(GRUPPE6, i), ec);
      // Still a member from before the link went down.
      if (!ec || ec.value() == EADDRINUSE) beigetreten6.push_back(i);
    }
  }
}

// Sends one copy per joined interface, because a multicast datagram leaves only by the interface
// selected on the socket. A failure on one interface does not stop the others.
void Entdeckung::Kern::an_gruppe_senden(const std::vector<std::uint8_t>& daten) {
  if (daten.empty()) return;
  std::error_code ec;
  if (mc4.is_open()) {
    for (unsigned i : beigetreten4) {
      ip_mreqn r{};
      if (nur_loopback)
        r.imr_address.s_addr = htonl(INADDR_LOOPBACK);
      else
        r.imr_ifindex = static_cast<int>(i);
      // Without the skip, the datagram would leave by the interface selected in an earlier round.
      if (::setsockopt(mc4.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &r, sizeof r) != 0) continue;
      mc4.send_to(asio::buffer(daten), udp::endpoint(GRUPPE4, GRUPPEN_PORT), 0, ec);
    }
  }
  if (mc6.is_open()) {
    for (unsigned i : beigetreten6) {
      mc6.set_option(asio::ip::multicast::outbound_interface(i), ec);
      if (ec) continue;
      auto gruppe = GRUPPE6;
      gruppe.scope_id(i);
      mc6.send_to(asio::buffer(daten), udp::endpoint(gruppe, GRUPPEN_PORT), 0, ec);
    }
  }
}

void Entdeckung::Kern::anfragen(const Schluessel& id) {
  if (beendet) return;
  netz_starten();
  // netz_starten refreshes only on its first run; later queries need this call to reach interfaces
  // that came up since.
  schnittstellen_auffrischen();
  an_gruppe_senden(anfrage_kodieren(id));
}

// The socket is a member of the core, so selbst keeps it alive while the loop is suspended. The
// buffer is reused for each datagram, so datagramm must finish with its span before returning.
asio::awaitable<void> Entdeckung::Kern::empfangen(std::shared_ptr<Kern> selbst, udp::socket& s) {
  std::vector<std::uint8_t> puffer(2048);
  udp::endpoint quelle;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await s.async_receive_from(asio::buffer(puffer), quelle,
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (selbst->beendet || !s.is_open()) co_return;
    // These errors concern a single moment, not the socket, so the loop goes on; other errors end
    // it.
    if (ec == asio::error::connection_refused || ec == asio::error::no_buffer_space) continue;
    if (ec) co_return;
    selbst->datagramm(std::span(puffer.data(), n), quelle);
  }
}

void Entdeckung::Kern::datagramm(std::span<const std::uint8_t> daten, const udp::endpoint& quelle) {
  if (nur_loopback && !quelle.address().is_loopback()) return;

  if (auto gesucht = anfrage_lesen(daten)) {
    if (*gesucht != identitaet.oeffentlich()) return;
    std::vector<std::uint8_t> antwort;
    {
      std::lock_guard l(m);
      if (!veroeffentlicht) return;
      // Copied so that the lock is free again before the network is touched.
      antwort = eigener_eintrag;
    }
    auto jetzt = Uhr::now();
    // After an answer at 0 ms, a query at 150 ms gets none and one at 250 ms does. The time is
    // noted only when an answer goes out, so frequent queries cannot postpone the next one.
    if (jetzt - letzte_antwort < ANTWORT_PAUSE) return;
    letzte_antwort = jetzt;
    an_gruppe_senden(antwort);
    return;
  }

  // A record: checked only when somebody here waits for its key, so a flood
  // of records costs no signature checks.
  auto id = adresseintrag_id_vorab(daten);
  if (!id) return;
  auto wartende = warter_fuer(*id);
  if (wartende.empty()) return;
  auto e = adresseintrag_lesen(daten);
  // A validly signed record can still be an old one sent again, hence the check of its age.
  if (!e || !adresseintrag_frisch(*e, jetzt_ms())) return;
  auto adressen = waehlbare_adressen(*e, &quelle, nur_loopback);
  for (auto& w : wartende) w->melden(e->zeit_ms, adressen);
}

}  // namespace fennik::plattform::quic

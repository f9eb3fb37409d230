// Relayed addresses through TURN servers, on the endpoint's own socket.
//
// A peer's relayed address on the same server has the IP of our own relayed
// address: QUIC to such an address leaves as a Send indication to the
// server, and a Data indication from the server is QUIC from the peer's
// relayed address. Each endpoint permits its own relay's IP, which is the
// IP every other allocation of that server sends from; who is on the other
// end is proved by the handshake's keys, as on a direct path.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plattform/quic/entdeckung.h"
#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::intern {

namespace {

using asio::ip::udp;

turn::Zeit uhr_jetzt() { return std::chrono::steady_clock::now(); }

bool gleich(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != AF_INET6 || b.ss_family != AF_INET6) return false;
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

}  // namespace

// An IPv4 address becomes its mapped form (::ffff:a.b.c.d) with the same port, and IPv6 passes
// unchanged. gleich and the stored server addresses rely on this one form.
udp::endpoint als_v6(const udp::endpoint& e) {
  if (e.address().is_v4()) return {asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()), e.port()};
  return e;
}

void nach_sockaddr(const udp::endpoint& e, sockaddr_storage& ziel, socklen_t& laenge) {
  std::memset(&ziel, 0, sizeof ziel);
  std::memcpy(&ziel, e.data(), e.size());
  laenge = static_cast<socklen_t>(e.size());
}

// Undoes als_v6: a mapped address comes back as plain IPv4 with its port kept, so that it can
// equal an address the TURN client reports. A family other than the two leaves the default
// endpoint.
udp::endpoint als_endpunkt(const sockaddr_storage& a) {
  udp::endpoint e;
  if (a.ss_family == AF_INET6) {
    std::memcpy(e.data(), &a, sizeof(sockaddr_in6));
  } else if (a.ss_family == AF_INET) {
    std::memcpy(e.data(), &a, sizeof(sockaddr_in));
  }
  auto ip = e.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) e.address(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()));
  return e;
}

// Reads comma-separated entries of the form name:password@ip:port. An entry that lacks a
// separator, has a host name instead of a numeric IP, or has a port outside 1 to 65535 is skipped,
// and the others still count. An unset variable gives an empty list.
std::vector<turn::KlientEinstellungen> turn_aus_umgebung() {
  std::vector<turn::KlientEinstellungen> aus;
  const char* w = std::getenv("FENNIK_TURN");
  if (!w) return aus;
  std::string_view rest(w);
  while (!rest.empty()) {
    auto komma = rest.find(',');
    std::string_view eintrag = rest.substr(0, komma);
    rest = komma == std::string_view::npos ? std::string_view{} : rest.substr(komma + 1);
    // The last '@' splits, so the password may contain one. The name ends at the first colon and
    // the port starts after the last, because an IPv6 address has colons itself: "u:p:q@ip:3478"
    // gives the name u and the password p:q.
    auto bei = eintrag.rfind('@');
    if (bei == std::string_view::npos) continue;
    auto zugang = eintrag.substr(0, bei), ort = eintrag.substr(bei + 1);
    auto doppelpunkt = zugang.find(':');
    auto port_ab = ort.rfind(':');
    if (doppelpunkt == std::string_view::npos || port_ab == std::string_view::npos) continue;
    std::string host(ort.substr(0, port_ab));
    // make_address does not take the brackets that set an IPv6 address off from its port.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = std::atoi(std::string(ort.substr(port_ab + 1)).c_str());
    std::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec || port <= 0 || port > 65535) continue;
    turn::KlientEinstellungen e;
    e.server = {ip, static_cast<std::uint16_t>(port)};
    e.zugang = {std::string(zugang.substr(0, doppelpunkt)), std::string(zugang.substr(doppelpunkt + 1))};
    aus.push_back(std::move(e));
  }
  return aus;
}

// The address is read back from klient, since e has already been moved from. It is stored in IPv6
// form because gleich matches nothing else.
Relais::Relais(const asio::any_io_executor& ex, turn::KlientEinstellungen e) : klient(std::move(e)), uhr(ex) {
  nach_sockaddr(als_v6(klient.server()), server, serverlen);
}

void Kern::relais_starten(std::vector<turn::KlientEinstellungen> server) {
  std::lock_guard l(m);
  for (auto& e : server) {
    // Held by pointer, so a Relais keeps its place when the vector grows: the timer handler in
    // relais_weiter keeps its raw address.
    relais.push_back(std::make_unique<Relais>(strang, std::move(e)));
    relais.back()->klient.starten(uhr_jetzt());
    relais_weiter(*relais.back());
  }
}

// A lost allocation counts as a result too, so a dead server does not hold up waiters once its
// client gives up. Without relays this is true at once.
bool Kern::relais_bereit() const {
  for (const auto& r : relais)
    if (!r->erstes_ergebnis) return false;
  return true;
}

// True means the packet came from a TURN server and is used up, not that there is something to
// read: aus is set only when a peer's payload was inside. False leaves the packet to be handled as
// a direct one.
bool Kern::relais_empfangen(const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& von,
                            std::optional<Ausgepackt>& aus) {
  for (auto& r : relais) {
    if (!gleich(von, r->server)) continue;
    auto d = r->klient.empfangen({daten, laenge}, uhr_jetzt());
    // Without payload it was the client's own traffic, which may have left events, replies or a
    // new deadline behind.
    if (!d) {
      relais_weiter(*r);
      return true;
    }
    Ausgepackt a;
    nach_sockaddr(als_v6(d->von), a.von, a.vonlaenge);
    // A relay does not relay from a server's own address.
    for (auto& andere : relais)
      if (gleich(a.von, andere->server)) return true;
    a.daten.assign(d->nutzlast.begin(), d->nutzlast.end());
    aus = std::move(a);
    return true;
  }
  return false;
}

// Only the IP is compared, since another allocation on the same server differs from ours in its
// port. Null means that no relay with a live allocation has this IP.
Relais* Kern::relais_fuer(const sockaddr_storage& an) {
  if (relais.empty()) return nullptr;
  auto ziel = als_endpunkt(an).address();
  for (auto& r : relais) {
    auto eigenes = r->klient.relay();
    if (eigenes && r->klient.zustand() == turn::Klient::Zustand::Zugeteilt && eigenes->address() == ziel)
      return r.get();
  }
  return nullptr;
}

bool Kern::relais_senden(Relais& r, const std::uint8_t* daten, std::size_t laenge, const sockaddr_storage& an) {
  if (!r.klient.einpacken(als_endpunkt(an), {daten, laenge}, r.puffer)) return true;  // lost, as on a dead path
  return roh_senden(r.puffer.data(), r.puffer.size(), r.server, r.serverlen);
}

// Carries out what the client has piled up: events, outgoing messages, published addresses, then
// the timer. It has to run after calls that advance the client, such as starten and takt, or their
// messages stay queued. Events come before the output so that what erlauben queues leaves in the
// same round.
void Kern::relais_weiter(Relais& r) {
  const auto jetzt = uhr_jetzt();
  bool geaendert = false;
  for (const auto& e : r.klient.ereignisse_nehmen()) {
    if (const auto* z = std::get_if<turn::Klient::Zugeteilt>(&e)) {
      // Every allocation of the server sends from this IP, our peers' too.
      r.klient.erlauben(z->relay.address(), jetzt);
      r.erstes_ergebnis = geaendert = true;
    } else if (std::holds_alternative<turn::Klient::Verloren>(e)) {
      r.erstes_ergebnis = geaendert = true;
    }
  }
  for (const auto& d : r.klient.ausgang_nehmen()) roh_senden(d.data(), d.size(), r.server, r.serverlen);
  if (geaendert) {
    // Collected from all relays, not just r, so the lists hold every current allocation and a lost
    // one drops out.
    std::vector<udp::endpoint> relayt, gesehen;
    for (const auto& x : relais) {
      if (x->klient.zustand() != turn::Klient::Zustand::Zugeteilt) continue;
      if (auto a = x->klient.relay()) relayt.push_back(*a);
      if (auto a = x->klient.abgebildet()) gesehen.push_back(*a);
    }
    if (entdeckung) {
      entdeckung->zusatz_setzen(Adressquelle::Reflexiv, std::move(gesehen));
      entdeckung->zusatz_setzen(Adressquelle::Relay, std::move(relayt));
    }
    relais_w.alle_wecken();
  }
  auto frist = zu ? std::nullopt : r.klient.naechste_frist();
  // An unchanged deadline keeps the wait that is already running.
  if (frist == r.gestellt) return;
  r.gestellt = frist;
  r.uhr.cancel();
  if (!frist) return;
  r.uhr.expires_at(*frist);
  // The weak pointer keeps a pending timer from holding the Kern alive. rp is touched only once
  // the Kern is locked, as the Kern owns the Relais.
  r.uhr.async_wait([schwach = weak_from_this(), rp = &r](std::error_code ec) {
    if (ec) return;
    auto k = schwach.lock();
    if (!k) return;
    std::lock_guard l(k->m);
    if (k->zu) return;
    // This wait is used up. If the old value stayed and the client named the same deadline again,
    // relais_weiter would return early and no timer would run.
    rp->gestellt.reset();
    rp->klient.takt(uhr_jetzt());
    k->relais_weiter(*rp);
  });
}

// Sends the client's last messages directly and waits for no answer. The timers are stopped, so
// nothing is repeated.
void Kern::relais_beenden() {
  for (auto& r : relais) {
    r->klient.beenden(uhr_jetzt());
    for (const auto& d : r->klient.ausgang_nehmen()) roh_senden(d.data(), d.size(), r->server, r->serverlen);
    r->gestellt.reset();
    r->uhr.cancel();
  }
}

}  // namespace fennik::plattform::quic::intern

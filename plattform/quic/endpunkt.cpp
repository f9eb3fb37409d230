/*
 * Runs an endpoint's UDP socket and the operations on top of it: binding, dialling, accepting,
 * waiting to be online and closing. One coroutine on the strand reads datagrams in batches, passes
 * them on and then lets the touched connections send. Callers wait by adding a Platz to a list
 * under the same lock as the condition they checked, so no wake is lost in between; they park
 * without the lock and look again afterwards. `m` guards the endpoint's shared state and a Riegel
 * locks one connection. Closing sets `zu` first and closes the socket last, which ends the
 * coroutine.
 */
#include "plattform/quic/endpunkt.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include "plattform/laufzeit/aufgabe.h"
#include "plattform/quic/entdeckung.h"
#include "plattform/quic/kern.h"

namespace fennik::plattform::quic {

using namespace intern;

namespace {

constexpr std::size_t STAPEL = 32;         // datagrams per recvmmsg
constexpr std::size_t SLOT = 65536;        // bytes per datagram slot (coalesced by GRO)
constexpr int PUFFER_GROESSE = 8 << 20;    // socket buffers
// The next address is tried only when the ones before fail or stay silent this
// long; on a working path a handshake takes milliseconds, so the peer rarely
// sees a second, abandoned attempt.
constexpr auto VERSUCH_ABSTAND = std::chrono::milliseconds(1000);
constexpr auto SUCHFRIST = std::chrono::seconds(5);
// A DHT look-up walks the network: seconds, more over dead nodes. Below the
// 20 s a partner greeting gives a dial, so that "not found" is told as such.
constexpr auto SUCHFRIST_DHT = std::chrono::seconds(15);
// How long publication waits for the relays' first answer, so that the first
// record names the relayed address; a later one follows on its own.
constexpr auto RELAIS_WARTEN = std::chrono::seconds(5);

}  // namespace

// ---------------------------------------------------------------- socket loop

void Kern::starten() { laufzeit::aufgabe_starten(strang, schleife(), "endpunkt_schleife"); }

// Reads until the endpoint closes or the socket fails for a reason other than a rebind. The
// receive buffer is 32 * 64 KiB = 2 MiB, allocated once and reused for each batch.
asio::awaitable<void> Kern::schleife() {
  auto selbst = shared_from_this();
  std::vector<std::uint8_t> speicher(STAPEL * SLOT);
  std::array<mmsghdr, STAPEL> nachrichten{};
  std::array<iovec, STAPEL> iov{};
  std::array<sockaddr_storage, STAPEL> absender{};
  struct Steuer {
    // The kernel writes cmsghdr structures into this buffer and the CMSG macros read them in
    // place, so it needs their alignment.
    alignas(cmsghdr) char daten[CMSG_SPACE(sizeof(int))];
  };
  std::array<Steuer, STAPEL> steuer{};
  std::vector<std::shared_ptr<VerbKern>> beruehrt;
  Halter halter;
  for (;;) {
    std::error_code ec;
    int vorher;
    {
      std::lock_guard l(m);
      // Noted before the wait: neu_binden replaces the socket under a pending wait, which then
      // ends with an error. A changed count tells that case from a real failure.
      vorher = wechsel;
    }
    co_await sock.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard l(m);
      if (zu) break;
      if (ec) {
        if (wechsel != vorher) continue;
        break;
      }
    }
    beruehrt.clear();
    // At most two rounds, 64 buffers, before the touched connections get their turn to send;
    // steady input cannot hold back the answers.
    for (int runde = 0; runde < 2; ++runde) {
      for (std::size_t i = 0; i < STAPEL; ++i) {
        iov[i] = {speicher.data() + i * SLOT, SLOT};
        // recvmmsg overwrites the name length, control length and flags, so the headers are set up
        // afresh for each round.
        nachrichten[i].msg_hdr = {};
        nachrichten[i].msg_hdr.msg_name = &absender[i];
        nachrichten[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        nachrichten[i].msg_hdr.msg_iov = &iov[i];
        nachrichten[i].msg_hdr.msg_iovlen = 1;
        nachrichten[i].msg_hdr.msg_control = steuer[i].daten;
        nachrichten[i].msg_hdr.msg_controllen = sizeof steuer[i].daten;
      }
      int n = ::recvmmsg(fd, nachrichten.data(), STAPEL, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        auto& kopf = nachrichten[i].msg_hdr;
        // The rest of a truncated datagram is lost, so what did arrive is dropped too.
        if (kopf.msg_flags & MSG_TRUNC) continue;
        // GRO hands several datagrams of one sender as one buffer.
        std::size_t segment = nachrichten[i].msg_len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&kopf); c; c = CMSG_NXTHDR(&kopf, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int g = 0;
            std::memcpy(&g, CMSG_DATA(c), sizeof g);
            // Without a GRO message the whole buffer is one datagram. With one, 3000 bytes and a
            // segment of 1200 give datagrams of 1200, 1200 and 600. A segment of zero is refused
            // because the loop below would never advance.
            if (g > 0) segment = static_cast<std::size_t>(g);
          }
        }
        const std::uint8_t* anfang = speicher.data() + i * SLOT;
        for (std::size_t ab = 0; ab < nachrichten[i].msg_len; ab += segment)
          datagramm(anfang + ab, std::min<std::size_t>(segment, nachrichten[i].msg_len - ab), absender[i],
                    kopf.msg_namelen, halter, beruehrt);
      }
      if (static_cast<std::size_t>(n) < STAPEL) break;
    }
    // Sending waits until the rounds are read, so that an answer can take in everything that
    // arrived for its connection.
    for (auto& v : beruehrt) {
      halter.nehmen(v);
      v->abschluss_pruefen();
      v->senden();
    }
    halter.alle_wecken();
    beruehrt.clear();
  }
  halter.alle_wecken();
  std::lock_guard l(m);
  // Set under `m` together with the wake: Endpunkt::schliessen waits for this flag, not for the
  // socket.
  schleife_aus = true;
  schleife_w.alle_wecken();
}

// Ends the endpoint without waiting for the loop. A second call returns at `zu`, so the steps
// below run once.
void Kern::schliessen_jetzt() {
  std::shared_ptr<Entdeckung> weg;
  std::vector<std::shared_ptr<VerbKern>> verbindungen;
  {
    std::lock_guard l(m);
    if (zu) return;
    zu = true;  // no new connections from here on
    // A copy, because `m` is released before each connection is locked in turn. The shared
    // pointers keep the connections alive while entfernen takes them out.
    verbindungen.assign(alle.begin(), alle.end());
    eingang.clear();
    eingang_w.alle_wecken();
    online_w.alle_wecken();
    weg = entdeckung;
  }
  {
    for (auto& v : verbindungen) {
      Riegel l(*v);
      // Connections in other states get no close packet, but are still ended and removed below.
      if (v->z == VZustand::Handshake || v->z == VZustand::Offen || v->z == VZustand::Abschluss) {
        // A transport close, so that the peer can tell it from an application's.
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        std::uint8_t puffer[1500];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(v->conn, &ps.path, &pi, puffer, sizeof puffer, &cc, jetzt());
        if (n > 0) paket_senden(puffer, static_cast<std::size_t>(n), v->fern, v->fernlen);
      }
      v->beenden(SchliessGrund{SchliessGrund::Art::EndpunktWeg, 0, "Endpunkt geschlossen"}, VZustand::Weg);
      v->entfernen();
    }
  }
  {
    // The relays go last: closes to relayed peers still leave through them.
    std::lock_guard l(m);
    weiterleitung_w.alle_wecken();
    relais_beenden();
  }
  {
    // The descriptor is withdrawn at once; the socket object is closed later on the strand, where
    // the loop uses it.
    std::lock_guard l(sock_m);
    fd = -1;
  }
  if (weg) weg->beenden();
  // Weak: while the loop waits on the socket it keeps the endpoint alive;
  // a run time that ends first drops this without running it.
  asio::post(strang, [schwach = weak_from_this()] {
    if (auto selbst = schwach.lock()) {
      std::lock_guard l(selbst->sock_m);
      std::error_code ec;
      selbst->sock.close(ec);
    }
  });
}

void Kern::neu_binden() {
  asio::post(strang, [selbst = shared_from_this()] {
    std::lock_guard l(selbst->m);
    if (selbst->zu) return;
    // The new socket is opened and bound completely before the swap, so a failure at any step
    // leaves the old one in use.
    asio::ip::udp::socket neu(selbst->strang);
    std::error_code ec;
    neu.open(asio::ip::udp::v6(), ec);
    if (!ec) neu.set_option(asio::ip::v6_only(false), ec);
    if (!ec) neu.bind({asio::ip::address_v6::any(), 0}, ec);
    if (!ec) neu.non_blocking(true, ec);
    if (ec) return;
    // Changes under the same hold of `m` as the swap. When the aborted wait resumes the loop, it
    // sees the new count and waits again, now on the new socket.
    ++selbst->wechsel;
    std::lock_guard ls(selbst->sock_m);
    selbst->sock = std::move(neu);
    selbst->fd = selbst->sock.native_handle();
  });
}

// Takes the socket away without a close to any peer and without ending connections here. The
// loop's wait then fails with `wechsel` unchanged, so the loop ends although `zu` was not set by
// this call.
void Kern::verstummen() {
  {
    std::lock_guard l(sock_m);
    fd = -1;
  }
  asio::post(strang, [selbst = shared_from_this()] {
    std::lock_guard l(selbst->sock_m);
    std::error_code ec;
    selbst->sock.close(ec);
  });
}

// ---------------------------------------------------------------- Endpunkt

namespace {

// "Online" once the own address record can be found.
asio::awaitable<void> veroeffentlichen(std::shared_ptr<Kern> k) {
  const auto schluss = std::chrono::steady_clock::now() + RELAIS_WARTEN;
  asio::steady_timer uhr(k->strang);
  for (;;) {
    auto s = std::make_shared<Platz>();
    {
      std::lock_guard l(k->m);
      // Waiting ends when the endpoint closes, a relay is ready or the five seconds are over,
      // whichever comes first.
      if (k->zu || k->relais_bereit() || std::chrono::steady_clock::now() >= schluss) break;
      k->relais_w.hinzu(s);
    }
    uhr.expires_at(schluss);
    // Setting a new expiry in the next pass cancels this wait; the handler then gets an error and
    // leaves the old Platz alone.
    uhr.async_wait([s](std::error_code ec) {
      if (!ec) s->wecken();
    });
    // A wait that was broken off ends just the waiting: publication is still tried and `online`
    // still set.
    if (!co_await parken(s)) break;
  }
  // An exception here is swallowed so that `online` is set either way; otherwise callers of
  // Endpunkt::online would stay parked until the endpoint closes.
  try {
    co_await k->entdeckung->veroeffentlichen();
  } catch (const std::exception&) {
  }
  std::lock_guard l(k->m);
  k->online = true;
  k->online_w.alle_wecken();
}

}  // namespace

// Builds the endpoint in order: identity and certificate, then the socket, then the loop and the
// services that use it. Failures of the certificate or the socket are returned before any task has
// started.
Ergebnis<Endpunkt> Endpunkt::binden(asio::any_io_executor ausfuehrer, std::optional<Saat> saat,
                                    std::vector<std::string> alpn, Bindeoptionen optionen) {
  sodium_bereit();
  auto identitaet = saat ? Identitaet::aus_saat(*saat) : Identitaet::neu();
  auto k = std::make_shared<Kern>(ausfuehrer, identitaet);
  auto zert = Zertifikat::machen(identitaet);
  if (!zert) return zert.fehler();
  k->zert = *zert;
  k->alpn = std::move(alpn);

  std::error_code ec;
  k->sock.open(asio::ip::udp::v6(), ec);
  // One IPv6 socket also carries IPv4, which is why addresses are brought to IPv6 form before
  // dialling.
  if (!ec) k->sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) k->sock.bind({asio::ip::address_v6::any(), 0}, ec);
  if (!ec) k->sock.non_blocking(true, ec);
  if (ec) return Fehler::io(ioart_aus_errno(ec.value()), "UDP-Socket: " + ec.message(), ec.value());
  // The results of both calls are not checked: the endpoint runs with whatever buffer size the
  // system grants.
  k->sock.set_option(asio::socket_base::receive_buffer_size(PUFFER_GROESSE), ec);
  k->sock.set_option(asio::socket_base::send_buffer_size(PUFFER_GROESSE), ec);
  k->fd = k->sock.native_handle();
  int an = 1;
  k->gro = ::setsockopt(k->fd, SOL_UDP, UDP_GRO, &an, sizeof an) == 0;
  k->port = k->sock.local_endpoint(ec).port();
  k->lokal.sin6_family = AF_INET6;
  k->lokal.sin6_port = htons(k->port);
  k->lokal.sin6_addr = in6addr_any;
  // 100::/64 is for discarding: no real address the socket could have.
  k->lokal_relais = k->lokal;
  // The other bytes are zero from in6addr_any, so this one byte gives 100::. The differing local
  // address separates the relayed path from the direct one, even for the same remote address.
  k->lokal_relais.sin6_addr.s6_addr[0] = 0x01;
  randombytes_buf(k->reset_geheimnis.data(), k->reset_geheimnis.size());

  k->starten();
  optionen.entdeckung.im_dht_veroeffentlichen = optionen.entdeckung.im_dht_veroeffentlichen && !k->alpn.empty();
  // Asked before the moves below take parts out of `optionen`.
  const bool weiterleiten = weiterleitung_gewuenscht(optionen);
  k->entdeckung = std::make_shared<Entdeckung>(k->strang, k->ich, k->port, std::move(optionen.entdeckung));
  k->relais_starten(optionen.turn.empty() ? turn_aus_umgebung() : std::move(optionen.turn));
  laufzeit::aufgabe_starten(k->strang, veroeffentlichen(k), "veroeffentlichen");
  if (weiterleiten) weiterleitung_starten(k, std::move(optionen.weiterleitung));
  return Endpunkt(std::make_shared<EndGriff>(k));
}

std::shared_ptr<Kern> Einblick::kern(const Endpunkt& e) { return e.g_->k; }

const Schluessel& Endpunkt::id() const { return g_->k->ich.oeffentlich(); }

std::uint16_t Endpunkt::port() const { return g_->k->port; }

// Also returns when the endpoint is closed or the wait is broken off, so a return alone does not
// prove that it is online.
asio::awaitable<void> Endpunkt::online() {
  auto k = g_->k;
  for (;;) {
    std::shared_ptr<Platz> s;
    {
      std::lock_guard l(k->m);
      if (k->online || k->zu) co_return;
      s = std::make_shared<Platz>();
      k->online_w.hinzu(s);
    }
    if (!co_await parken(s)) co_return;
  }
}

// Hands out queued connections in order of arrival. Several callers may wait; one that wakes to an
// empty queue parks again. No value means closed or broken off.
asio::awaitable<std::optional<Eingehend>> Endpunkt::annehmen() {
  auto k = g_->k;
  for (;;) {
    std::shared_ptr<Platz> s;
    {
      std::lock_guard l(k->m);
      if (!k->eingang.empty()) {
        auto v = std::move(k->eingang.front());
        k->eingang.pop_front();
        co_return Eingehend(std::make_shared<VerbGriff>(std::move(v)));
      }
      if (k->zu) co_return std::nullopt;
      s = std::make_shared<Platz>();
      k->eingang_w.hinzu(s);
    }
    if (!co_await parken(s)) co_return std::nullopt;
  }
}

// Waits for the handshake of a connection taken from the queue. A connection that left the
// handshake without opening gives its stored error, or the general one for a lost connection.
asio::awaitable<Ergebnis<Verbindung>> Eingehend::annehmen() {
  auto v = g_->v;
  for (;;) {
    std::shared_ptr<Platz> s;
    {
      Riegel l(*v);
      if (v->z == VZustand::Offen) {
        v->uebergeben();
        co_return Verbindung(g_);
      }
      if (v->z != VZustand::Handshake) co_return v->fehler ? *v->fehler : v->verloren_fehler();
      s = std::make_shared<Platz>();
      v->handshake_w.hinzu(s);
    }
    if (!co_await parken(s)) co_return abgebrochen();
  }
}

namespace {

// The address look-up of one dial, running beside the attempts.
struct Suche {
  // Guarded by the endpoint's `m`, like the other fields; complete once `fertig` is set.
  std::vector<asio::ip::udp::endpoint> gefunden;
  bool fertig = false;
  Platzliste wecker;
};

// A failed look-up counts as one that found nothing: `fertig` must be set even then, or waehlen
// would wait for it without end. `suche` is shared because the dial may return first.
asio::awaitable<void> suchen(std::shared_ptr<Kern> k, Schluessel gesucht, std::shared_ptr<Suche> suche) {
  std::vector<asio::ip::udp::endpoint> gefunden;
  try {
    gefunden = co_await k->entdeckung->suchen(gesucht, k->entdeckung->mit_dht() ? SUCHFRIST_DHT : SUCHFRIST);
  } catch (const std::exception&) {
  }
  std::lock_guard l(k->m);
  suche->gefunden = std::move(gefunden);
  suche->fertig = true;
  suche->wecker.alle_wecken();
}

// Each pass takes in look-up results, starts at most one attempt, looks for a winner, decides
// whether all has failed, and otherwise parks until something changes.
asio::awaitable<Ergebnis<Verbindung>> waehlen(std::shared_ptr<Kern> k, Schluessel gesucht,
                                              std::vector<asio::ip::udp::endpoint> hinweise, std::string alpn) {
  std::vector<asio::ip::udp::endpoint> adressen;
  auto hinzu = [&adressen](const asio::ip::udp::endpoint& e) {
    // Compared in one common form, so an address that is both a hint and a look-up result is
    // dialled once.
    auto a = als_v6(e);
    if (std::find(adressen.begin(), adressen.end(), a) == adressen.end()) adressen.push_back(a);
  };
  for (auto& h : hinweise) hinzu(h);

  // Hints are dialled at once; what the look-up finds joins behind them.
  auto suche = std::make_shared<Suche>();
  auto ex = co_await asio::this_coro::executor;
  laufzeit::aufgabe_starten(ex, suchen(k, gesucht, suche), "suchen");

  // One attempt per address, each started a little after the one before
  // unless that failed; the first finished handshake wins.
  std::vector<std::shared_ptr<VerbKern>> versuche;
  // Addresses before this index have been tried; sorting and starting touch only those from here
  // on.
  std::size_t naechste = 0;
  bool gefunden_genommen = false;
  Zeit naechster_start = 0;
  auto aufgeben = [&] {
    for (auto& v : versuche) {
      Riegel l(*v);
      v->schliessen_lokal(0, "");
    }
  };
  auto laeuft = [](auto& v) { return v->z == VZustand::Handshake; };
  for (;;) {
    std::shared_ptr<Platz> s;
    bool weitere = false;
    bool relais_zuerst = false;
    {
      std::lock_guard l(k->m);
      if (k->zu) co_return Fehler::io(IoArt::VerbindungVerloren, "Endpunkt geschlossen");
      if (suche->fertig && !gefunden_genommen) {
        gefunden_genommen = true;
        for (auto& e : suche->gefunden) hinzu(e);
      }
      // Relayed addresses go side by side with the direct ones, not after them.
      auto relayt = [&k](const asio::ip::udp::endpoint& e) {
        sockaddr_storage an;
        socklen_t anlaenge;
        nach_sockaddr(e, an, anlaenge);
        return k->relais_fuer(an) != nullptr;
      };
      // The stable partition keeps the order within each group: an untried rest of D1, R1, D2 with
      // R1 relayed becomes R1, D1, D2.
      std::stable_partition(adressen.begin() + static_cast<std::ptrdiff_t>(naechste), adressen.end(), relayt);
      relais_zuerst = naechste < adressen.size() && relayt(adressen[naechste]);
    }
    bool keiner_laeuft = std::none_of(versuche.begin(), versuche.end(), laeuft);
    // With D1 in its handshake, a relayed address starts in this pass and leaves the delay as it
    // is. A direct D2 starts no sooner than 1000 ms after D1, unless no attempt is running any
    // more.
    if (naechste < adressen.size() && (keiner_laeuft || relais_zuerst || jetzt() >= naechster_start)) {
      if (!relais_zuerst)
        naechster_start = jetzt() + static_cast<Zeit>(std::chrono::nanoseconds(VERSUCH_ABSTAND).count());
      sockaddr_storage an;
      socklen_t anlaenge;
      nach_sockaddr(adressen[naechste++], an, anlaenge);
      Ergebnis<std::shared_ptr<VerbKern>> neu = Fehler::text("");
      {
        std::lock_guard l(k->m);
        neu = k->verbindung_anlegen(false, an, anlaenge, nullptr, alpn);
      }
      if (!neu) co_return neu.fehler();
      {
        // Nothing arrives for it before its first packet is out.
        Riegel l(**neu);
        (*neu)->erwartet = gesucht;
        (*neu)->senden_bald();
      }
      versuche.push_back(*neu);
    }
    // One connection's lock at a time: the winner first, then the others.
    for (auto& v : versuche) {
      // This look without the lock is only a filter; the state is read again under the lock before
      // the connection is handed over.
      if (v->z != VZustand::Offen) continue;
      bool gewonnen = false;
      {
        Riegel l(*v);
        if (v->z == VZustand::Offen) {
          v->uebergeben();
          gewonnen = true;
        }
      }
      if (!gewonnen) continue;
      for (auto& andere : versuche) {
        if (andere == v) continue;
        Riegel l(*andere);
        andere->schliessen_lokal(0, "");
      }
      co_return Verbindung(std::make_shared<VerbGriff>(v));
    }
    // One snapshot serves both the decision to give up and the registration below, which can then
    // tell what changed in between.
    std::vector<VZustand> gesehen;
    for (auto& v : versuche) gesehen.push_back(v->z);
    keiner_laeuft = std::none_of(gesehen.begin(), gesehen.end(), [](VZustand z) { return z == VZustand::Handshake; });
    // Failed hints are not final while the look-up runs, since it may still bring addresses.
    if (keiner_laeuft && naechste >= adressen.size() && gefunden_genommen) {
      if (versuche.empty()) co_return Fehler::io(IoArt::NichtGefunden, "Gegenstelle nicht gefunden");
      // The most telling error: a peer with the wrong key beats a lost path.
      for (auto& v : versuche) {
        Riegel l(*v);
        if (v->schluessel_falsch && v->fehler) co_return *v->fehler;
      }
      {
        Riegel l(*versuche.front());
        if (versuche.front()->fehler) co_return *versuche.front()->fehler;
      }
      co_return Fehler::io(IoArt::VerbindungVerloren, "Verbindungsaufbau gescheitert");
    }
    s = std::make_shared<Platz>();
    // An attempt that finished after the snapshot might never signal again, so it wakes `s`
    // itself. One already seen as failed does neither, or the loop would spin instead of parking.
    for (std::size_t i = 0; i < versuche.size(); ++i) {
      auto& v = versuche[i];
      Riegel l(*v);
      // What finished since the look above wakes at once.
      if (laeuft(v)) v->handshake_w.hinzu(s);
      else if (gesehen[i] == VZustand::Handshake || v->z == VZustand::Offen) s->wecken();
    }
    {
      std::lock_guard l(k->m);
      if (!gefunden_genommen) {
        if (suche->fertig) s->wecken();
        else suche->wecker.hinzu(s);
      }
    }
    weitere = naechste < adressen.size();
    asio::steady_timer wecker(ex);
    // A timer is needed only while untried addresses remain; otherwise a handshake or the look-up
    // does the waking. Leaving the pass destroys it and cancels the wait.
    if (weitere) {
      wecker.expires_after(VERSUCH_ABSTAND);
      wecker.async_wait([s](std::error_code ec) {
        if (!ec) s->wecken();
      });
    }
    if (!co_await parken(s)) {
      aufgeben();
      co_return abgebrochen();
    }
  }
}

}  // namespace

// Not a coroutine itself: everything is copied before the caller goes on.
asio::awaitable<Ergebnis<Verbindung>> Endpunkt::verbinden(Schluessel ziel,
                                                          std::vector<asio::ip::udp::endpoint> hinweise,
                                                          std::string_view alpn) {
  return waehlen(g_->k, ziel, std::move(hinweise), std::string(alpn));
}

asio::awaitable<void> Endpunkt::netz_zurueck() {
  auto k = g_->k;
  co_await k->entdeckung->netzwechsel_abwarten();
}

// Returns once the loop has ended and the forwarding is done. If the wait is broken off it returns
// early, but the closing already begun goes on.
asio::awaitable<void> Endpunkt::schliessen() {
  auto k = g_->k;
  k->schliessen_jetzt();
  for (;;) {
    std::shared_ptr<Platz> s;
    {
      std::lock_guard l(k->m);
      if (k->schleife_aus) break;
      s = std::make_shared<Platz>();
      k->schleife_w.hinzu(s);
    }
    if (!co_await parken(s)) co_return;
  }
  co_await weiterleitung_abwarten(k);
}

}  // namespace fennik::plattform::quic

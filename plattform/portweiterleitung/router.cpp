/*
 * Speaks three port-mapping protocols to the local gateway and puts each behind the same `Router`
 * interface. A finder function builds the object, runs its opening step and hands it out only if
 * that worked, so mapping and removal can rely on a ready socket or control URL. For PCP and
 * NAT-PMP the opening sends nothing yet: a gateway that lacks the protocol shows up only in the
 * first `abbilden`. UPnP does its network search while being found. The objects keep state between
 * calls without a lock, so calls on one object must not overlap.
 */
#include "plattform/portweiterleitung/router.h"

#include "plattform/portweiterleitung/antworten.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

namespace fennik::plattform::portweiterleitung {

namespace {

using Uhr = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- PCP (MAP for UDP over IPv4) ----

constexpr std::uint16_t PCP_PORT = 5351;

// The IPv4 gateway of the default route, from the kernel's table.
std::optional<asio::ip::address_v4> standard_gateway() {
  std::ifstream tabelle("/proc/net/route");
  std::string zeile;
  std::getline(tabelle, zeile);  // header
  while (std::getline(tabelle, zeile)) {
    char name[64];
    unsigned long ziel = 0, gateway = 0, flaggen = 0;
    // The numbers are hexadecimal without prefix. A line that does not yield all four fields is
    // skipped; 63 characters plus the terminator just fill `name`.
    if (std::sscanf(zeile.c_str(), "%63s %lx %lx %lx", name, &ziel, &gateway, &flaggen) != 4) continue;
    // Destination 0 is the default route. The first match in table order wins.
    if (ziel == 0 && (flaggen & 0x2) && gateway != 0) {  // RTF_GATEWAY
      in_addr a{};
      a.s_addr = static_cast<in_addr_t>(gateway);  // stored in network order
      return asio::ip::address_v4(ntohl(a.s_addr));
    }
  }
  return std::nullopt;
}

// Writes 16 bytes in the IPv4-mapped IPv6 form ::ffff:a.b.c.d, the only address format PCP has.
// The address is copied raw and so must already be in network order; 0 gives ::ffff:0.0.0.0.
void v4_abgebildet(std::uint8_t* ziel, std::uint32_t adresse_netz) {
  std::memset(ziel, 0, 10);
  ziel[10] = ziel[11] = 0xff;
  std::memcpy(ziel + 12, &adresse_netz, 4);
}

// One connected UDP socket and one nonce for the object's whole life. PCP ties a mapping to the
// nonce that made it, so renewal and removal must go through the same object.
class Pcp final : public Router {
 public:
  explicit Pcp(std::chrono::milliseconds dauer) : dauer_(dauer) {
    std::random_device zufall;
    for (auto& b : nonce_) b = static_cast<std::uint8_t>(zufall());
  }
  ~Pcp() override {
    // -1 until the socket exists, so this also cleans up after an `oeffnen` that failed at any
    // step.
    if (s_ >= 0) close(s_);
  }

  Ergebnis<> oeffnen(const std::optional<asio::ip::address_v4>& gateway) {
    auto gw = gateway ? gateway : standard_gateway();
    if (!gw) return Fehler::text("kein Gateway bekannt");
    s_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s_ < 0) return Fehler::aus_errno(errno, "PCP-Socket");
    sockaddr_in an{};
    an.sin_family = AF_INET;
    an.sin_port = htons(PCP_PORT);
    an.sin_addr.s_addr = htonl(gw->to_uint());
    // Connected: the kernel picks our source address, which the request must
    // name, and an ICMP refusal reaches us as ECONNREFUSED.
    if (connect(s_, reinterpret_cast<sockaddr*>(&an), sizeof an) != 0) return Fehler::aus_errno(errno, "PCP-Gateway");
    // Only after connect does the socket have a concrete source address; before it, this would
    // read 0.0.0.0.
    sockaddr_in wir{};
    socklen_t laenge = sizeof wir;
    if (getsockname(s_, reinterpret_cast<sockaddr*>(&wir), &laenge) != 0) return Fehler::aus_errno(errno, "PCP-Socket");
    wir_ = wir.sin_addr.s_addr;
    return {};
  }

  Verfahren verfahren() const override { return Verfahren::Pcp; }

  Ergebnis<Abbildung> abbilden(std::uint16_t innen, std::uint16_t wunsch, std::chrono::seconds lebensdauer) override {
    // Lifetime 0 means delete in PCP, so a zero or negative wish becomes one second.
    auto sekunden = static_cast<std::uint32_t>(std::max<std::int64_t>(lebensdauer.count(), 1));
    return anfrage(innen, wunsch, sekunden);
  }

  // The same request with lifetime 0. Internal port, protocol and nonce identify the mapping, so
  // the external port is not sent. It waits for the router's answer just as a mapping does.
  Ergebnis<> entfernen(const Abbildung& abbildung) override {
    auto r = anfrage(abbildung.innen, 0, 0);
    if (!r) return r.fehler();
    return {};
  }

 private:
  // Builds one MAP request and repeats the identical bytes until an answer fits or time runs out.
  // Fields not written stay zero from the initialiser, as the protocol wants for reserved bytes.
  // The last field ends at byte 60, so `PCP_LAENGE` must be at least that.
  Ergebnis<Abbildung> anfrage(std::uint16_t innen, std::uint16_t wunsch, std::uint32_t sekunden) {
    std::array<std::uint8_t, PCP_LAENGE> a{};
    a[0] = 2;  // version
    a[1] = PCP_MAP;
    std::uint32_t dauer_netz = htonl(sekunden);
    std::memcpy(&a[4], &dauer_netz, 4);
    v4_abgebildet(&a[8], wir_);
    std::memcpy(&a[24], nonce_.data(), nonce_.size());
    a[36] = PROTOKOLL_UDP;
    // Ports go out high byte first: 4433 is 0x1151 and becomes 0x11, 0x51.
    a[40] = static_cast<std::uint8_t>(innen >> 8);
    a[41] = static_cast<std::uint8_t>(innen);
    a[42] = static_cast<std::uint8_t>(wunsch >> 8);
    a[43] = static_cast<std::uint8_t>(wunsch);
    v4_abgebildet(&a[44], 0);  // no wish for the external address

    // Resent at 250 ms, doubling, within `dauer_`.
    const auto ende = Uhr::now() + dauer_;
    auto abstand = 250ms;
    std::array<std::uint8_t, 1100> b{};
    for (;;) {
      // On a connected UDP socket a refusal of an earlier datagram can surface here as well as in
      // recv; both end the attempt at once instead of using up the time.
      if (send(s_, a.data(), a.size(), 0) < 0) return Fehler::text("Router spricht kein PCP", Fehler::aus_errno(errno));
      const auto naechste = std::min(Uhr::now() + abstand, ende);
      abstand *= 2;
      while (Uhr::now() < naechste) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(naechste - Uhr::now());
        pollfd p{s_, POLLIN, 0};
        // A remainder below one millisecond truncates to 0, which would make poll spin, so it
        // waits at least 1 ms. Time-out and interruption both just go back to the clock check.
        if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(rest.count(), 1))) <= 0) continue;
        ssize_t n = recv(s_, b.data(), b.size(), 0);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return Fehler::text("Router spricht kein PCP", Fehler::aus_errno(errno));
        }
        // An empty result means the datagram is not taken as the answer to this request, and
        // listening goes on within the same interval.
        if (auto r = pcp_antwort_lesen({b.data(), static_cast<std::size_t>(n)}, {nonce_, innen, sekunden}))
          return std::move(*r);
      }
      if (Uhr::now() >= ende)
        return Fehler::text("Router spricht kein PCP", Fehler::io(IoArt::Zeitablauf));
    }
  }

  std::chrono::milliseconds dauer_;
  int s_ = -1;
  std::uint32_t wir_ = 0;  // network order
  std::array<std::uint8_t, 12> nonce_{};
};

// ---- NAT-PMP ----

Fehler natpmp_fehler(int code) {
  const char* text = "NAT-PMP-Antwort unbrauchbar";
  switch (code) {
    case NATPMP_ERR_CANNOTGETGATEWAY: text = "kein Gateway bekannt"; break;
    case NATPMP_ERR_RECVFROM:
    case NATPMP_ERR_NOGATEWAYSUPPORT: text = "Router spricht kein NAT-PMP"; break;
    case NATPMP_ERR_NOTAUTHORIZED: text = "Router verweigert die Weiterleitung"; break;
    case NATPMP_ERR_OUTOFRESOURCES: text = "Router hat keine Weiterleitung frei"; break;
    case NATPMP_ERR_NETWORKFAILURE: text = "Router ohne Verbindung nach außen"; break;
    default: break;
  }
  return Fehler::text(text, Fehler::io(IoArt::Sonst, "libnatpmp", code));
}

// libnatpmp keeps the pending request and its resend state in `n_`, so each send must be followed
// by `austausch` before the next one.
class NatPmp final : public Router {
 public:
  explicit NatPmp(std::chrono::milliseconds dauer) : dauer_(dauer) {}
  ~NatPmp() override {
    // Before a successful init the zeroed `n_` would name descriptor 0, which is not ours to
    // close.
    if (offen_) closenatpmp(&n_);
  }

  Ergebnis<> oeffnen(const std::optional<asio::ip::address_v4>& gateway) {
    // Without a gateway the second argument of initnatpmp is 0: the library then looks up the
    // default route itself and ignores `gw`.
    in_addr_t gw = gateway ? htonl(gateway->to_uint()) : 0;
    int r = initnatpmp(&n_, gateway ? 1 : 0, gw);
    if (r < 0) return natpmp_fehler(r);
    offen_ = true;
    return {};
  }

  Verfahren verfahren() const override { return Verfahren::NatPmp; }

  // Takes two exchanges, because a NAT-PMP mapping answer does not carry the external address.
  // Each has its own limit, so with 2000 ms the call can last about 4 s.
  Ergebnis<Abbildung> abbilden(std::uint16_t innen, std::uint16_t wunsch, std::chrono::seconds lebensdauer) override {
    if (int r = sendpublicaddressrequest(&n_); r < 0) return natpmp_fehler(r);
    auto adresse = austausch();
    if (!adresse) return adresse.fehler();
    asio::ip::address_v4 aussen(ntohl(adresse->pnu.publicaddress.addr.s_addr));
    if (aussen.is_unspecified()) return Fehler::text("Router ohne Verbindung nach außen");

    // Zero would be a delete here too.
    auto sekunden = static_cast<std::uint32_t>(std::max<std::int64_t>(lebensdauer.count(), 1));
    if (int r = sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, innen, wunsch, sekunden); r < 0)
      return natpmp_fehler(r);
    auto antwort = austausch();
    if (!antwort) return antwort.fehler();
    const auto& a = antwort->pnu.newportmapping;
    return natpmp_abbildung(adresse->pnu.publicaddress.addr.s_addr, a.privateport, a.mappedpublicport, a.lifetime,
                            innen);
  }

  Ergebnis<> entfernen(const Abbildung& abbildung) override {
    // A delete asks for lifetime 0 and external port 0.
    if (int r = sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, abbildung.innen, 0, 0); r < 0)
      return natpmp_fehler(r);
    auto antwort = austausch();
    if (!antwort) return antwort.fehler();
    return {};
  }

 private:
  // One request to its answer, resent on libnatpmp's schedule, for at most
  // `dauer_` (the protocol's own 9 tries would take a minute).
  Ergebnis<natpmpresp_t> austausch() {
    const auto ende = Uhr::now() + dauer_;
    for (;;) {
      natpmpresp_t antwort{};
      // Does not block: it reads a waiting answer, or resends when the library's own timer is due,
      // and otherwise returns NATPMP_TRYAGAIN.
      int r = readnatpmpresponseorretry(&n_, &antwort);
      if (r >= 0) return antwort;
      if (r != NATPMP_TRYAGAIN) return natpmp_fehler(r);
      auto rest = ende - Uhr::now();
      // Checked after the read, so an answer that arrived during the last sleep still counts.
      if (rest <= 0s) return Fehler::text("Router spricht kein NAT-PMP", Fehler::io(IoArt::Zeitablauf));
      timeval bis{};
      // Time left until the next resend; sleeping past it would delay that resend. 0 s and 250000
      // µs give 250 ms; an overdue time is raised to 1 ms below.
      getnatpmprequesttimeout(&n_, &bis);
      auto warten = std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(rest),
          std::chrono::milliseconds(bis.tv_sec * 1000 + bis.tv_usec / 1000));
      pollfd p{n_.s, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::max<std::int64_t>(warten.count(), 1)));
    }
  }

  std::chrono::milliseconds dauer_;
  natpmp_t n_{};
  bool offen_ = false;
};

// ---- UPnP IGD ----

Fehler upnp_fehler(const char* was, int code) {
  return Fehler::text(std::string("UPnP: ") + was, Fehler::io(IoArt::Sonst, "miniupnpc", code));
}

// The two answers `abbilden` reacts to with another try; other errors end it.
constexpr int UPNP_KONFLIKT = 718;        // ConflictInMappingEntry
constexpr int UPNP_NUR_DAUERHAFT = 725;  // OnlyPermanentLeasesSupported

// `finden` must succeed first: it fills the URLs, service data and LAN address that the other
// calls use without searching again.
class Upnp final : public Router {
 public:
  Upnp() = default;
  ~Upnp() override {
    if (urls_da_) FreeUPNPUrls(&urls_);
  }

  Ergebnis<> finden(const Suche& suche) {
    int fehler = 0;
    const char* schnittstelle = suche.schnittstelle.empty() ? nullptr : suche.schnittstelle.c_str();
    UPNPDev* geraete = upnpDiscover(static_cast<int>(suche.dauer.count()), schnittstelle, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &fehler);
    if (!geraete) return upnp_fehler("kein Internet-Gateway gefunden", fehler);
    std::array<char, 64> lan{};
    // Also writes our own address on the gateway's network into `lan`. A result of 1 is a
    // connected gateway; 0 means none was found and no URLs were filled in.
    int art = UPNP_GetValidIGD(geraete, &urls_, &daten_, lan.data(), static_cast<int>(lan.size()));
    freeUPNPDevlist(geraete);
    // Set before the check below, so that URLs of a rejected device are freed too.
    urls_da_ = art != 0;
    if (art != 1) return upnp_fehler("kein verbundenes Internet-Gateway gefunden", art);
    lan_ = lan.data();
    return {};
  }

  Verfahren verfahren() const override { return Verfahren::Upnp; }

  Ergebnis<Abbildung> abbilden(std::uint16_t innen, std::uint16_t wunsch, std::chrono::seconds lebensdauer) override {
    std::array<char, 40> ip{};
    if (int r = UPNP_GetExternalIPAddress(urls_.controlURL, daten_.first.servicetype, ip.data()); r != 0)
      return upnp_fehler("externe Adresse unbekannt", r);
    std::error_code ungueltig;
    auto aussen = asio::ip::make_address_v4(ip.data(), ungueltig);
    if (ungueltig || aussen.is_unspecified()) return Fehler::text("UPnP: Router ohne Verbindung nach außen");

    // The wished port first, then a few others when it is taken by someone else.
    std::vector<std::uint16_t> ports{wunsch ? wunsch : innen};
    std::mt19937 zufall{std::random_device{}()};
    std::uniform_int_distribution<int> bereich(1024, 65535);
    for (int i = 0; i < 3; ++i) ports.push_back(static_cast<std::uint16_t>(bereich(zufall)));

    const std::string innen_text = std::to_string(innen);
    std::int64_t dauer = lebensdauer.count();
    int letzter = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string port_text = std::to_string(ports[i]);
      const std::string dauer_text = std::to_string(dauer);
      letzter = UPNP_AddPortMapping(urls_.controlURL, daten_.first.servicetype, port_text.c_str(), innen_text.c_str(),
                                    lan_.c_str(), "Fennik", "UDP", nullptr, dauer_text.c_str());
      if (letzter == 0)
        return Abbildung{{aussen, ports[i]}, innen, Verfahren::Upnp, std::chrono::seconds(dauer)};
      // Retries the same port as permanent. At i = 0 the decrement wraps around and the loop's
      // increment brings it back to 0. `dauer != 0` allows this once; later ports then start with
      // 0.
      if (letzter == UPNP_NUR_DAUERHAFT && dauer != 0) {
        dauer = 0;  // removed at close all the same
        --i;
        continue;
      }
      // Another port helps only against a conflict.
      if (letzter != UPNP_KONFLIKT) break;
    }
    return upnp_fehler("Router verweigert die Weiterleitung", letzter);
  }

  // UPnP identifies a mapping by external port and protocol, unlike the two other protocols here,
  // which go by the internal port.
  Ergebnis<> entfernen(const Abbildung& abbildung) override {
    const std::string port_text = std::to_string(abbildung.aussen.port());
    if (int r = UPNP_DeletePortMapping(urls_.controlURL, daten_.first.servicetype, port_text.c_str(), "UDP", nullptr);
        r != 0)
      return upnp_fehler("Weiterleitung nicht entfernt", r);
    return {};
  }

 private:
  UPNPUrls urls_{};
  IGDdatas daten_{};
  bool urls_da_ = false;
  std::string lan_;
};

}  // namespace

// On failure the half-opened object is destroyed here. Success means only that a socket towards a
// gateway exists.
Ergebnis<std::unique_ptr<Router>> pcp_finden(const Suche& suche) {
  auto router = std::make_unique<Pcp>(suche.dauer);
  if (auto r = router->oeffnen(suche.gateway); !r) return r.fehler();
  return std::unique_ptr<Router>(std::move(router));
}

Ergebnis<std::unique_ptr<Router>> natpmp_finden(const Suche& suche) {
  auto router = std::make_unique<NatPmp>(suche.dauer);
  if (auto r = router->oeffnen(suche.gateway); !r) return r.fehler();
  return std::unique_ptr<Router>(std::move(router));
}

// Blocks for the search time even when a gateway answers early.
Ergebnis<std::unique_ptr<Router>> upnp_finden(const Suche& suche) {
  auto router = std::make_unique<Upnp>();
  if (auto r = router->finden(suche); !r) return r.fehler();
  return std::unique_ptr<Router>(std::move(router));
}

}  // namespace fennik::plattform::portweiterleitung

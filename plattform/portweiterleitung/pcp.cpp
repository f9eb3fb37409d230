// PCP: a MAP request for UDP over IPv4 of our own (libnatpmp speaks only the
// older protocol), sent to the default route's gateway.
#include "plattform/portweiterleitung/router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "plattform/portweiterleitung/antworten.h"
#include "plattform/portweiterleitung/gemeinsam.h"

namespace fennik::plattform::portweiterleitung {

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t PCP_PORT = 5351;

// The IPv4 gateway of the default route, from the kernel's table.
std::optional<asio::ip::address_v4> standard_gateway() {
  std::ifstream tabelle("/proc/net/route");
  std::string zeile;
  std::getline(tabelle, zeile);  // header
  while (std::getline(tabelle, zeile)) {
    char name[64];
    unsigned long ziel = 0, gateway = 0, flaggen = 0;
    // Reads interface, destination, gateway and flags, the numbers in hex; a line lacking any of
    // them is skipped.
    if (std::sscanf(zeile.c_str(), "%63s %lx %lx %lx", name, &ziel, &gateway, &flaggen) != 4) continue;
    if (ziel == 0 && (flaggen & 0x2) && gateway != 0) {  // RTF_GATEWAY
      in_addr a{};
      a.s_addr = static_cast<in_addr_t>(gateway);  // stored in network order
      return asio::ip::address_v4(ntohl(a.s_addr));
    }
  }
  return std::nullopt;
}

void v4_abgebildet(std::uint8_t* ziel, std::uint32_t adresse_netz) {
  std::memset(ziel, 0, 10);
  ziel[10] = ziel[11] = 0xff;
  std::memcpy(ziel + 12, &adresse_netz, 4);
}

// Holds a connected UDP socket, our own address and a nonce for its whole life. oeffnen must
// succeed before abbilden or entfernen, which both go through anfrage and differ in lifetime and
// wished port.
class Pcp final : public Router {
 public:
  explicit Pcp(std::chrono::milliseconds dauer) : dauer_(dauer) {
    std::random_device zufall;
    // Drawn once per object: a PCP router ties a mapping to its nonce, so renewing or removing it
    // has to go through the object that created it.
    for (auto& b : nonce_) b = static_cast<std::uint8_t>(zufall());
  }
  ~Pcp() override {
    if (s_ >= 0) close(s_);
  }

  Ergebnis<> oeffnen(const std::optional<asio::ip::address_v4>& gateway) {
    auto gw = gateway ? gateway : standard_gateway();
    if (!gw) return Fehler::text(KEIN_GATEWAY);
    // Stored in the member at once, so the destructor closes it even if a later step here fails.
    s_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s_ < 0) return Fehler::aus_errno(errno, "PCP-Socket");
    sockaddr_in an{};
    an.sin_family = AF_INET;
    an.sin_port = htons(PCP_PORT);
    an.sin_addr.s_addr = htonl(gw->to_uint());
    // Connected: the kernel picks our source address, which the request must
    // name, and an ICMP refusal reaches us as ECONNREFUSED.
    if (connect(s_, reinterpret_cast<sockaddr*>(&an), sizeof an) != 0) return Fehler::aus_errno(errno, "PCP-Gateway");
    sockaddr_in wir{};
    socklen_t laenge = sizeof wir;
    if (getsockname(s_, reinterpret_cast<sockaddr*>(&wir), &laenge) != 0) return Fehler::aus_errno(errno, "PCP-Socket");
    // Sent as the client address in each request; a PCP router compares it with the packet's
    // source address.
    wir_ = wir.sin_addr.s_addr;
    return {};
  }

  Verfahren verfahren() const override { return Verfahren::Pcp; }

  Ergebnis<Abbildung> abbilden(std::uint16_t innen, std::uint16_t wunsch, std::chrono::seconds lebensdauer) override {
    const auto sekunden = anfrage_sekunden(lebensdauer);
    return anfrage(innen, wunsch, sekunden);
  }

  Ergebnis<> entfernen(const Abbildung& abbildung) override {
    // Lifetime 0 asks for removal, and also lets pcp_antwort_lesen accept an answer whose port and
    // address are zero.
    auto r = anfrage(abbildung.innen, 0, 0);
    if (!r) return r.fehler();
    return {};
  }

 private:
  // Builds the request once and resends the same bytes, so a late answer to an earlier send still
  // matches by nonce and port.
  Ergebnis<Abbildung> anfrage(std::uint16_t innen, std::uint16_t wunsch, std::uint32_t sekunden) {
    std::array<std::uint8_t, PCP_LAENGE> a{};
    a[0] = 2;  // version
    a[1] = PCP_MAP;
    std::uint32_t dauer_netz = htonl(sekunden);
    std::memcpy(&a[4], &dauer_netz, 4);
    v4_abgebildet(&a[8], wir_);
    std::memcpy(&a[24], nonce_.data(), nonce_.size());
    a[36] = PROTOKOLL_UDP;
    // High byte first: port 51820 is 0xCA6C, giving 0xCA here and 0x6C next.
    a[40] = static_cast<std::uint8_t>(innen >> 8);
    a[41] = static_cast<std::uint8_t>(innen);
    a[42] = static_cast<std::uint8_t>(wunsch >> 8);
    a[43] = static_cast<std::uint8_t>(wunsch);
    v4_abgebildet(&a[44], 0);  // no wish for the external address

    // Resent at 250 ms, doubling, within `dauer_`.
    const auto ende = Uhr::now() + dauer_;
    // With `dauer_` at 2 s, sends go out at about 0, 250, 750 and 1750 ms; the last wait is cut
    // short at 2000 ms.
    auto abstand = 250ms;
    std::array<std::uint8_t, 1100> b{};
    for (;;) {
      // Can also report the ICMP refusal of an earlier send, which the connected socket keeps as a
      // pending error.
      if (send(s_, a.data(), a.size(), 0) < 0) return Fehler::text("Router spricht kein PCP", Fehler::aus_errno(errno));
      const auto naechste = std::min(Uhr::now() + abstand, ende);
      abstand *= 2;
      // Timeouts, interruptions and unrelated datagrams use up the remaining time of this interval
      // without triggering an early resend.
      while (Uhr::now() < naechste) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(naechste - Uhr::now());
        pollfd p{s_, POLLIN, 0};
        // A remainder under 1 ms rounds down to 0, which would make poll return at once and the
        // loop spin.
        if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(rest.count(), 1))) <= 0) continue;
        ssize_t n = recv(s_, b.data(), b.size(), 0);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return Fehler::text("Router spricht kein PCP", Fehler::aus_errno(errno));
        }
        // No value means the datagram was not for this request and listening goes on; a refusal is
        // a value and ends the request at once.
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

}  // namespace

// Sends nothing yet, so success means only that a gateway was known and the socket could be set
// up. On failure the router object goes out of scope and closes what was opened.
Ergebnis<std::unique_ptr<Router>> pcp_finden(const Suche& suche) {
  auto router = std::make_unique<Pcp>(suche.dauer);
  if (auto r = router->oeffnen(suche.gateway); !r) return r.fehler();
  return std::unique_ptr<Router>(std::move(router));
}

}  // namespace fennik::plattform::portweiterleitung

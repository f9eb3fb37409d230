// Any answer a router (or anyone on its network) sends to a mapping
// request: no fault, and a mapping is only taken when it is usable. With the
// first byte odd, the answer is made to name our request (nonce, protocol,
// port), so the fuzzer reaches what follows those checks. With its bit 4 set
// the input also answers a NAT-PMP exchange, whose bytes libnatpmp reads off
// its socket: that socket is made one end of a connected pair on loopback
// (ephemeral ports, nothing leaves the pair), whose other end answers the
// address request and the mapping request with the input's two parts.
#include <arpa/inet.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "plattform/portweiterleitung/antworten.h"
#include "tests/fuzz/fuzz.h"

using namespace fennik;
using namespace fennik::plattform::portweiterleitung;

namespace {

void nutzbar(const Ergebnis<Abbildung>& r, std::uint16_t innen, const char* was) {
  if (!r) return;
  fennik::fuzz::pruefen(r->innen == innen && r->aussen.port() != 0 && r->lebensdauer.count() != 0 &&
                            !r->aussen.address().is_unspecified(),
                        was);
}

// Two UDP sockets on 127.0.0.1 connected to each other.
struct Paar {
  int wir = -1, router = -1;
  Paar() {
    sockaddr_in a{}, b{};
    wir = offen(a);
    router = offen(b);
    if (connect(wir, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
        connect(router, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fennik::fuzz::falsch("Socketpaar");
  }
  static int offen(sockaddr_in& adresse) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t laenge = sizeof adresse;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&adresse), &laenge) != 0)
      fennik::fuzz::falsch("Socket");
    return s;
  }
  static void leeren(int s) {
    std::uint8_t b[1100];
    while (recv(s, b, sizeof b, MSG_DONTWAIT) >= 0) {
    }
  }
};

// One request to libnatpmp's reading of `antwort`.
std::optional<natpmpresp_t> natpmp_austausch(natpmp_t& n, const Paar& p, std::span<const std::uint8_t> antwort) {
  Paar::leeren(p.router);
  if (send(p.router, antwort.data(), antwort.size(), 0) < 0) return std::nullopt;
  natpmpresp_t r{};
  if (readnatpmpresponseorretry(&n, &r) < 0) return std::nullopt;
  return r;
}

void natpmp_pruefen(std::span<const std::uint8_t> eingabe) {
  static const Paar paar;
  // The first byte splits the input into the two answers.
  if (eingabe.empty()) return;
  const std::size_t teil = std::min<std::size_t>(eingabe[0], eingabe.size() - 1);
  const auto erste = eingabe.subspan(1, teil), zweite = eingabe.subspan(1 + teil);
  natpmp_t n{};
  if (initnatpmp(&n, 1, htonl(INADDR_LOOPBACK)) < 0) fennik::fuzz::falsch("initnatpmp");
  dup2(paar.wir, n.s);
  Paar::leeren(paar.wir);
  constexpr std::uint16_t innen = 4433;
  if (sendpublicaddressrequest(&n) >= 0)
    if (auto adresse = natpmp_austausch(n, paar, erste))
      if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, innen, innen, 3600) >= 0)
        if (auto a = natpmp_austausch(n, paar, zweite)) {
          const auto& m = a->pnu.newportmapping;
          nutzbar(natpmp_abbildung(adresse->pnu.publicaddress.addr.s_addr, m.privateport, m.mappedpublicport,
                                   m.lifetime, innen),
                  innen, "NAT-PMP");
        }
  closenatpmp(&n);
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  if (groesse == 0) return 0;
  PcpAnfrage anfrage;
  for (std::size_t i = 0; i < anfrage.nonce.size(); ++i) anfrage.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  anfrage.innen = 4433;
  anfrage.sekunden = (daten[0] & 2) ? 0 : 3600;
  std::vector<std::uint8_t> b(daten + 1, daten + groesse);
  if ((daten[0] & 1) && b.size() >= PCP_LAENGE) {
    std::memcpy(&b[24], anfrage.nonce.data(), anfrage.nonce.size());
    b[36] = PROTOKOLL_UDP;
    b[40] = static_cast<std::uint8_t>(anfrage.innen >> 8);
    b[41] = static_cast<std::uint8_t>(anfrage.innen);
  }
  if (auto r = pcp_antwort_lesen(b, anfrage); r && anfrage.sekunden != 0) nutzbar(*r, anfrage.innen, "PCP");

  if (daten[0] & 4) natpmp_pruefen(b);
  return 0;
}

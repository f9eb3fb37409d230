#pragma once
// What a router answers, read as it came off the wire: anyone on the local
// network can send it, so nothing beyond the answer's bytes is trusted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "plattform/fehler/ergebnis.h"
#include "plattform/portweiterleitung/router.h"

namespace fennik::plattform::portweiterleitung {

// PCP (RFC 6887): MAP for UDP over IPv4.
inline constexpr std::size_t PCP_LAENGE = 60;  // common header 24, MAP 36
inline constexpr std::uint8_t PCP_MAP = 1;
inline constexpr std::uint8_t PROTOKOLL_UDP = 17;

struct PcpAnfrage {
  std::array<std::uint8_t, 12> nonce{};
  std::uint16_t innen = 0;
  std::uint32_t sekunden = 0;  // 0: removal
};

// Nothing when the datagram is no answer to `anfrage` (another request's, an
// old one: keep waiting); else the mapping or why there is none.
std::optional<Ergebnis<Abbildung>> pcp_antwort_lesen(std::span<const std::uint8_t> antwort,
                                                     const PcpAnfrage& anfrage);

// NAT-PMP (RFC 6886), as libnatpmp reads it: the external address, then the
// mapping answer to a request for `innen`.
Ergebnis<Abbildung> natpmp_abbildung(std::uint32_t aussen, std::uint16_t privat, std::uint16_t oeffentlich,
                                     std::uint32_t lebensdauer, std::uint16_t innen);

}  // namespace fennik::plattform::portweiterleitung

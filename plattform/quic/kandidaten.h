#pragma once
// The address frame of the direct path: the direct addresses one side sends
// the other in a DATAGRAM frame once the handshake is done. The peer may be
// anyone, so the reader takes nothing but a whole, well-formed frame.
//
// Byte form: [1, n] and n times [4 or 6, address (4 or 16), port (2, big-endian)],
// n at most KANDIDATEN_MAX, no port 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace fennik::plattform::quic {

inline constexpr std::uint8_t KANDIDATEN_ART = 1;
// What a peer can make us punch: at most this many addresses.
inline constexpr std::size_t KANDIDATEN_MAX = 8;

std::vector<std::uint8_t> kandidaten_kodieren(const std::vector<asio::ip::udp::endpoint>& adressen);

// Nothing unless the whole frame is well-formed.
std::optional<std::vector<asio::ip::udp::endpoint>> kandidaten_lesen(std::span<const std::uint8_t> frame);

}  // namespace fennik::plattform::quic

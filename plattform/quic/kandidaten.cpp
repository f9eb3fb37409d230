/*
 * Turns a list of UDP endpoints into one frame of bytes and back. The reader walks the frame with
 * a single index and gives up at the first entry that is cut short, of unknown kind or without a
 * port, so its caller gets the full list or nothing. The writer does not check its input: the
 * caller must keep to KANDIDATEN_MAX and leave out port 0, or the reader rejects the frame.
 */
#include "plattform/quic/kandidaten.h"

#include <cstring>

namespace fennik::plattform::quic {

std::vector<std::uint8_t> kandidaten_kodieren(const std::vector<asio::ip::udp::endpoint>& adressen) {
  std::vector<std::uint8_t> aus{KANDIDATEN_ART, static_cast<std::uint8_t>(adressen.size())};
  for (const auto& e : adressen) {
    if (e.address().is_v4()) {
      aus.push_back(4);
      auto b = e.address().to_v4().to_bytes();
      aus.insert(aus.end(), b.begin(), b.end());
    } else {
      aus.push_back(6);
      auto b = e.address().to_v6().to_bytes();
      aus.insert(aus.end(), b.begin(), b.end());
    }
    aus.push_back(static_cast<std::uint8_t>(e.port() >> 8));
    aus.push_back(static_cast<std::uint8_t>(e.port() & 0xff));
  }
  return aus;
}

std::optional<std::vector<asio::ip::udp::endpoint>> kandidaten_lesen(std::span<const std::uint8_t> frame) {
  const std::uint8_t* d = frame.data();
  const std::size_t n = frame.size();
  if (n < 2 || d[0] != KANDIDATEN_ART || d[1] > KANDIDATEN_MAX) return std::nullopt;
  std::vector<asio::ip::udp::endpoint> aus;
  std::size_t i = 2;
  for (std::size_t k = 0; k < d[1]; ++k) {
    if (i >= n) return std::nullopt;
    const std::size_t laenge = d[i] == 4 ? 4 : d[i] == 6 ? 16 : 0;
    // n - i cannot wrap, since i < n was just checked. An IPv4 entry needs 1 + 4 + 2 = 7 bytes
    // from i on, an IPv6 entry 1 + 16 + 2 = 19.
    if (laenge == 0 || n - i < 1 + laenge + 2) return std::nullopt;
    ++i;
    asio::ip::address a;
    if (laenge == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), d + i, 4);
      a = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), d + i, 16);
      a = asio::ip::address_v6(b);
    }
    i += laenge;
    auto port = static_cast<std::uint16_t>((d[i] << 8) | d[i + 1]);
    i += 2;
    if (port == 0) return std::nullopt;
    aus.emplace_back(a, port);
  }
  if (i != n) return std::nullopt;
  return aus;
}

}  // namespace fennik::plattform::quic

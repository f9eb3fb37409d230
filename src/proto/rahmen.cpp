#include "proto/rahmen.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fennik::proto {

namespace {
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

asio::awaitable<Ergebnis<>> nachricht_schreiben(plattform::quic::SendeHaelfte& senden, const Nachricht& nachricht) {
  std::string koerper;
  koerper.reserve(128);
  nachricht_kodieren(nachricht, koerper);
  if (koerper.size() > NACHRICHT_MAX) co_return Fehler::text("Nachricht zu groß");

  const auto laenge = static_cast<std::uint32_t>(koerper.size());
  const std::array<std::uint8_t, 4> kopf{static_cast<std::uint8_t>(laenge >> 24), static_cast<std::uint8_t>(laenge >> 16),
                                         static_cast<std::uint8_t>(laenge >> 8), static_cast<std::uint8_t>(laenge)};
  if (auto r = co_await senden.alles_schreiben(kopf); !r) co_return r;
  co_return co_await senden.alles_schreiben(bytes(koerper));
}

asio::awaitable<Ergebnis<Nachricht>> nachricht_lesen(plattform::quic::EmpfangsHaelfte& empfangen,
                                                     std::size_t hoechstens) {
  std::array<std::uint8_t, 4> kopf{};
  if (auto r = co_await empfangen.genau_lesen(kopf); !r) co_return std::move(r).fehler();
  const std::size_t laenge = (std::size_t{kopf[0]} << 24) | (std::size_t{kopf[1]} << 16) |
                             (std::size_t{kopf[2]} << 8) | std::size_t{kopf[3]};
  // Checked before any memory is taken for the body.
  if (laenge > std::min(hoechstens, NACHRICHT_MAX)) co_return Fehler::text("Nachricht zu groß");

  std::string koerper(laenge, '\0');
  if (laenge > 0) {
    std::span<std::uint8_t> ziel(reinterpret_cast<std::uint8_t*>(koerper.data()), koerper.size());
    if (auto r = co_await empfangen.genau_lesen(ziel); !r) co_return std::move(r).fehler();
  }
  auto nachricht = nachricht_dekodieren(koerper);
  if (!nachricht) co_return Fehler::text("Nachricht unlesbar", std::move(nachricht).fehler());
  co_return std::move(*nachricht);
}

}  // namespace fennik::proto

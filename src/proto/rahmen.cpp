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

// The first step of a body's buffer: most messages fit in it whole.
constexpr std::size_t KOERPER_ANFANG = 4096;
}  // namespace

Ergebnis<std::string> rahmen_bilden(const Nachricht& nachricht) {
  std::string rahmen(4, '\0');
  nachricht_kodieren(nachricht, rahmen);
  const std::size_t laenge = rahmen.size() - 4;
  if (laenge > NACHRICHT_MAX) return Fehler::text("Nachricht zu groß");
  for (int i = 0; i < 4; ++i) rahmen[static_cast<std::size_t>(i)] = static_cast<char>(laenge >> (24 - 8 * i));
  return rahmen;
}

asio::awaitable<Ergebnis<>> nachricht_schreiben(plattform::quic::SendeHaelfte& senden, const Nachricht& nachricht) {
  auto rahmen = rahmen_bilden(nachricht);
  if (!rahmen) co_return std::move(rahmen).fehler();
  // One write: the frame leaves in as few packets as its size allows.
  co_return co_await senden.alles_schreiben(bytes(*rahmen));
}

asio::awaitable<Ergebnis<Nachricht>> nachricht_lesen(plattform::quic::EmpfangsHaelfte& empfangen,
                                                     std::size_t hoechstens) {
  std::array<std::uint8_t, 4> kopf{};
  if (auto r = co_await empfangen.genau_lesen(kopf); !r) co_return std::move(r).fehler();
  const std::size_t laenge = (std::size_t{kopf[0]} << 24) | (std::size_t{kopf[1]} << 16) |
                             (std::size_t{kopf[2]} << 8) | std::size_t{kopf[3]};
  // Checked before any memory is taken for the body.
  if (laenge > std::min(hoechstens, NACHRICHT_MAX)) co_return Fehler::text("Nachricht zu groß");

  // The buffer grows with what has arrived, never to the announced length at
  // once: a peer that announces much and sends little holds little.  Each
  // step at most doubles it, so it is never more than twice what came.
  std::string koerper;
  while (koerper.size() < laenge) {
    const std::size_t da = koerper.size();
    koerper.resize(std::min(laenge, std::max(2 * da, KOERPER_ANFANG)));
    std::span<std::uint8_t> ziel(reinterpret_cast<std::uint8_t*>(koerper.data()) + da, koerper.size() - da);
    if (auto r = co_await empfangen.genau_lesen(ziel); !r) co_return std::move(r).fehler();
  }
  auto nachricht = nachricht_dekodieren(koerper);
  if (!nachricht) co_return Fehler::text("Nachricht unlesbar", std::move(nachricht).fehler());
  co_return std::move(*nachricht);
}

}  // namespace fennik::proto

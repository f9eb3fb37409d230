/*
 * Builds a connected pair in one coroutine: bind both endpoints, dial from a to b, open a stream
 * and send a byte through it. The first step that fails ends the coroutine with its error, so a
 * Paar that exists is complete.
 */
#pragma once
// Two endpoints on loopback with one connection and one stream between them.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include "netz/endpunktbindung.h"
#include "plattform/laufzeit/laufzeit.h"

namespace fennik::netz::test {

struct Paar {
  Endpunkt a, b;
  Verbindung von_a, von_b;
  plattform::quic::Strom strom_a, strom_b;
};

inline std::vector<asio::ip::udp::endpoint> hinweis(const Endpunkt& e) {
  return {{asio::ip::address_v4::loopback(), e.port()}};
}

inline asio::awaitable<Ergebnis<Paar>> paar_bilden() {
  const std::vector<std::string_view> alpn{ALPN_CODE};
  auto a = co_await endpunkt_binden(std::nullopt, alpn);
  if (!a) co_return std::move(a).fehler();
  auto b = co_await endpunkt_binden(std::nullopt, alpn);
  if (!b) co_return std::move(b).fehler();
  auto v = co_await a->verbinden(b->id(), hinweis(*b), ALPN_CODE);
  if (!v) co_return std::move(v).fehler();
  auto s = co_await v->strom_oeffnen();
  if (!s) co_return std::move(s).fehler();
  // The peer learns of a stream with its first bytes.
  const std::uint8_t x = 'x';
  if (auto r = co_await s->senden.alles_schreiben({&x, 1}); !r) co_return std::move(r).fehler();
  auto ein = co_await b->annehmen();
  // An empty result here carries no error of its own to pass on, so one is made from text.
  if (!ein) co_return Fehler::text("keine Verbindung");
  auto w = co_await ein->annehmen();
  if (!w) co_return std::move(w).fehler();
  auto t = co_await w->strom_annehmen();
  if (!t) co_return std::move(t).fehler();
  // Takes the byte off the stream again, so that the first thing a test reads is what it wrote
  // itself.
  std::uint8_t y = 0;
  if (auto r = co_await t->empfangen.genau_lesen({&y, 1}); !r) co_return std::move(r).fehler();
  co_return Paar{std::move(*a), std::move(*b), std::move(*v), std::move(*w), std::move(*s), std::move(*t)};
}

}  // namespace fennik::netz::test

/*
 * Turns an optional key and a list of protocol names into an endpoint on the awaiting task's
 * executor; the shorter overload only forwards with default options.
 */
#include "netz/endpunktbindung.h"

#include <asio/this_coro.hpp>

namespace fennik::netz {

asio::awaitable<Ergebnis<Endpunkt>> endpunkt_binden(std::optional<Geheimschluessel> schluessel,
                                                    std::vector<std::string_view> protokolle,
                                                    plattform::quic::Bindeoptionen optionen) {
  auto ausfuehrer = co_await asio::this_coro::executor;
  std::optional<plattform::quic::Saat> saat;
  if (schluessel) saat = schluessel->saat();
  // An awaitable starts only when awaited, so the viewed names must stay valid until this copy is
  // made.
  std::vector<std::string> liste(protokolle.begin(), protokolle.end());
  co_return Endpunkt::binden(ausfuehrer, saat, std::move(liste), std::move(optionen));
}

asio::awaitable<Ergebnis<Endpunkt>> endpunkt_binden(std::optional<Geheimschluessel> schluessel,
                                                    std::vector<std::string_view> protokolle) {
  return endpunkt_binden(std::move(schluessel), std::move(protokolle), plattform::quic::Bindeoptionen{});
}

}  // namespace fennik::netz

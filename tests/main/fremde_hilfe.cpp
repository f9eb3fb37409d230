// Strangers in a process of their own, so that what they cost is not counted
// as the service's: fremde_hilfe <id> <port> <count> <length>.  Each dials
// the service from a new key, alternately from 127.0.0.1 and ::1 (the most
// one address may hold is half of 64), writes only a frame header that
// announces <length> bytes and waits for its stream to end.  Prints how many
// streams ended without an answer; exit code 0 when all did.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "netz/endpunktbindung.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/laufzeit.h"
#include "proto/rahmen.h"

using namespace fennik;

namespace {

struct Fremder {
  netz::Endpunkt endpunkt;
  netz::Verbindung verbindung;
  plattform::quic::Strom strom;
};

asio::awaitable<int> fremde(netz::Schluessel id, std::uint16_t port, int anzahl, std::uint32_t laenge) {
  const asio::ip::udp::endpoint adressen[] = {{asio::ip::address_v4::loopback(), port},
                                              {asio::ip::address_v6::loopback(), port}};
  const std::uint8_t kopf[] = {static_cast<std::uint8_t>(laenge >> 24), static_cast<std::uint8_t>(laenge >> 16),
                               static_cast<std::uint8_t>(laenge >> 8), static_cast<std::uint8_t>(laenge)};
  std::vector<Fremder> alle;
  for (int i = 0; i < anzahl; ++i) {
    const std::vector<std::string_view> keine;
    auto e = co_await netz::endpunkt_binden(std::nullopt, keine);
    if (!e) co_return -1;
    std::vector<asio::ip::udp::endpoint> hinweis{adressen[i % 2]};
    auto v = co_await plattform::laufzeit::mit_frist(std::chrono::seconds(60),
                                                     e->verbinden(id, hinweis, netz::ALPN_ABGLEICH));
    if (!v) co_return -1;
    auto s = co_await v->strom_oeffnen();
    if (!s) co_return -1;
    if (auto w = co_await s->senden.alles_schreiben(kopf); !w) co_return -1;
    alle.push_back({std::move(*e), std::move(*v), std::move(*s)});
  }
  int ohne_antwort = 0;
  for (auto& f : alle) {
    auto antwort = co_await plattform::laufzeit::mit_frist(std::chrono::seconds(60),
                                                           proto::nachricht_lesen(f.strom.empfangen));
    ohne_antwort += !antwort && !antwort.fehler().hat_ioart(IoArt::Zeitablauf);
  }
  for (auto& f : alle) co_await f.endpunkt.schliessen();
  co_return ohne_antwort;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto id = netz::Endpunkt::kennung_lesen(argv[1]);
  if (!id) return 2;
  setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  const int anzahl = std::atoi(argv[3]);
  plattform::laufzeit::Laufzeit laufzeit(2, 1);
  laufzeit.starten();
  const int r = laufzeit.blockierend_ausfuehren(fremde(*id, static_cast<std::uint16_t>(std::atoi(argv[2])), anzahl,
                                                       static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))));
  std::printf("%d\n", r);
  laufzeit.anhalten();
  laufzeit.warten();
  return r == anzahl ? 0 : 1;
}

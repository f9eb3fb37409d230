// 256 MiB from the computer behind the random-port NAT to the other one,
// through the TURN relay in the public net: as a real quick send (offer by
// code, the receive task on the other computer) and as one plain stream,
// against the same bytes over plain TCP through a byte pump on the relay
// server's own address: the same namespaced links, one run each, and the
// ratios. Then behind two port-preserving NATs: the same stream once the
// connection moved from the relay to the punched direct path, against the
// relay alone (the routers cannot reach each other, so the connection stays
// there). Needs root (network namespaces made here). FENNIK_BENCH_BYTES sets
// another size.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "bench/schnell/wirklich.h"
#include "code/codeschluessel.h"
#include "code/verbindungscode.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/quic/endpunkt.h"
#include "plattform/quic/kern.h"
#include "schnell/sendung.h"
#include "tests/geduld.h"
#include "tests/netzwelt/welt.h"

namespace {

using namespace fennik;
using namespace fennik::plattform::quic;
using fennik::test::spaeter;
using fennik::test::Welt;
using Uhr = std::chrono::steady_clock;

const std::string ALPN = "qel-fennik/abgleich/1";

std::size_t groesse() {
  if (const char* w = std::getenv("FENNIK_BENCH_BYTES")) return std::strtoull(w, nullptr, 10);
  return std::size_t{256} << 20;
}

asio::awaitable<Ergebnis<std::size_t>> empfangen(Endpunkt e) {
  std::optional<Verbindung> v;
  while (!v) {
    auto ein = co_await e.annehmen();
    if (!ein) co_return Fehler::text("zu");
    if (auto x = co_await ein->annehmen()) v = *x;
  }
  auto s = co_await v->strom_annehmen();
  if (!s) co_return s.fehler();
  std::vector<std::uint8_t> puffer(1 << 20);
  std::size_t gesamt = 0;
  for (;;) {
    auto n = co_await s->empfangen.etwas_lesen(puffer);
    if (!n) co_return n.fehler();
    if (*n == 0) co_return gesamt;
    gesamt += *n;
  }
}

// Where the dialler's connection is before the stream starts.
enum class Vorher { Egal, Direkt, NurRelais };

bool erreicht(const Endpunkt& e, Vorher vorher) {
  if (vorher == Vorher::Egal) return true;
  auto k = intern::Einblick::kern(e);
  std::vector<std::shared_ptr<intern::VerbKern>> alle;
  {
    std::lock_guard l(k->m);
    alle.assign(k->alle.begin(), k->alle.end());
  }
  for (const auto& v : alle) {
    intern::Riegel l(*v);
    if (v->z != intern::VZustand::Offen) continue;
    if (vorher == Vorher::Direkt ? v->db.weg == intern::VerbKern::Weg::Direkt : v->db.aufgegeben) return true;
  }
  return false;
}

// The stream's bytes leave once the connection is where `vorher` says; the
// time of that goes to `start`.
asio::awaitable<Ergebnis<>> senden(Endpunkt e, Endpunkt an, std::vector<asio::ip::udp::endpoint> hinweise,
                                   std::size_t n, Vorher vorher, Uhr::time_point* start) {
  auto v = co_await e.verbinden(an.id(), std::move(hinweise), ALPN);
  if (!v) co_return v.fehler();
  asio::steady_timer uhr(co_await asio::this_coro::executor);
  for (const auto schluss = Uhr::now() + fennik::test::GEDULD; !erreicht(e, vorher);) {
    if (Uhr::now() > schluss) co_return Fehler::text("Weg nicht erreicht");
    uhr.expires_after(std::chrono::milliseconds(20));
    co_await uhr.async_wait(asio::use_awaitable);
  }
  *start = Uhr::now();
  auto s = co_await v->strom_oeffnen();
  if (!s) co_return s.fehler();
  std::vector<std::uint8_t> stueck(1 << 20, 0x5a);
  for (std::size_t raus = 0; raus < n;) {
    std::span<const std::uint8_t> teil(stueck.data(), std::min(stueck.size(), n - raus));
    auto r = co_await s->senden.alles_schreiben(teil);
    if (!r) co_return r;
    raus += teil.size();
  }
  co_return s->senden.beenden();
}

asio::awaitable<void> schliessen(Endpunkt e) { co_await e.schliessen(); }

// Through the world's coturn; no record folder, no DHT.
Bindeoptionen relais_bindung() {
  Bindeoptionen o;
  o.entdeckung.nur_loopback = false;
  o.entdeckung.ordner = std::string();
  o.entdeckung.ohne_dht = true;
  plattform::turn::KlientEinstellungen t;
  t.server = {Welt::server_adresse(), 3478};
  t.zugang = {fennik::test::Coturn::BENUTZER, fennik::test::Coturn::PASSWORT};
  o.turn = {t};
  return o;
}

double relais_lauf(Welt& welt, std::size_t n, Vorher vorher = Vorher::Egal) {
  fennik::test::Lauf l0(welt.standort(0).rechner), l1(welt.standort(1).rechner);
  const auto o = relais_bindung();
  auto a = fennik::test::im(welt.standort(0).rechner, [&] { return Endpunkt::binden(l0.ausfuehrer(), {}, {}, o); });
  auto b = fennik::test::im(welt.standort(1).rechner, [&] { return Endpunkt::binden(l1.ausfuehrer(), {}, {ALPN}, o); });
  if (!a || !b) return -1;
  asio::co_spawn(l0.ausfuehrer(), a->online(), asio::use_future).get();
  asio::co_spawn(l1.ausfuehrer(), b->online(), asio::use_future).get();
  std::optional<asio::ip::udp::endpoint> relay;
  {
    auto k = intern::Einblick::kern(*b);
    std::lock_guard l(k->m);
    if (!k->relais.empty()) relay = k->relais[0]->klient.relay();
  }
  if (!relay) return -1;
  auto rein = spaeter(l1, empfangen(*b));
  auto start = Uhr::now();
  auto raus = spaeter(l0, senden(*a, *b, {*relay}, n, vorher, &start));
  auto angekommen = rein.get();
  const auto ende = Uhr::now();
  auto r = raus.get();
  if (!r || !*r || !angekommen || !*angekommen || **angekommen != n) {
    std::fprintf(stderr, "Relais-Lauf gescheitert\n");
    return -1;
  }
  asio::co_spawn(l0.ausfuehrer(), schliessen(*a), asio::use_future).get();
  asio::co_spawn(l1.ausfuehrer(), schliessen(*b), asio::use_future).get();
  return std::chrono::duration<double>(ende - start).count();
}

// A real quick send of one file of `n` bytes through the relay: the offer on
// computer 0, the receive on computer 1, timed from the acceptance to the
// end of the receive task. The records meet in a record folder of this
// machine (how the receiver finds the offer is not what is measured).
double schnell_lauf(Welt& welt, std::size_t n) {
  namespace fs = std::filesystem;
  const fs::path ordner = fs::temp_directory_path() / ("fennik-relais-vergleich-" + std::to_string(::getpid()));
  fs::remove_all(ordner);
  fs::create_directories(ordner / "adressen");
  const fs::path datei = ordner / "gross.bin";
  { std::ofstream(datei, std::ios::binary); }
  fs::resize_file(datei, n);  // zeros that take no room on the disk
  auto o = relais_bindung();
  o.entdeckung.ordner = (ordner / "adressen").string();

  double sekunden = -1;
  {
    // Each run time's threads in its computer's namespace: the endpoints bind there.
    plattform::laufzeit::Laufzeit l0{4, 2}, l1{4, 0};
    fennik::test::im(welt.standort(0).rechner, [&] { l0.starten(); });
    fennik::test::im(welt.standort(1).rechner, [&] { l1.starten(); });
    auto gesendet = std::make_shared<std::promise<void>>();
    auto einmal = std::make_shared<std::once_flag>();
    schnell::SendeMelder melder = [gesendet, einmal](schnell::SendeEreignis e) {
      if (e.als<schnell::SendeEreignis::Fertig>()) std::call_once(*einmal, [&] { gesendet->set_value(); });
    };
    schnell::SendeOptionen so;
    so.bindung = o;
    auto start = l0.blockierend_ausfuehren(schnell::sendung_starten({datei}, "Bank", melder, so));
    const auto code = start ? code::code_lesen(start->code) : std::nullopt;
    if (code) {
      try {
        double s = 0;
        l1.blockierend_ausfuehren(
            bank::wirklich_empfangen(code::code_id_ableiten(code->kennung), code->pruefung, ordner / "ziel", o, s));
        if (gesendet->get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready) sekunden = s;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Schnellsenden gescheitert: %s\n", e.what());
      }
      l0.blockierend_ausfuehren(start->sitzung->endpunkt.schliessen());
    }
  }
  fs::remove_all(ordner);
  return sekunden;
}

// For scale: the same stream straight to an endpoint on the relay's box (half the path, no relay).
double direkt_lauf(Welt& welt, std::size_t n) {
  fennik::test::Lauf l0(welt.standort(0).rechner), lb(welt.netz());
  Bindeoptionen o;
  o.entdeckung.nur_loopback = false;
  o.entdeckung.ordner = std::string();
  o.entdeckung.ohne_dht = true;
  auto a = fennik::test::im(welt.standort(0).rechner, [&] { return Endpunkt::binden(l0.ausfuehrer(), {}, {}, o); });
  auto b = fennik::test::im(welt.netz(), [&] { return Endpunkt::binden(lb.ausfuehrer(), {}, {ALPN}, o); });
  if (!a || !b) return -1;
  auto rein = spaeter(lb, empfangen(*b));
  auto start = Uhr::now();
  auto raus = spaeter(l0, senden(*a, *b, {{Welt::server_adresse(), b->port()}}, n, Vorher::Egal, &start));
  auto angekommen = rein.get();
  const auto ende = Uhr::now();
  auto r = raus.get();
  if (!r || !*r || !angekommen || !*angekommen || **angekommen != n) return -1;
  asio::co_spawn(l0.ausfuehrer(), schliessen(*a), asio::use_future).get();
  asio::co_spawn(lb.ausfuehrer(), schliessen(*b), asio::use_future).get();
  return std::chrono::duration<double>(ende - start).count();
}

int tcp_verbinden(const std::string& ns, sockaddr_in ziel) {
  return fennik::test::im(ns, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&ziel), sizeof ziel) != 0) {
      ::close(s);
      s = -1;
    }
    return s;
  });
}

// What comes from `von` goes to `an` until its end.
void pumpen(int von, int an) {
  std::vector<char> puffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(von, puffer.data(), puffer.size());
    if (n <= 0) break;
    for (ssize_t ab = 0; ab < n;) {
      ssize_t w = ::write(an, puffer.data() + ab, static_cast<std::size_t>(n - ab));
      if (w <= 0) return;
      ab += w;
    }
  }
  ::shutdown(an, SHUT_WR);
}

double tcp_lauf(Welt& welt, std::size_t n) {
  // The pump listens on the relay server's address; both computers dial out to it.
  int horcher = fennik::test::im(welt.netz(), [] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(Welt::server_adresse().to_uint());
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 2) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  if (horcher < 0) return -1;
  sockaddr_in ziel{};
  socklen_t laenge = sizeof ziel;
  ::getsockname(horcher, reinterpret_cast<sockaddr*>(&ziel), &laenge);

  int empfaenger = tcp_verbinden(welt.standort(1).rechner, ziel);
  int dort = ::accept4(horcher, nullptr, nullptr, SOCK_CLOEXEC);
  int sender = tcp_verbinden(welt.standort(0).rechner, ziel);
  int hier = ::accept4(horcher, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(horcher);
  if (empfaenger < 0 || sender < 0 || dort < 0 || hier < 0) return -1;

  std::size_t angekommen = 0;
  std::thread pumpe([&] { pumpen(hier, dort); });
  std::thread lesen([&] {
    std::vector<char> puffer(1 << 20);
    for (;;) {
      ssize_t r = ::read(empfaenger, puffer.data(), puffer.size());
      if (r <= 0) break;
      angekommen += static_cast<std::size_t>(r);
    }
  });
  const auto start = Uhr::now();
  std::vector<char> stueck(1 << 20, 0x5a);
  for (std::size_t raus = 0; raus < n;) {
    ssize_t w = ::write(sender, stueck.data(), std::min(stueck.size(), n - raus));
    if (w <= 0) break;
    raus += static_cast<std::size_t>(w);
  }
  ::shutdown(sender, SHUT_WR);
  lesen.join();
  const auto ende = Uhr::now();
  pumpe.join();
  for (int fd : {empfaenger, sender, dort, hier}) ::close(fd);
  if (angekommen != n) return -1;
  return std::chrono::duration<double>(ende - start).count();
}

}  // namespace

int main() {
  ::setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  std::string grund;
  auto welt = Welt::bauen({fennik::test::Nat::Zufall, fennik::test::Nat::Portgleich}, grund);
  if (!welt) {
    std::fprintf(stderr, "übersprungen: %s\n", grund.c_str());
    return 0;
  }
  welt->turn_starten();
  const std::size_t n = groesse();
  const double schnell = schnell_lauf(*welt, n);
  const double relais = relais_lauf(*welt, n);
  const double tcp = tcp_lauf(*welt, n);
  const double direkt = direkt_lauf(*welt, n);
  welt.reset();

  auto portgleich = Welt::bauen({fennik::test::Nat::Portgleich, fennik::test::Nat::Portgleich}, grund);
  if (!portgleich) return 1;
  portgleich->turn_starten();
  const double gestanzt = relais_lauf(*portgleich, n, Vorher::Direkt);
  for (std::size_t i = 0; i < 2; ++i)
    fennik::test::ausfuehren("", {"ip", "-n", portgleich->standort(i).router, "route", "add", "blackhole",
                                  portgleich->standort(1 - i).oeffentlich.to_string() + "/32"});
  const double nur_relais = relais_lauf(*portgleich, n, Vorher::NurRelais);
  if (schnell <= 0 || relais <= 0 || tcp <= 0 || gestanzt <= 0 || nur_relais <= 0) return 1;
  const double mib = static_cast<double>(n) / (1 << 20);
  std::printf("Hinter zwei portgleichen NATs, QUIC nach dem Wechsel auf den direkten Weg: %.0f MiB in %.2f s = %.1f MiB/s\n",
              mib, gestanzt, mib / gestanzt);
  std::printf("Hinter zwei portgleichen NATs, QUIC nur durch TURN: %.0f MiB in %.2f s = %.1f MiB/s\n", mib,
              nur_relais, mib / nur_relais);
  std::printf("Verhältnis direkt/Relais: %.2f\n", nur_relais / gestanzt);
  if (direkt > 0) std::printf("QUIC direkt zum Relais-Rechner (zum Vergleich): %.0f MiB in %.2f s = %.1f MiB/s\n", mib, direkt, mib / direkt);
  std::printf("Schnellsenden durch TURN: %.0f MiB in %.2f s = %.1f MiB/s\n", mib, schnell, mib / schnell);
  std::printf("QUIC-Strom durch TURN: %.0f MiB in %.2f s = %.1f MiB/s\n", mib, relais, mib / relais);
  std::printf("TCP durch die Pumpe auf dem Relais-Rechner: %.0f MiB in %.2f s = %.1f MiB/s\n", mib, tcp, mib / tcp);
  std::printf("Verhältnis Schnellsenden/TCP: %.2f\n", tcp / schnell);
  std::printf("Verhältnis QUIC-Strom/TCP: %.2f\n", tcp / relais);
  return 0;
}

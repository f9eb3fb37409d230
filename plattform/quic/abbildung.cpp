// The endpoint's port mapping: asks the router to forward the socket's port,
// publishes the outside address in the own record while it holds, and
// removes the mapping when the endpoint closes.

#include <cstdlib>
#include <cstring>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "plattform/laufzeit/aufgabe.h"
#include "plattform/portweiterleitung/weiterleitung.h"
#include "plattform/quic/endpunkt.h"
#include "plattform/quic/entdeckung.h"
#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::intern {

namespace {

using portweiterleitung::Abbildung;

// A removal that hangs (a router gone mid-way) holds the close up no longer.
constexpr auto ABBAU_FRIST = std::chrono::seconds(3);

bool umgebung_ist(const char* name, const char* wert) {
  const char* w = std::getenv(name);
  return w && std::strcmp(w, wert) == 0;
}

// Behind a second NAT (private or shared address space outside) the mapped
// port is no more reachable than our own.
bool aussen_brauchbar(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  const auto b = a.to_v4().to_bytes();
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return false;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;  // shared address space of carrier NATs
  if (b[0] == 169 && b[1] == 254) return false;
  return true;
}

void adresse_melden(Kern& k, const Ergebnis<Abbildung>& r) {
  std::vector<asio::ip::udp::endpoint> adressen;
  if (r && aussen_brauchbar(r->aussen.address())) adressen.push_back(r->aussen);
  k.entdeckung->zusatz_setzen(Adressquelle::Router, std::move(adressen));
}

asio::awaitable<void> abbilden(std::shared_ptr<Kern> k, portweiterleitung::Einstellungen einstellungen) {
  einstellungen.port = k->port;
  std::weak_ptr<Kern> schwach = k;
  auto w = portweiterleitung::Portweiterleitung::erstellen(
      k->strang, std::move(einstellungen), [schwach](const Ergebnis<Abbildung>& r) {
        if (auto kern = schwach.lock()) adresse_melden(*kern, r);
      });
  auto r = co_await w->starten();
  if (r) {
    adresse_melden(*k, r);
    for (;;) {
      auto s = std::make_shared<Platz>();
      {
        std::lock_guard l(k->m);
        if (k->zu) break;
        k->weiterleitung_w.hinzu(s);
      }
      if (!co_await parken(s)) break;
    }
    co_await w->beenden();
  }
}

asio::awaitable<void> pflegen(std::shared_ptr<Kern> k, portweiterleitung::Einstellungen einstellungen) {
  bool zu;
  {
    std::lock_guard l(k->m);
    zu = k->zu;
  }
  if (!zu) co_await abbilden(k, std::move(einstellungen));
  std::lock_guard l(k->m);
  k->weiterleitung_laeuft = false;
  k->weiterleitung_w.alle_wecken();
}

}  // namespace

bool weiterleitung_gewuenscht(const Bindeoptionen& optionen) {
  if (optionen.portweiterleitung) return *optionen.portweiterleitung;
  if (umgebung_ist("FENNIK_PORTWEITERLEITUNG", "0")) return false;
  // Never under the process-wide loopback switch (FENNIK_NUR_LOOPBACK set,
  // not "0", as discovery reads it): SSDP and the gateway would leave
  // loopback. A test in namespaces of its own asks for the mapping itself.
  if (nur_loopback_gewuenscht()) return false;
  return !optionen.entdeckung.nur_loopback.value_or(false);
}

void weiterleitung_starten(const std::shared_ptr<Kern>& k, portweiterleitung::Einstellungen einstellungen) {
  {
    std::lock_guard l(k->m);
    k->weiterleitung_laeuft = true;
  }
  laufzeit::aufgabe_starten(k->strang, pflegen(k, std::move(einstellungen)), "weiterleitung_pflegen");
}

asio::awaitable<void> weiterleitung_abwarten(std::shared_ptr<Kern> k) {
  // Called once the endpoint is closed: only the task's end or the limit wakes this.
  auto s = std::make_shared<Platz>();
  {
    std::lock_guard l(k->m);
    if (!k->weiterleitung_laeuft) co_return;
    k->weiterleitung_w.hinzu(s);
  }
  asio::steady_timer uhr(co_await asio::this_coro::executor, ABBAU_FRIST);
  uhr.async_wait([s](std::error_code ec) {
    if (!ec) s->wecken();
  });
  co_await parken(s);
}

}  // namespace fennik::plattform::quic::intern

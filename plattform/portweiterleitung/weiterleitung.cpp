/*
 * Runs the life of one mapping as a coroutine around blocking router calls. `starten` tries the
 * methods until one maps, and only then starts `pflegen`, which sleeps, renews and reports.
 * `beenden` cancels that loop, waits for its end and removes the mapping last. This order keeps
 * `router_` in the hands of one pool call at a time without a lock; the mutex covers only
 * `abbildung_`, which other threads may read.
 */
#include "plattform/portweiterleitung/weiterleitung.h"

#include <string>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/pool.h"

namespace fennik::plattform::portweiterleitung {

namespace {
using namespace std::chrono_literals;

const char* name(Verfahren v) {
  switch (v) {
    case Verfahren::Pcp: return "PCP";
    case Verfahren::NatPmp: return "NAT-PMP";
    case Verfahren::Upnp: return "UPnP";
  }
  return "?";
}

Ergebnis<std::unique_ptr<Router>> finden(Verfahren v, const Suche& suche) {
  switch (v) {
    case Verfahren::Pcp: return pcp_finden(suche);
    case Verfahren::NatPmp: return natpmp_finden(suche);
    case Verfahren::Upnp: return upnp_finden(suche);
  }
  return Fehler::text("unbekanntes Verfahren");
}
}  // namespace

Portweiterleitung::Portweiterleitung(asio::any_io_executor ausfuehrer, Einstellungen einstellungen, Melden melden)
    : ausfuehrer_(std::move(ausfuehrer)), einstellungen_(std::move(einstellungen)), melden_(std::move(melden)) {}

std::shared_ptr<Portweiterleitung> Portweiterleitung::erstellen(asio::any_io_executor ausfuehrer,
                                                                Einstellungen einstellungen, Melden melden) {
  return std::shared_ptr<Portweiterleitung>(
      new Portweiterleitung(std::move(ausfuehrer), std::move(einstellungen), std::move(melden)));
}

std::optional<Abbildung> Portweiterleitung::abbildung() const {
  std::lock_guard<std::mutex> sperre(m_);
  return abbildung_;
}

void Portweiterleitung::setzen(std::optional<Abbildung> abbildung) {
  std::lock_guard<std::mutex> sperre(m_);
  abbildung_ = std::move(abbildung);
}

// The first method that maps wins and its router is kept for renewal. A router that fails is
// destroyed before the next method is tried. The reasons are joined as "PCP: ...; NAT-PMP: ..."
// into the inner error.
Ergebnis<Abbildung> Portweiterleitung::versuchen() {
  std::string gruende;
  for (Verfahren v : einstellungen_.verfahren) {
    auto router = finden(v, einstellungen_.suche);
    auto a = router ? (*router)->abbilden(einstellungen_.port, einstellungen_.port, einstellungen_.lebensdauer)
                    : Ergebnis<Abbildung>(router.fehler());
    if (a) {
      router_ = std::move(*router);
      setzen(*a);
      return a;
    }
    if (!gruende.empty()) gruende += "; ";
    gruende += std::string(name(v)) + ": " + a.fehler().beschreibung();
  }
  if (gruende.empty()) return Fehler::text("keine Portweiterleitung");
  return Fehler::text("keine Portweiterleitung", Fehler::text(gruende));
}

Ergebnis<Abbildung> Portweiterleitung::erneuern() {
  if (router_) {
    auto alt = abbildung();
    // Wishes for the external port already held: if 4433 was mapped to 40000, renewal asks for
    // 40000, so the outside address can stay the same.
    auto a = router_->abbilden(einstellungen_.port, alt ? alt->aussen.port() : einstellungen_.port,
                               einstellungen_.lebensdauer);
    if (a) {
      setzen(*a);
      return a;
    }
    // Cleared before the new search, so readers see no mapping while it runs.
    router_.reset();
    setzen(std::nullopt);
  }
  // The router forgot us or was replaced: ask anew.
  return versuchen();
}

void Portweiterleitung::entfernen() {
  auto a = abbildung();
  // A failed removal ends with the lease all the same.
  if (router_ && a) (void)router_->entfernen(*a);
  router_.reset();
  setzen(std::nullopt);
}

// A granted lease of 120 s gives 60 s. A lease of 1 s halves to 0 in whole seconds and is raised
// to 1 s. Without a mapping the wished lease counts, so after a failed renewal the next try comes
// after half of that.
std::chrono::steady_clock::duration Portweiterleitung::takt() const {
  auto a = abbildung();
  std::chrono::seconds lease = a && a->lebensdauer.count() > 0 ? a->lebensdauer : einstellungen_.lebensdauer;
  // A permanent mapping is re-added now and then: routers forget on restart.
  if (lease.count() <= 0) lease = 3600s;
  return std::max<std::chrono::steady_clock::duration>(lease / 2, 1s);
}

asio::awaitable<Ergebnis<Abbildung>> Portweiterleitung::starten() {
  // The pool lambda captures only `this`; this pointer keeps the object alive across the
  // suspension.
  auto selbst = shared_from_this();
  auto r = co_await laufzeit::auf_pool([this] { return versuchen(); });
  if (r) {
    auto [sender, empfaenger] = laufzeit::einmalkanal<bool>();
    // A filled `gepflegt_` tells `beenden` that a task runs and must be waited for.
    gepflegt_.emplace(std::move(empfaenger));
    laufzeit::aufgabe_starten(ausfuehrer_, pflegen(selbst, std::move(sender)), "portweiterleitung_pflegen");
  }
  co_return r;
}

asio::awaitable<void> Portweiterleitung::pflegen(std::shared_ptr<Portweiterleitung> selbst,
                                                 laufzeit::Einmalsender<bool> fertig) {
  using namespace asio::experimental::awaitable_operators;
  (void)selbst;  // keeps this object alive while the task runs
  asio::steady_timer uhr(ausfuehrer_);
  for (;;) {
    uhr.expires_after(takt());
    // Whichever finishes first cancels the other; index 0 is the cancellation.
    auto r = co_await (abbruch_.warten() || uhr.async_wait(asio::use_awaitable));
    if (r.index() == 0) break;
    auto neu = co_await laufzeit::auf_pool([this] { return erneuern(); });
    // Cancellation may arrive during the renewal. The result is then not reported, but it is
    // already stored, so `entfernen` still finds it.
    if (abbruch_.abgebrochen()) break;
    if (melden_) melden_(neu);
  }
  // Has to come after the last use of `router_`, since `beenden` goes on to the removal from here.
  fertig.senden(true);
}

asio::awaitable<void> Portweiterleitung::beenden() {
  auto selbst = shared_from_this();
  // Must precede the wait, or the loop would keep renewing and the wait would not end.
  abbruch_.abbrechen();
  if (gepflegt_) {
    (void)co_await gepflegt_->empfangen();
    gepflegt_.reset();
  }
  (void)co_await laufzeit::auf_pool([this] { entfernen(); });
}

}  // namespace fennik::plattform::portweiterleitung

#pragma once
// Portweiterleitung: asks the router to forward one of our UDP ports, keeps
// the mapping alive and removes it at close.
//
//   auto w = Portweiterleitung::erstellen(laufzeit.ausfuehrer(), {.port = 4433},
//                                         [](const Ergebnis<Abbildung>& r) { ... });
//   Ergebnis<Abbildung> r = co_await w->starten();
//   if (r) ... r->aussen is where the world reaches our port
//   else   ... "keine Portweiterleitung": nothing was changed, nothing runs
//   co_await w->beenden();   // stops renewing, removes the mapping
//
// The routers are asked in the order of `verfahren` (PCP and NAT-PMP answer
// or are refused at once; UPnP discovery waits its full search time). Once
// mapped, the mapping is renewed at half its lease; `melden` then gets every
// renewal's result on the executor (a new external address shows there; an
// error means the mapping is lost until a later renewal makes a new one).
// Give the executor of a strand (Laufzeit::ausfuehrer). beenden() only after
// starten() returned; both at most once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "plattform/fehler/ergebnis.h"
#include "plattform/laufzeit/abbruch.h"
#include "plattform/laufzeit/einmalkanal.h"
#include "plattform/portweiterleitung/router.h"

namespace fennik::plattform::portweiterleitung {

struct Einstellungen {
  std::uint16_t port = 0;  // our local UDP port
  // The lease asked for; renewed at half of what the router grants.
  std::chrono::seconds lebensdauer{3600};
  std::vector<Verfahren> verfahren{Verfahren::Pcp, Verfahren::NatPmp, Verfahren::Upnp};
  Suche suche;
};

class Portweiterleitung : public std::enable_shared_from_this<Portweiterleitung> {
 public:
  using Melden = std::function<void(const Ergebnis<Abbildung>&)>;

  static std::shared_ptr<Portweiterleitung> erstellen(asio::any_io_executor ausfuehrer, Einstellungen einstellungen,
                                                      Melden melden = {});

  asio::awaitable<Ergebnis<Abbildung>> starten();
  asio::awaitable<void> beenden();

  // The mapping as it stands; from any thread.
  std::optional<Abbildung> abbildung() const;

 private:
  Portweiterleitung(asio::any_io_executor ausfuehrer, Einstellungen einstellungen, Melden melden);

  // Blocking, on the pool; never two at once.
  Ergebnis<Abbildung> versuchen();
  Ergebnis<Abbildung> erneuern();
  void entfernen();

  std::chrono::steady_clock::duration takt() const;
  asio::awaitable<void> pflegen(std::shared_ptr<Portweiterleitung> selbst, laufzeit::Einmalsender<bool> fertig);
  void setzen(std::optional<Abbildung> abbildung);

  asio::any_io_executor ausfuehrer_;
  Einstellungen einstellungen_;
  Melden melden_;
  std::unique_ptr<Router> router_;
  laufzeit::Abbruch abbruch_;
  std::optional<laufzeit::Einmalempfaenger<bool>> gepflegt_;

  mutable std::mutex m_;
  std::optional<Abbildung> abbildung_;
};

}  // namespace fennik::plattform::portweiterleitung

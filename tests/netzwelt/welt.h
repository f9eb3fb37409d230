#pragma once
// A small internet of network namespaces for tests, made and torn down by
// the test itself (we are root).
//
//   public net (198.18.0.0/24, a bridge in its own namespace; the host at
//   198.18.0.1 is the public server, e.g. coturn)
//     ├─ router 0: wan 198.18.0.2, lan 198.19.1.1 ── computer 0: 198.19.1.2
//     └─ router 1: wan 198.18.0.3, lan 198.19.2.1 ── computer 1: 198.19.2.2
//
// Each router masquerades what leaves its wan and drops what comes in
// unasked, like a home router. `Nat::Portgleich` keeps the source port (so a
// hole punch works), `Nat::Zufall` picks a random port for every destination
// (so no direct path runs through it). No namespace has a route beyond the
// ranges above: traffic never leaves the world.
//
// Names carry the process id and a counter, so parallel test processes do not
// collide; namespaces left by a process that died are removed by the next
// world. Everything started in the world ends with it.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <future>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

namespace fennik::test {

enum class Nat : std::uint8_t { Portgleich, Zufall };

// A child process; SIGTERM (then SIGKILL) when the object goes. It also dies
// with the test process (PR_SET_PDEATHSIG), so a crashed test leaves none.
class Prozess {
 public:
  // Starts `argv` inside namespace `ns` (empty: this one), output to `protokoll`.
  Prozess(const std::string& ns, const std::vector<std::string>& argv, const std::filesystem::path& protokoll);
  ~Prozess();
  Prozess(const Prozess&) = delete;
  Prozess& operator=(const Prozess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended.
  bool laeuft();
  void beenden();

 private:
  pid_t pid_ = -1;
};

// Runs `argv` inside `ns` (empty: this one) to its end; throws with its
// output when it fails.
void ausfuehren(const std::string& ns, const std::vector<std::string>& argv);

// Puts the calling thread into namespace `ns`; throws when it cannot.
void betreten(const std::string& ns);

// Runs `f` on a thread of its own inside `ns` and returns its result (or
// throws what it threw). Sockets made there stay in that namespace, and
// threads started there inherit it, wherever they are used afterwards.
template <class F>
auto im(const std::string& ns, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr fehler;
  if constexpr (std::is_void_v<R>) {
    std::thread([&] {
      try {
        betreten(ns);
        f();
      } catch (...) {
        fehler = std::current_exception();
      }
    }).join();
    if (fehler) std::rethrow_exception(fehler);
  } else {
    std::optional<R> ergebnis;
    std::thread([&] {
      try {
        betreten(ns);
        ergebnis.emplace(f());
      } catch (...) {
        fehler = std::current_exception();
      }
    }).join();
    if (fehler) std::rethrow_exception(fehler);
    return std::move(*ergebnis);
  }
}

// An io_context run by a thread of its own inside `ns`: whatever the code on
// it makes later (sockets, threads, a DHT session) lives in that namespace
// too. Stopped and joined with the object; what runs on it must be done by then.
class Lauf {
 public:
  explicit Lauf(const std::string& ns);
  ~Lauf();
  Lauf(const Lauf&) = delete;
  Lauf& operator=(const Lauf&) = delete;

  asio::io_context& kontext() { return ctx_; }
  asio::any_io_executor ausfuehrer() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> arbeit_;
  std::thread faden_;
};

template <class T>
asio::awaitable<std::optional<T>> als_optional(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs `arbeit` on the computer's run time; its result comes later.
template <class T>
std::future<std::optional<T>> spaeter(Lauf& lauf, asio::awaitable<T> arbeit) {
  return asio::co_spawn(lauf.ausfuehrer(), als_optional(std::move(arbeit)), asio::use_future);
}

template <class T>
T auf(Lauf& lauf, asio::awaitable<T> arbeit) {
  return std::move(*spaeter(lauf, std::move(arbeit)).get());
}

inline void auf(Lauf& lauf, asio::awaitable<void> arbeit) {
  asio::co_spawn(lauf.ausfuehrer(), std::move(arbeit), asio::use_future).get();
}

// A coturn of the test's own, with a temp folder and config: long-term user
// "nutzer:geheim", UDP only, no TLS, no CLI, listening and relaying on one
// address. Inside namespace `ns` (empty: this one, then `adresse` is loopback).
class Coturn {
 public:
  static constexpr const char* PROGRAMM = "/usr/bin/turnserver";
  static constexpr const char* BENUTZER = "nutzer";
  static constexpr const char* PASSWORT = "geheim";

  // Throws when it does not start or does not answer.
  Coturn(std::string ns, asio::ip::udp::endpoint adresse, const std::vector<std::string>& zusatz = {});
  ~Coturn();

  const asio::ip::udp::endpoint& adresse() const { return adresse_; }
  const std::filesystem::path& protokoll() const { return protokoll_; }

 private:
  std::string ns_;
  asio::ip::udp::endpoint adresse_;
  std::filesystem::path ordner_;
  std::filesystem::path protokoll_;
  std::unique_ptr<Prozess> prozess_;
};

// miniupnpd on a test router: its nftables chains (table inet fennik, with a
// masquerade on `maskieren_auf` unless empty), and its config. The router
// loads the chains with `nft -f` before miniupnpd starts.
std::string miniupnpd_regeln(const std::string& maskieren_auf);
struct Miniupnpd {
  std::string aussen;            // ext_ifname
  std::string aussen_adresse;    // ext_ip; empty: the interface's own
  std::string lan;               // listening_ip
  std::string erlaubt;           // a net whose computers may map, e.g. "10.77.0.0/24"; empty: none
  std::filesystem::path leases;  // lease_file
};
std::string miniupnpd_konfig(const Miniupnpd& m);

class Welt {
 public:
  struct Standort {
    Nat nat;
    std::string router;   // namespace names
    std::string rechner;
    asio::ip::address_v4 oeffentlich;  // the router's wan address
    asio::ip::address_v4 adresse;      // the computer's address in its lan
  };

  // One router with one computer behind it per entry of `nats`. nullptr with
  // `grund` only when this machine cannot make namespaces; any other fault
  // throws.
  static std::unique_ptr<Welt> bauen(const std::vector<Nat>& nats, std::string& grund);
  ~Welt();
  Welt(const Welt&) = delete;
  Welt& operator=(const Welt&) = delete;

  const std::string& netz() const { return netz_; }
  // The public server's address in the public net.
  static asio::ip::address_v4 server_adresse();
  // A second address of the public server, 198.18.1.1, in a /24 of its own and
  // routed from every router: for a DHT node, since libtorrent keeps and asks
  // only one node per /24, and the routers' wan addresses share the first one.
  static asio::ip::address_v4 zweite_server_adresse();
  void zweite_server_adresse_anlegen();
  const Standort& standort(std::size_t i) const { return standorte_.at(i); }
  // A computer straight on the public net, no router between: two of them
  // are one local network (multicast included). Its link there is "eth" with
  // `adresse`/24; returns its namespace.
  std::string nachbar_bauen(asio::ip::address_v4 adresse);
  std::size_t standorte() const { return standorte_.size(); }
  const std::filesystem::path& ordner() const { return ordner_; }

  // A coturn on the public server's address; ended with the world (or by `turn_beenden`).
  const Coturn& turn_starten(const std::vector<std::string>& zusatz = {});
  void turn_beenden() { turn_.reset(); }
  // Starts a process inside `ns`; ended with the world at the latest. Call it
  // from a thread that lasts (the test's own): the process dies with the
  // thread that started it.
  Prozess& starten(const std::string& ns, const std::vector<std::string>& argv);

 private:
  Welt() = default;
  std::string neuer_name(const std::string& rolle);
  void standort_bauen(Nat nat);

  std::string praefix_;
  std::string netz_;
  std::vector<std::string> namensraeume_;  // made so far, removed in reverse
  std::vector<Standort> standorte_;
  int nachbarn_ = 0;
  std::filesystem::path ordner_;
  std::unique_ptr<Coturn> turn_;
  std::vector<std::unique_ptr<Prozess>> prozesse_;
};

}  // namespace fennik::test

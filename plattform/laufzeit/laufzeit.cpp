/*
 * Runs one io_context on a fixed set of threads, with the blocking pool attached to it as an Asio
 * service. The order is starten, anhalten, warten; the destructor goes through the last two again.
 */
#include "plattform/laufzeit/laufzeit.h"

#include <algorithm>

#include <asio/strand.hpp>

#include "plattform/laufzeit/aufgabe.h"
#include "plattform/laufzeit/pool.h"

namespace fennik::plattform::laufzeit {

// hardware_concurrency may return 0, so the default has a floor of two: 1 core gives 2 workers, 8
// cores give 8.
Laufzeit::Laufzeit(std::size_t arbeiter, std::size_t blockierende)
    : arbeiter_(arbeiter != 0 ? arbeiter : std::max(2u, std::thread::hardware_concurrency())) {
  asio::make_service<detail::Pooldienst>(kontext_, blockierende);
}

Laufzeit::~Laufzeit() {
  anhalten();
  warten();
}

void Laufzeit::starten() {
  assert(threads_.empty());
  // Keeps run() from returning while no task is pending; without it, idle workers would exit at
  // once.
  arbeit_.emplace(kontext_.get_executor());
  threads_.reserve(arbeiter_);
  for (std::size_t i = 0; i < arbeiter_; ++i) threads_.emplace_back([this] { kontext_.run(); });
}

void Laufzeit::anhalten() {
  kontext_.stop();
  asio::use_service<detail::Pooldienst>(kontext_).anhalten();
}

void Laufzeit::warten() {
  assert(!im_arbeiter());
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  arbeit_.reset();
  asio::use_service<detail::Pooldienst>(kontext_).beenden();
}

asio::any_io_executor Laufzeit::ausfuehrer() { return asio::make_strand(kontext_); }

bool Laufzeit::im_arbeiter() const { return kontext_.get_executor().running_in_this_thread(); }

void Laufzeit::aufgabe_starten(asio::awaitable<void> aufgabe, std::string name) {
  laufzeit::aufgabe_starten(ausfuehrer(), std::move(aufgabe), std::move(name));
}

}  // namespace fennik::plattform::laufzeit

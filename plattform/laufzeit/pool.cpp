/*
 * Keeps one thread pool per execution context for blocking work. blockierpool finds it through an
 * executor's context and creates it at default size on first use. beenden stops, joins and frees
 * the pool, and shutdown runs the same path when the context ends; anhalten only stops it, so a
 * later beenden still has threads to join.
 */
#include "plattform/laufzeit/pool.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace fennik::plattform::laufzeit::detail {

namespace {
// hardware_concurrency() may return 0 when the count is unknown; the pool then still gets 2
// threads.
std::size_t standardgroesse() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Pooldienst::Pooldienst(asio::execution_context& kontext) : Pooldienst(kontext, standardgroesse()) {}

Pooldienst::Pooldienst(asio::execution_context& kontext, std::size_t threads) : service(kontext) {
  pool_.emplace(threads == 0 ? standardgroesse() : threads);
}

void Pooldienst::anhalten() {
  if (pool_) pool_->stop();
}

void Pooldienst::beenden() {
  // Lets shutdown follow an explicit beenden without joining twice.
  if (!pool_) return;
  pool_->stop();
  pool_->join();
  pool_.reset();
}

void Pooldienst::shutdown() { beenden(); }

asio::thread_pool& blockierpool(const asio::any_io_executor& ex) {
  return asio::use_service<Pooldienst>(asio::query(ex, asio::execution::context)).pool();
}

Fehler hintergrund_fehler(std::exception_ptr ausnahme) {
  std::string text;
  try {
    std::rethrow_exception(ausnahme);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unbekannte Ausnahme";
  }
  return Fehler::text("Hintergrundarbeit fehlgeschlagen", Fehler::io(IoArt::Sonst, std::move(text)));
}

}  // namespace fennik::plattform::laufzeit::detail

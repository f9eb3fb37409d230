// One stream of 1 GiB between two endpoints on loopback, and the same bytes
// over a plain TCP loopback socket, side by side. FENNIK_BENCH_BYTES sets
// another size.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "plattform/quic/endpunkt.h"

namespace {

using namespace fennik::plattform::quic;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t STUECK = 1 << 20;

std::size_t bytes() {
  if (const char* e = std::getenv("FENNIK_BENCH_BYTES")) return std::strtoull(e, nullptr, 10);
  return std::size_t{1} << 30;
}

int threads() {
  if (const char* e = std::getenv("FENNIK_BENCH_THREADS")) return std::atoi(e);
  return 2;
}

double cpu_sekunden() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double spitze_mib() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

double quic_mbs = 0, tcp_mbs = 0;

template <class F>
void laufen(F&& f, int threads) {
  asio::io_context ctx;
  asio::co_spawn(ctx, f(ctx.get_executor()), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  std::vector<std::thread> helfer;
  for (int i = 1; i < threads; ++i) helfer.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : helfer) t.join();
}

void melden(benchmark::State& state, double sekunden, double cpu, double& mbs) {
  mbs = static_cast<double>(bytes()) / sekunden / 1e6;
  state.SetIterationTime(sekunden);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes()));
  state.counters["MB/s"] = mbs;
  state.counters["CPU_s"] = cpu;
  state.counters["Spitze_MiB"] = spitze_mib();
}

void BM_Quic(benchmark::State& state) {
  for (auto _ : state) {
    double sekunden = 0, cpu = 0;
    laufen(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          const std::string alpn = "bench";
          auto server = Endpunkt::binden(ex, std::nullopt, {alpn});
          auto client = Endpunkt::binden(ex, std::nullopt, {});
          std::vector<asio::ip::udp::endpoint> hinweise{{asio::ip::address_v4::loopback(), server->port()}};
          auto v = co_await client->verbinden(server->id(), hinweise, alpn);
          auto ein = co_await server->annehmen();
          auto w = co_await ein->annehmen();
          if (!v || !w) throw std::runtime_error("keine Verbindung");
          auto s = co_await v->strom_oeffnen();
          std::vector<std::uint8_t> puffer(STUECK, 0x5a);
          auto schreiben = [&]() -> asio::awaitable<void> {
            for (std::size_t n = 0; n < bytes(); n += STUECK) {
              auto stueck = std::span(puffer).first(std::min(STUECK, bytes() - n));
              auto w = co_await s->senden.alles_schreiben(stueck);
              if (!w) break;
            }
            (void)s->senden.beenden();
          };
          auto lesen = [&]() -> asio::awaitable<std::size_t> {
            auto t = co_await w->strom_annehmen();
            std::vector<std::uint8_t> ziel(STUECK);
            std::size_t gesamt = 0;
            for (;;) {
              auto n = co_await t->empfangen.etwas_lesen(ziel);
              if (!n || *n == 0) break;
              gesamt += *n;
            }
            co_return gesamt;
          };
          double cpu0 = cpu_sekunden();
          auto beginn = std::chrono::steady_clock::now();
          std::size_t gelesen = co_await (schreiben() && lesen());
          sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
          cpu = cpu_sekunden() - cpu0;
          if (gelesen != bytes()) throw std::runtime_error("zu wenig gelesen");
          v->schliessen(0, "ende");
          co_await client->schliessen();
          co_await server->schliessen();
        },
        threads());
    melden(state, sekunden, cpu, quic_mbs);
  }
}

void BM_Tcp(benchmark::State& state) {
  for (auto _ : state) {
    double sekunden = 0, cpu = 0;
    laufen(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          asio::ip::tcp::acceptor annehmer(ex, {asio::ip::address_v4::loopback(), 0});
          asio::ip::tcp::socket rein(ex), raus(ex);
          co_await (annehmer.async_accept(rein, asio::use_awaitable) &&
                    raus.async_connect(annehmer.local_endpoint(), asio::use_awaitable));
          std::vector<std::uint8_t> puffer(STUECK, 0x5a);
          auto schreiben = [&]() -> asio::awaitable<void> {
            for (std::size_t n = 0; n < bytes(); n += STUECK)
              co_await asio::async_write(raus, asio::buffer(puffer.data(), std::min(STUECK, bytes() - n)),
                                         asio::use_awaitable);
            raus.shutdown(asio::socket_base::shutdown_send);
          };
          auto lesen = [&]() -> asio::awaitable<std::size_t> {
            std::vector<std::uint8_t> ziel(STUECK);
            std::size_t gesamt = 0;
            for (;;) {
              std::error_code ec;
              auto n = co_await rein.async_read_some(asio::buffer(ziel), asio::redirect_error(asio::use_awaitable, ec));
              gesamt += n;
              if (ec) break;
            }
            co_return gesamt;
          };
          double cpu0 = cpu_sekunden();
          auto beginn = std::chrono::steady_clock::now();
          std::size_t gelesen = co_await (schreiben() && lesen());
          sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
          cpu = cpu_sekunden() - cpu0;
          if (gelesen != bytes()) throw std::runtime_error("zu wenig gelesen");
        },
        2);
    melden(state, sekunden, cpu, tcp_mbs);
  }
}

BENCHMARK(BM_Quic)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Traffic stays on loopback, discovery included.
  setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (quic_mbs > 0 && tcp_mbs > 0)
    std::printf("QUIC %.0f MB/s, TCP %.0f MB/s, QUIC/TCP %.1f %%\n", quic_mbs, tcp_mbs, 100.0 * quic_mbs / tcp_mbs);
  return 0;
}

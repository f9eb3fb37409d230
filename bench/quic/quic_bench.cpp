// One stream of 1 GiB between two endpoints on loopback, and the same bytes
// over a plain TCP loopback socket, side by side. FENNIK_BENCH_BYTES sets
// another size. Then both again across two network namespaces made here,
// joined by a veth pair with 10 ms delay each way (20 ms round trip) and 1 %
// loss towards the receiver (FENNIK_BENCH_NETZ_BYTES, 32 MiB; needs root).

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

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
  // Read as a decimal count of bytes. Without the variable it is 2^30 = 1,073,741,824.
  if (const char* e = std::getenv("FENNIK_BENCH_BYTES")) return std::strtoull(e, nullptr, 10);
  return std::size_t{1} << 30;
}

int threads() {
  // The count includes the thread that calls laufen(): 2 means that thread and one helper.
  if (const char* e = std::getenv("FENNIK_BENCH_THREADS")) return std::atoi(e);
  return 2;
}

double cpu_sekunden() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  // User and system time of the whole process, so sender, receiver and all helper threads count
  // together. With several threads busy, the difference of two readings can exceed the wall time
  // between them.
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double spitze_mib() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  // Linux gives ru_maxrss in KiB. It is the process's high-water mark and never falls, so a later
  // benchmark's figure also holds the peaks of those before it.
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

// Written by melden() and read by main() after the runs. Zero means that the benchmark gave no
// result, because it was filtered out or skipped.
double quic_mbs = 0, tcp_mbs = 0, netz_quic_mbs = 0, netz_tcp_mbs = 0;

// The sender's and the receiver's side: loopback, or the two namespaces.
struct Seiten {
  // These act on the calling thread only, so a side must be entered right before its socket is
  // made, on the same thread.
  std::function<void()> empfaenger, sender, zurueck;  // enter a side / the own namespace again
  asio::ip::address ziel;                               // the receiver's address as the sender sees it
  std::size_t bytes;
};

Seiten loopback() { return {[] {}, [] {}, [] {}, asio::ip::address_v4::loopback(), bytes()}; }

constexpr const char* NS_A = "fennik-bench-a";
constexpr const char* NS_B = "fennik-bench-b";

void netz_abbauen() {
  std::string befehle = std::string("ip netns del ") + NS_A + " 2>/dev/null; ip netns del " + NS_B + " 2>/dev/null";
  (void)std::system(befehle.c_str());
}

bool netz_aufbauen() {
  // The deletions end in `;`, so a missing leftover does not matter. From the first `add` on, `&&`
  // links the steps, and the exit status is 0 only if each one worked. The loss sits on the way
  // out of NS_A, the sender's side, so data packets are dropped but acknowledgements are not. The
  // limit of 100,000 packets leaves room for what the delay holds back, so that the queue itself
  // does not add drops.
  std::string befehle = std::string("ip netns del ") + NS_A + " 2>/dev/null; ip netns del " + NS_B +
                        " 2>/dev/null; ip netns add " + NS_A + " && ip netns add " + NS_B +
                        " && ip link add fbench-a netns " + NS_A + " type veth peer name fbench-b netns " + NS_B +
                        " && ip -n " + NS_A + " addr add 10.233.7.1/24 dev fbench-a && ip -n " + NS_B +
                        " addr add 10.233.7.2/24 dev fbench-b && ip -n " + NS_A + " link set fbench-a up && ip -n " +
                        NS_B + " link set fbench-b up && ip -n " + NS_A + " link set lo up && ip -n " + NS_B +
                        " link set lo up && ip netns exec " + NS_A +
                        " tc qdisc add dev fbench-a root netem delay 10ms loss 1% limit 100000 && ip netns exec " +
                        NS_B + " tc qdisc add dev fbench-b root netem delay 10ms limit 100000";
  if (std::system(befehle.c_str()) == 0) return true;
  // A chain that broke off midway may have left one or both namespaces behind.
  netz_abbauen();
  return false;
}


std::function<void()> hinein(const std::string& pfad) {
  // Nothing is opened yet: the path is looked up when the returned function runs. CLONE_NEWNET
  // makes setns refuse a descriptor of any other kind of namespace.
  return [pfad] {
    int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + pfad);
    ::close(fd);
  };
}

std::size_t netz_bytes() {
  if (const char* e = std::getenv("FENNIK_BENCH_NETZ_BYTES")) return std::strtoull(e, nullptr, 10);
  return std::size_t{32} << 20;
}

// Sockets belong to the namespace of the thread that makes them.
Seiten namensraeume() {
  // Called on the main thread, still in the own namespace.
  static const int eigener = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  auto zurueck = [] {
    if (eigener < 0 || ::setns(eigener, CLONE_NEWNET) != 0) throw std::runtime_error("setns zurück");
  };
  return {hinein(std::string("/var/run/netns/") + NS_B), hinein(std::string("/var/run/netns/") + NS_A), zurueck,
          asio::ip::make_address("10.233.7.2"), netz_bytes()};
}

template <class F>
void laufen(F&& f, int threads) {
  asio::io_context ctx;
  // co_spawn hands over an exception that ended the coroutine. Rethrown, it leaves run() instead
  // of being dropped.
  asio::co_spawn(ctx, f(ctx.get_executor()), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  std::vector<std::thread> helfer;
  for (int i = 1; i < threads; ++i) helfer.emplace_back([&] { ctx.run(); });
  // Returns once no work is left, so `f` has to close what it opened before it ends.
  ctx.run();
  for (auto& t : helfer) t.join();
}

void melden(benchmark::State& state, double sekunden, double cpu, double& mbs, std::size_t menge) {
  // Decimal megabytes: 1 GiB in 2 s is 1,073,741,824 / 2 / 1e6, about 537 MB/s.
  mbs = static_cast<double>(menge) / sekunden / 1e6;
  state.SetIterationTime(sekunden);
  state.SetBytesProcessed(static_cast<std::int64_t>(menge));
  state.counters["MB/s"] = mbs;
  state.counters["CPU_s"] = cpu;
  state.counters["Spitze_MiB"] = spitze_mib();
}

void quic(benchmark::State& state, const Seiten& seiten, double& mbs) {
  const std::size_t menge = seiten.bytes;
  for (auto _ : state) {
    double sekunden = 0, cpu = 0;
    laufen(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          const std::string alpn = "bench";
          // No co_await may come between here and zurueck(): after a suspension the coroutine can
          // go on in another thread, which would then bind in the wrong namespace, while this one
          // stayed in a foreign one.
          seiten.empfaenger();
          auto server = Endpunkt::binden(ex, std::nullopt, {alpn});
          seiten.sender();
          auto client = Endpunkt::binden(ex, std::nullopt, {});
          seiten.zurueck();
          std::vector<asio::ip::udp::endpoint> hinweise{{seiten.ziel, server->port()}};
          auto v = co_await client->verbinden(server->id(), hinweise, alpn);
          auto ein = co_await server->annehmen();
          auto w = co_await ein->annehmen();
          if (!v || !w) throw std::runtime_error("keine Verbindung");
          auto s = co_await v->strom_oeffnen();
          std::vector<std::uint8_t> puffer(STUECK, 0x5a);
          auto schreiben = [&]() -> asio::awaitable<void> {
            for (std::size_t n = 0; n < menge; n += STUECK) {
              // The last piece may be shorter: 2.5 MiB go out as 1, 1 and 0.5 MiB.
              auto stueck = std::span(puffer).first(std::min(STUECK, menge - n));
              auto w = co_await s->senden.alles_schreiben(stueck);
              if (!w) break;
            }
            (void)s->senden.beenden();
          };
          auto lesen = [&]() -> asio::awaitable<std::size_t> {
            // Accepted while the writer runs: in QUIC the other side learns of a stream from its
            // first frame, so waiting for it before anything is written could block for good.
            auto t = co_await w->strom_annehmen();
            std::vector<std::uint8_t> ziel(STUECK);
            std::size_t gesamt = 0;
            for (;;) {
              auto n = co_await t->empfangen.etwas_lesen(ziel);
              // Both an error and the stream's end stop the reading; the comparison with `menge`
              // below tells a short transfer from a full one.
              if (!n || *n == 0) break;
              gesamt += *n;
            }
            co_return gesamt;
          };
          // The clocks start after the handshake, so only the stream is measured.
          double cpu0 = cpu_sekunden();
          auto beginn = std::chrono::steady_clock::now();
          // Waits for both sides. The writer returns nothing, so the result is the reader's count
          // alone.
          std::size_t gelesen = co_await (schreiben() && lesen());
          sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
          cpu = cpu_sekunden() - cpu0;
          if (gelesen != menge) throw std::runtime_error("zu wenig gelesen");
          v->schliessen(0, "ende");
          co_await client->schliessen();
          co_await server->schliessen();
        },
        threads());
    melden(state, sekunden, cpu, mbs, menge);
  }
}

void tcp(benchmark::State& state, const Seiten& seiten, double& mbs) {
  const std::size_t menge = seiten.bytes;
  for (auto _ : state) {
    double sekunden = 0, cpu = 0;
    laufen(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          seiten.empfaenger();
          // Port 0 lets the system choose one; local_endpoint() below tells the sender which.
          asio::ip::tcp::acceptor annehmer(ex, {seiten.ziel, 0});
          asio::ip::tcp::socket rein(ex), raus(ex);
          seiten.sender();
          // Opened by hand while the thread is in the sender's namespace. Left to async_connect,
          // the socket would be made after zurueck(), in the own namespace.
          raus.open(seiten.ziel.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
          seiten.zurueck();
          // Both are awaited together, since each needs the other side to make progress.
          co_await (annehmer.async_accept(rein, asio::use_awaitable) &&
                    raus.async_connect(annehmer.local_endpoint(), asio::use_awaitable));
          std::vector<std::uint8_t> puffer(STUECK, 0x5a);
          auto schreiben = [&]() -> asio::awaitable<void> {
            for (std::size_t n = 0; n < menge; n += STUECK)
              co_await asio::async_write(raus, asio::buffer(puffer.data(), std::min(STUECK, menge - n)),
                                         asio::use_awaitable);
            // Ends the sending direction, which the reader sees as end of file; without it the
            // reader would wait on.
            raus.shutdown(asio::socket_base::shutdown_send);
          };
          auto lesen = [&]() -> asio::awaitable<std::size_t> {
            std::vector<std::uint8_t> ziel(STUECK);
            std::size_t gesamt = 0;
            for (;;) {
              std::error_code ec;
              auto n = co_await rein.async_read_some(asio::buffer(ziel), asio::redirect_error(asio::use_awaitable, ec));
              // Added before the check, so bytes that arrive along with an error still count. End
              // of file is also reported through `ec`, and redirect_error keeps it from being
              // thrown.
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
          if (gelesen != menge) throw std::runtime_error("zu wenig gelesen");
        },
        2);
    melden(state, sekunden, cpu, mbs, menge);
  }
}

void BM_Quic(benchmark::State& state) { quic(state, loopback(), quic_mbs); }
void BM_Tcp(benchmark::State& state) { tcp(state, loopback(), tcp_mbs); }

void im_netz(benchmark::State& state, void (*lauf)(benchmark::State&, const Seiten&, double&), double& mbs) {
  if (!netz_aufbauen()) {
    state.SkipWithError("keine Netzwerk-Namensräume mit netem (braucht root, iproute2, tc und sch_netem im Kern)");
    // After SkipWithError the loop makes no pass.
    for (auto _ : state) {
    }
    return;
  }
  lauf(state, namensraeume(), mbs);
  netz_abbauen();
}

void BM_NetzQuic(benchmark::State& state) { im_netz(state, quic, netz_quic_mbs); }
void BM_NetzTcp(benchmark::State& state) { im_netz(state, tcp, netz_tcp_mbs); }

// One pass is one whole transfer. UseManualTime takes the time melden() sets, which leaves out
// binding, connecting and closing.
BENCHMARK(BM_Quic)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetzQuic)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetzTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Traffic stays on loopback, discovery included.
  setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  // Takes the library's own flags out of argv, among them the filter that chooses which benchmarks
  // run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A ratio needs both figures, and a filter may have left one out.
  if (quic_mbs > 0 && tcp_mbs > 0)
    std::printf("QUIC %.0f MB/s, TCP %.0f MB/s, QUIC/TCP %.1f %%\n", quic_mbs, tcp_mbs, 100.0 * quic_mbs / tcp_mbs);
  if (netz_quic_mbs > 0 && netz_tcp_mbs > 0)
    std::printf("20 ms, 1 %% Verlust: QUIC %.1f MB/s, TCP %.1f MB/s, QUIC/TCP %.1f %%\n", netz_quic_mbs, netz_tcp_mbs,
                100.0 * netz_quic_mbs / netz_tcp_mbs);
  return 0;
}

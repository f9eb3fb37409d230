// A quick send on loopback: one large file and many small ones, each from
// the acceptance to the last byte on the receiver's disk, beside a raw QUIC
// stream of the same size. The receiver is written with the frame layer
// and the body transfer: hallo, annahme, one hole_nr stream per file, fertig.
//
// The many small files are received by the real receive task, as a user's
// receive runs.
//
// FENNIK_BENCH_BYTES sets the large file's size (default 1 GiB),
// FENNIK_BENCH_DATEIEN the number of small files (default 10000), of 1 to
// 16 KiB each; FENNIK_BENCH_KLEIN names a folder that holds them already
// (bench/schnell/vergleich gives the same folder to rsync).

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <benchmark/benchmark.h>

#include "bench/schnell/wirklich.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/laufzeit.h"
#include "proto/rahmen.h"
#include "schnell/empfangen.h"
#include "schnell/sendung.h"
#include "uebertragung/uebertragung.h"

namespace {

namespace fs = std::filesystem;
using namespace fennik;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using proto::Nachricht;

// Needs a plain decimal byte count: strtoull stops at the first non-digit, so "64M" counts as 64
// bytes. The default 1 << 30 is 1073741824 bytes.
std::uint64_t gross_bytes() {
  if (const char* e = std::getenv("FENNIK_BENCH_BYTES")) return std::strtoull(e, nullptr, 10);
  return std::uint64_t{1} << 30;
}

// FENNIK_BENCH_ARBEITER: worker threads of the quick send's run time (both
// ends share it; default 2, as the program has).
std::size_t arbeiter() {
  if (const char* e = std::getenv("FENNIK_BENCH_ARBEITER")) return std::strtoull(e, nullptr, 10);
  return 2;
}

// The per-file counters divide by this number, not by a count of the folder, so
// FENNIK_BENCH_DATEIEN has to match the files in a folder named by FENNIK_BENCH_KLEIN.
std::size_t kleine_anzahl() {
  if (const char* e = std::getenv("FENNIK_BENCH_DATEIEN")) return std::strtoull(e, nullptr, 10);
  return 10000;
}

// Both ends run in this process: its CPU time is the cost of a transfer.
double cpu_sekunden() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  // Counts from the start of the process, so callers subtract two readings. Whole seconds and
  // microseconds are summed apart: 1.7 s user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is in KiB on Linux. It is the peak since the process began and never falls, so a
// benchmark also shows the peak of those that ran before it.
double spitze_mib() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

// CPU time and context switches of the whole process (both ends, every
// thread): per file they vary less between runs than files per second.
struct Verbrauch {
  double cpu_s = 0;
  double wechsel = 0;
  static Verbrauch jetzt() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // Voluntary switches (a thread blocked) and involuntary ones (it was preempted) are added
    // together. Only the difference of two readings is meaningful.
    return {s(r.ru_utime) + s(r.ru_stime), static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
  }
};

// Fixed on the first call; the process id keeps runs side by side apart. main deletes the whole
// folder at the end.
const fs::path& wurzel() {
  static const fs::path w = fs::temp_directory_path() / ("fennik-schnell-bench-" + std::to_string(::getpid()));
  return w;
}

// Keeps a file that already has the right size. Otherwise it repeats one random block of 1 MiB and
// cuts the last write: 2.5 MiB become 1, 1 and 0.5 MiB. The fixed seed gives the same bytes in
// each run.
void gross_anlegen(const fs::path& p) {
  if (fs::exists(p) && fs::file_size(p) == gross_bytes()) return;
  fs::create_directories(p.parent_path());
  std::ofstream aus(p, std::ios::binary);
  std::vector<char> stueck(1 << 20);
  std::mt19937 zufall(1);
  for (auto& c : stueck) c = static_cast<char>(zufall());
  for (std::uint64_t n = 0; n < gross_bytes(); n += stueck.size())
    aus.write(stueck.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(stueck.size(), gross_bytes() - n)));
}

fs::path kleine_quelle() {
  // A variable that is set but empty counts as not set.
  if (const char* e = std::getenv("FENNIK_BENCH_KLEIN"); e && *e) return e;
  return wurzel() / "klein";
}

// An existing folder is taken as it stands, whatever it holds; a missing one is created and
// filled, also when the environment named it.
void kleine_anlegen(const fs::path& ordner) {
  if (fs::exists(ordner)) return;
  fs::create_directories(ordner);
  std::mt19937 zufall(2);
  std::string inhalt(16384, 'x');
  for (auto& c : inhalt) c = static_cast<char>(zufall());
  for (std::size_t i = 0; i < kleine_anzahl(); ++i) {
    // The remainder runs from 0 to 15360, so n lies between 1024 and 16384. It never exceeds the
    // length of inhalt, which the write below relies on.
    const std::size_t n = 1024 + zufall() % (16384 - 1024 + 1);
    fs::path name = ordner / "d";
    name += std::to_string(i);
    std::ofstream(name, std::ios::binary).write(inhalt.data(), static_cast<std::streamsize>(n));
  }
}

// Shared by the sender's callback and the waiting thread: fertig is read and written only under m.
struct Fertigmeldung {
  std::mutex m;
  std::condition_variable cv;
  bool fertig = false;
};

// The receiving side: everything from the acceptance to `fertig`.
asio::awaitable<void> empfangen(netz::Endpunkt sender, std::string pruefung, std::size_t dateien, fs::path ziel,
                                double& sekunden) {
  const std::vector<std::string_view> keine;
  auto ep = co_await netz::endpunkt_binden(std::nullopt, keine);
  if (!ep) throw std::runtime_error("binden");
  std::vector<asio::ip::udp::endpoint> hinweis{{asio::ip::address_v4::loopback(), sender.port()}};
  auto v = co_await ep->verbinden(sender.id(), hinweis, netz::ALPN_CODE);
  if (!v) throw std::runtime_error("verbinden");
  auto steuer = co_await v->strom_oeffnen();
  if (!steuer) throw std::runtime_error("strom");
  const Nachricht hallo = Nachricht::Hallo{1, proto::HalloArt::Senden, pruefung, "Bank", false};
  if (auto r = co_await proto::nachricht_schreiben(steuer->senden, hallo); !r) throw std::runtime_error("hallo");
  auto angebot = co_await proto::nachricht_lesen(steuer->empfangen);
  if (!angebot || !angebot->als<Nachricht::Angebot>()) throw std::runtime_error("angebot");

  // The clock starts once the offer has been read, so binding, dialling and hallo are not part of
  // the time.
  const auto beginn = std::chrono::steady_clock::now();
  const Nachricht ja = Nachricht::Annahme{true};
  if (auto r = co_await proto::nachricht_schreiben(steuer->senden, ja); !r) throw std::runtime_error("annahme");
  const uebertragung::Stueckmelder keiner;
  // One file at a time: the next stream opens only after the previous file has been received.
  // Numbers run from 0 to dateien - 1, so dateien must not exceed what the offer holds.
  for (std::uint32_t nr = 0; nr < dateien; ++nr) {
    auto s = co_await v->strom_oeffnen();
    if (!s) throw std::runtime_error("dateistrom");
    const Nachricht hole = Nachricht::HoleNr{nr, 0};
    if (auto r = co_await proto::nachricht_schreiben(s->senden, hole); !r) throw std::runtime_error("hole_nr");
    const fs::path teil = std::to_string(nr) + ".fennik-teil";
    auto r = co_await uebertragung::datei_empfangen(s->empfangen, ziel, teil, keiner);
    if (!r) throw std::runtime_error("datei: " + r.fehler().beschreibung());
  }
  sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
  // The time is already taken, so the results of this write and of the wait are dropped. The
  // sender gets up to 5 s to close the connection first; closing this end at once could discard
  // fertig on its way.
  const Nachricht fertig = Nachricht::Fertig{};
  (void)co_await proto::nachricht_schreiben(steuer->senden, fertig);
  (void)co_await plattform::laufzeit::mit_frist(5s, v->geschlossen());
  co_await ep->schliessen();
}

// Runs one whole transfer on a run time of its own and returns the seconds the receiver measured.
// dateien matters only to the frame-layer receiver; the real one takes its files from the offer.
double schnell_senden(const std::vector<fs::path>& pfade, std::size_t dateien, bool wirklich = false) {
  // The real receive with the program's blocking pool (one thread per core):
  // the flushes of finished files overlap there.
  plattform::laufzeit::Laufzeit laufzeit{arbeiter(), wirklich ? 0u : 2u};
  laufzeit.starten();
  auto meldung = std::make_shared<Fertigmeldung>();
  // The callback holds its own share of meldung, so the object lives as long as the callback does,
  // even past the end of this function.
  schnell::SendeMelder melder = [meldung](schnell::SendeEreignis e) {
    if (!e.als<schnell::SendeEreignis::Fertig>()) return;
    std::lock_guard l(meldung->m);
    meldung->fertig = true;
    meldung->cv.notify_all();
  };
  auto start = laufzeit.blockierend_ausfuehren(schnell::sendung_starten(pfade, "Bank", melder, {}));
  if (!start) throw std::runtime_error(start.fehler().beschreibung());
  const fs::path ziel = wurzel() / "ziel";
  fs::remove_all(ziel);
  // Both receivers write this through a reference, so it has to outlive the blocking calls below.
  double sekunden = 0;
  if (wirklich) {
    const plattform::quic::Bindeoptionen ueblich;
    laufzeit.blockierend_ausfuehren(bank::wirklich_empfangen(
        start->sitzung->endpunkt.id(), start->code.substr(start->code.size() - 3), ziel, ueblich, sekunden));
  } else {
    // Here the check part is everything from index 8, above it is the last three characters; the
    // two agree for a code of 11 characters.
    laufzeit.blockierend_ausfuehren(
        empfangen(start->sitzung->endpunkt, start->code.substr(8), dateien, ziel, sekunden));
  }
  {
    std::unique_lock l(meldung->m);
    // The predicate covers a report that came before the wait began. After 30 s the run goes on
    // without one; sekunden is not affected.
    meldung->cv.wait_for(l, 30s, [&] { return meldung->fertig; });
  }
  fs::remove_all(ziel);
  laufzeit.anhalten();
  laufzeit.warten();
  return sekunden;
}

void BM_QuicStromRoh(benchmark::State& state) {
  for (auto _ : state) {
    const double cpu = cpu_sekunden();
    plattform::laufzeit::Laufzeit laufzeit{arbeiter(), 2};
    laufzeit.starten();
    double sekunden = 0;
    // The coroutine reaches its captures through the lambda object, so lauf must stay alive until
    // the blocking call returns. The same holds for schreiben and lesen inside it.
    auto lauf = [&]() -> asio::awaitable<void> {
      const std::vector<std::string_view> alpn{netz::ALPN_CODE};
      const std::vector<std::string_view> keine;
      auto server = co_await netz::endpunkt_binden(std::nullopt, alpn);
      auto client = co_await netz::endpunkt_binden(std::nullopt, keine);
      std::vector<asio::ip::udp::endpoint> hinweis{{asio::ip::address_v4::loopback(), server->port()}};
      // The dial is awaited before the server accepts, so it has to complete with no accept
      // pending.
      auto v = co_await client->verbinden(server->id(), hinweis, netz::ALPN_CODE);
      auto ein = co_await server->annehmen();
      auto w = co_await ein->annehmen();
      if (!v || !w) throw std::runtime_error("keine Verbindung");
      auto s = co_await v->strom_oeffnen();
      std::vector<std::uint8_t> puffer(uebertragung::STUECKGROESSE, 0x5a);
      auto schreiben = [&]() -> asio::awaitable<void> {
        for (std::uint64_t n = 0; n < gross_bytes(); n += puffer.size()) {
          // Only the last piece is shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
          auto stueck = std::span(puffer).first(std::min<std::uint64_t>(puffer.size(), gross_bytes() - n));
          auto r = co_await s->senden.alles_schreiben(stueck);
          if (!r) break;
        }
        (void)s->senden.beenden();
      };
      auto lesen = [&]() -> asio::awaitable<std::uint64_t> {
        auto t = co_await w->strom_annehmen();
        std::vector<std::uint8_t> ziel(uebertragung::STUECKGROESSE);
        std::uint64_t gesamt = 0;
        for (;;) {
          auto n = co_await t->empfangen.etwas_lesen(ziel);
          // An error and the end of the stream both leave the loop; the comparison with
          // gross_bytes() after the run tells a short read from a full one.
          if (!n || *n == 0) break;
          gesamt += *n;
        }
        co_return gesamt;
      };
      const auto beginn = std::chrono::steady_clock::now();
      // Writer and reader must run together: a QUIC peer learns of a stream only when something
      // arrives on it, and flow control stops a writer nobody reads from. The writer yields void,
      // so the result is the reader's byte count alone.
      std::uint64_t gelesen = co_await (schreiben() && lesen());
      sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
      if (gelesen != gross_bytes()) throw std::runtime_error("zu wenig gelesen");
      // Closed only after the reader has seen everything, since closing a QUIC connection drops
      // data still in flight.
      v->schliessen(0, "ende");
      co_await client->schliessen();
      co_await server->schliessen();
    };
    laufzeit.blockierend_ausfuehren(lauf());
    laufzeit.anhalten();
    laufzeit.warten();
    state.SetIterationTime(sekunden);
    // MB means 10^6 bytes: 1 GiB in 2 s gives about 537. Counters are overwritten in each
    // iteration, so the report shows the last one, while the time covers all iterations.
    state.counters["MB/s"] = static_cast<double>(gross_bytes()) / sekunden / 1e6;
    state.counters["CPU_s"] = cpu_sekunden() - cpu;
    state.counters["Spitze_MiB"] = spitze_mib();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(gross_bytes() * state.iterations()));
}

void BM_SchnellEineGrosseDatei(benchmark::State& state) {
  const fs::path quelle = wurzel() / "gross" / "gross.bin";
  gross_anlegen(quelle);
  for (auto _ : state) {
    const double cpu = cpu_sekunden();
    // Only the receiver's seconds become the iteration time; CPU_s also includes building the run
    // time, preparing the offer and deleting the target.
    const double sekunden = schnell_senden({quelle}, 1);
    state.SetIterationTime(sekunden);
    state.counters["MB/s"] = static_cast<double>(gross_bytes()) / sekunden / 1e6;
    state.counters["CPU_s"] = cpu_sekunden() - cpu;
    state.counters["Spitze_MiB"] = spitze_mib();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(gross_bytes() * state.iterations()));
}

void BM_SchnellVieleKleineDateien(benchmark::State& state) {
  const fs::path ordner = kleine_quelle();
  kleine_anlegen(ordner);
  for (auto _ : state) {
    const Verbrauch vorher = Verbrauch::jetzt();
    const double sekunden = schnell_senden({ordner}, kleine_anzahl(), true);
    const Verbrauch nachher = Verbrauch::jetzt();
    const auto n = static_cast<double>(kleine_anzahl());
    state.SetIterationTime(sekunden);
    state.counters["Dateien/s"] = n / sekunden;
    // 5 s of CPU time over 10000 files give 0.5 ms per file.
    state.counters["CPU_ms_je_Datei"] = (nachher.cpu_s - vorher.cpu_s) * 1e3 / n;
    state.counters["Wechsel_je_Datei"] = (nachher.wechsel - vorher.wechsel) / n;
    state.counters["Spitze_MiB"] = spitze_mib();
  }
}

// Manual time makes the library use SetIterationTime instead of its own clock, which would include
// setup and clean-up. The fixed count keeps it from choosing how often to repeat a transfer this
// large.
BENCHMARK(BM_QuicStromRoh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SchnellEineGrosseDatei)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SchnellVieleKleineDateien)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Discovery stays on loopback, its records in a folder of this run.
  ::setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  // The folder and both variables are in place before a run time starts its threads, as setenv
  // must not run alongside getenv in another thread.
  fs::create_directories(wurzel() / "adressen");
  ::setenv("FENNIK_ADRESSORDNER", (wurzel() / "adressen").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With the error code a failed clean-up does not throw, and the exit status stays 0.
  fs::remove_all(wurzel(), ec);
  return 0;
}

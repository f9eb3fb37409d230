// Reading and writing a large manifest message, side by side with a plain
// nlohmann DOM parse of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "proto/json.h"
#include "proto/nachricht.h"

namespace {

using namespace fennik::proto;

// Each digit takes one draw from `g`, so the calls' order and lengths decide the values that
// follow. 16 divides the generator's range evenly, so no digit is favoured.
std::string hex(std::mt19937_64& g, int n) {
  static const char* ziffern = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += ziffern[g() % 16];
  return s;
}

// 100,000 entries of a plausible folder: nested paths, most with a digest,
// one to three devices in the version vector.
const Nachricht& manifest() {
  // Built on the first call and kept, so the encoding benchmark and text() work on the same
  // message.
  static const Nachricht n = [] {
    // The fixed seed gives the same draws on each run, which keeps figures from different runs
    // comparable.
    std::mt19937_64 g(42);
    const std::string geraete[3] = {hex(g, 16), hex(g, 16), hex(g, 16)};
    Nachricht::Manifest m;
    m.eintraege.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
      Eintrag e;
      e.pfad = "Projekte/" + std::to_string(i % 97) + "/Unterordner " + std::to_string(i % 13) + "/Datei-" +
               std::to_string(i) + (i % 3 ? ".jpg" : ".txt");
      e.groesse = g() % 50'000'000;
      e.geaendert = 1'700'000'000'000 + static_cast<std::int64_t>(g() % 100'000'000'000);
      // Indices divisible by 20 get no hash: 0, 20, 40 and so on, 5,000 of the 100,000 entries.
      if (i % 20) e.hash = hex(g, 64);
      // The inner `n` is the number of devices, 1 to 3, taken from the front of `geraete`: a draw
      // of 1 gives n = 2 and fills geraete[0] and geraete[1].
      for (int k = 0, n = 1 + static_cast<int>(g() % 3); k < n; ++k) e.version[geraete[k]] = g() % 1000;
      e.autor = geraete[g() % 3];
      m.eintraege.push_back(std::move(e));
    }
    return Nachricht(std::move(m));
  }();
  return n;
}

const std::string& text() {
  static const std::string t = [] {
    std::string s;
    nachricht_kodieren(manifest(), s);
    return s;
  }();
  return t;
}

void ManifestDekodieren(benchmark::State& state) {
  // Fetched before the loop, so that building and encoding the manifest on first use stays out of
  // the measured time.
  const std::string& t = text();
  for (auto _ : state) {
    auto r = nachricht_dekodieren(t);
    // A refused message would otherwise pass for a very quick decode.
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void JsonBaumLesen(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    auto r = json::lesen(t);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void NlohmannDom(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void ManifestKodieren(benchmark::State& state) {
  const Nachricht& n = manifest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string on each pass makes its growth beyond the reserved 128 bytes part of the
    // measured time.
    std::string s;
    s.reserve(128);
    nachricht_kodieren(n, s);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(ManifestDekodieren)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonBaumLesen)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDom)->Unit(benchmark::kMillisecond);
BENCHMARK(ManifestKodieren)->Unit(benchmark::kMillisecond);

}  // namespace

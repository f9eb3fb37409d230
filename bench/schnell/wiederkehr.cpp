// How soon a quick send goes on once the network is back: 64 MiB between two
// computers of one local network (two namespaces on one bridge, multicast
// only), the receive held at a third while the sender's network is cut:
//   adresse   the sender's address changes (the new one is the return)
//   aus10     the sender's link is down for 10 s
//   aus90     the sender's link is down for 90 s
// Prints per case the seconds from the return until the receiver writes
// bytes again, and until the send is complete. Needs root (network
// namespaces made here). Arguments: the cases to run (all when none).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/schnell/wirklich.h"
#include "code/codeschluessel.h"
#include "code/verbindungscode.h"
#include "netz/endpunktbindung.h"
#include "plattform/laufzeit/laufzeit.h"
#include "schnell/empfangen.h"
#include "schnell/sendung.h"
#include "tests/netzwelt/welt.h"

namespace {

using namespace fennik;
using namespace std::chrono_literals;
using fennik::test::Welt;
using Uhr = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t GROESSE = std::size_t{64} << 20;

asio::ip::address_v4 adresse(int i) { return asio::ip::make_address_v4("198.18.0." + std::to_string(i)); }

void ip(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), "ip");
  fennik::test::ausfuehren(ns, argv);
}

plattform::quic::Bindeoptionen bindung() {
  plattform::quic::Bindeoptionen o;
  o.entdeckung.nur_loopback = false;
  o.entdeckung.ordner = std::string();
  o.entdeckung.ohne_dht = true;
  o.portweiterleitung = false;
  return o;
}

// The receive's pieces: held once at a third, and the time of the last one.
struct Stuecke {
  std::mutex m;
  std::condition_variable cv;
  bool gehalten = false, weiter = false, fertig = false, gut = false;
  Uhr::time_point letztes{};

  void stueck(std::uint64_t n) {
    std::unique_lock l(m);
    letztes = Uhr::now();
    cv.notify_all();
    if (gehalten || n < GROESSE / 3) return;
    gehalten = true;
    cv.wait(l, [&] { return weiter; });
  }
};

struct Fall {
  std::string name;
  std::function<void(const std::string&)> schnitt;
  std::chrono::seconds dauer;
  std::function<void(const std::string&)> rueckkehr;
};

// Seconds from the return to the next written piece and to the end; -1 when it failed.
std::pair<double, double> lauf(const std::string& ns_s, const std::string& ns_e, const Fall& fall) {
  const fs::path ordner = fs::temp_directory_path() / ("fennik-wiederkehr-" + std::to_string(::getpid()));
  fs::remove_all(ordner);
  fs::create_directories(ordner / "ziel");
  const fs::path datei = ordner / "gross.bin";
  {
    std::ofstream aus(datei, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < GROESSE / block.size(); ++i) {
      for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
      aus.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::pair<double, double> ergebnis{-1, -1};
  {
    plattform::laufzeit::Laufzeit ls{4, 2}, le{4, 2};
    fennik::test::im(ns_s, [&] { ls.starten(); });
    fennik::test::im(ns_e, [&] { le.starten(); });
    schnell::SendeOptionen so;
    so.bindung = bindung();
    auto start = ls.blockierend_ausfuehren(schnell::sendung_starten({datei}, "Bank", {}, so));
    const auto code = start ? code::code_lesen(start->code) : std::nullopt;
    if (!code) return ergebnis;
    const auto sender = code::code_id_ableiten(code->kennung);
    auto stuecke = std::make_shared<Stuecke>();
    auto empfangen = [&]() -> asio::awaitable<void> {
      const std::vector<std::string_view> keine;
      auto ep = co_await netz::endpunkt_binden(std::nullopt, keine, bindung());
      if (!ep) co_return;
      auto geholt = co_await schnell::angebot_holen(*ep, sender, code->pruefung, "Bank", false);
      auto* angebot = std::get_if<schnell::GeholtesAngebot>(&geholt);
      if (!angebot) co_return;
      auto sitzung = bank::angenommene_sitzung(*ep, sender, code->pruefung, std::move(*angebot));
      sitzung->nach_stueck = [stuecke](std::uint64_t n) { stuecke->stueck(n); };
      schnell::EmpfangsMelder melder = [stuecke](schnell::EmpfangsEreignis e) {
        if (auto* f = e.als<schnell::EmpfangsEreignis::Fertig>()) {
          std::lock_guard l(stuecke->m);
          stuecke->gut = f->uebersprungen == 0;
        }
      };
      co_await schnell::empfangsaufgabe_ausfuehren(sitzung, ordner / "ziel", melder);
      std::lock_guard l(stuecke->m);
      stuecke->fertig = true;
      stuecke->cv.notify_all();
    };
    auto ende = asio::co_spawn(le.ausfuehrer(), empfangen(), asio::use_future);
    {
      std::unique_lock l(stuecke->m);
      if (!stuecke->cv.wait_for(l, 300s, [&] { return stuecke->gehalten || stuecke->fertig; }) || stuecke->fertig) {
        std::fprintf(stderr, "%s: nicht gehalten\n", fall.name.c_str());
        return ergebnis;
      }
    }
    const auto schnitt = Uhr::now();
    fall.schnitt(ns_s);
    {
      std::lock_guard l(stuecke->m);
      stuecke->weiter = true;
      stuecke->cv.notify_all();
    }
    std::this_thread::sleep_until(schnitt + fall.dauer);
    fall.rueckkehr(ns_s);
    const auto zurueck = Uhr::now();
    std::unique_lock l(stuecke->m);
    if (stuecke->cv.wait_for(l, 600s, [&] { return stuecke->letztes > zurueck || stuecke->fertig; }) &&
        stuecke->letztes > zurueck)
      ergebnis.first = std::chrono::duration<double>(stuecke->letztes - zurueck).count();
    if (stuecke->cv.wait_for(l, 600s, [&] { return stuecke->fertig; }) && stuecke->gut)
      ergebnis.second = std::chrono::duration<double>(Uhr::now() - zurueck).count();
    l.unlock();
    ende.wait();
    ls.blockierend_ausfuehren(start->sitzung->endpunkt.schliessen());
  }
  fs::remove_all(ordner);
  return ergebnis;
}

}  // namespace

int main(int argc, char** argv) {
  std::string grund;
  auto welt = Welt::bauen({}, grund);
  if (!welt) {
    std::fprintf(stderr, "%s\n", grund.c_str());
    return 1;
  }
  const auto ns_s = welt->nachbar_bauen(adresse(50));
  const auto ns_e = welt->nachbar_bauen(adresse(51));
  auto runter = [](const std::string& ns) { ip(ns, {"link", "set", "eth", "down"}); };
  auto hoch = [](const std::string& ns) { ip(ns, {"link", "set", "eth", "up"}); };
  int naechste = 60;
  const std::vector<Fall> faelle{
      {"adresse",
       [&](const std::string& ns) {
         // From whichever address it has now to the next one.
         const int alt = naechste == 60 ? 50 : naechste - 1;
         ip(ns, {"addr", "add", adresse(naechste).to_string() + "/24", "dev", "eth"});
         ip(ns, {"addr", "del", adresse(alt).to_string() + "/24", "dev", "eth"});
         ++naechste;
       },
       0s, [](const std::string&) {}},
      {"aus10", runter, 10s, hoch},
      {"aus90", runter, 90s, hoch},
  };
  std::printf("%-8s %22s %22s\n", "Fall", "bis Bytes fließen (s)", "bis fertig (s)");
  for (const auto& f : faelle) {
    bool gewollt = argc < 2;
    for (int i = 1; i < argc; ++i) gewollt = gewollt || f.name == argv[i];
    if (!gewollt) continue;
    const auto [fluss, fertig] = lauf(ns_s, ns_e, f);
    std::printf("%-8s %22.2f %22.2f\n", f.name.c_str(), fluss, fertig);
    std::fflush(stdout);
  }
  return 0;
}

// The folder sync's figures, one at a time (bench/ordner/vergleich runs them
// all beside b3sum and Syncthing):
//
//   ordner_bench scan ORDNER      first scan into an empty manifest
//   ordner_bench neuscan ORDNER   a rescan of a folder that did not change
//   ordner_bench kette ORDNER     makes a chain of 2,040 folders with a file at
//                                 its bottom in ORDNER, then times its rescan
//   ordner_bench abgleich ORDNER  two services on loopback: ORDNER is the first
//                                 one's copy of the shared folder, the second's
//                                 starts empty; time from the start of both until
//                                 their manifests agree
//   ordner_bench wiederkehr        two services on loopback, the second fetching
//                                 256 MiB from the first; in the middle the
//                                 second dies without a word and starts again:
//                                 time from its restart until bytes flow again
//                                 and until the manifests agree
//
// Each prints one line of figures.  The files must be older than the scan's
// freshness limit.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dienst/arbeiter.h"
#include "dienst/dienst.h"
#include "dienst/einstellungen.h"
#include "dienst/zustandszugriffe.h"
#include "netz/endpunktbindung.h"
#include "ordner/betreuen.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/quic/identitaet.h"
#include "plattform/quic/kern.h"
#include "plattform/system/datendateien.h"
#include "scan/scan.h"

namespace {

namespace fs = std::filesystem;
using namespace fennik;
using Uhr = std::chrono::steady_clock;

double sekunden_seit(Uhr::time_point t) { return std::chrono::duration<double>(Uhr::now() - t).count(); }

double spitze_mib() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

const std::string EIGEN(64, 'a');

int scannen(const fs::path& ordner, bool zweimal) {
  scan::Eintraege manifest;
  if (zweimal && !scan::ordner_scannen(ordner, manifest, EIGEN)) return 1;
  const auto anfang = Uhr::now();
  auto r = scan::ordner_scannen(ordner, manifest, EIGEN);
  const double s = sekunden_seit(anfang);
  if (!r) return 1;
  std::uint64_t bytes = 0;
  for (const auto& [p, e] : manifest) bytes += e.groesse;
  std::printf("%.3f s, %zu Dateien, %.1f MiB, %.0f MiB/s, %.0f Dateien/s, zu frisch %zu, Spitze %.0f MiB\n", s,
              manifest.size(), static_cast<double>(bytes) / (1 << 20),
              static_cast<double>(bytes) / (1 << 20) / s, static_cast<double>(manifest.size()) / s,
              r->zu_frisch.size(), spitze_mib());
  return 0;
}

// Below `ordner`, folder by folder: the chain's path is longer than the
// system takes in one go.  The file is dated back, old enough to be hashed.
int kette_anlegen(const fs::path& ordner) {
  constexpr int TIEFE = 2040;
  int fd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < TIEFE && fd >= 0; ++i) {
    (void)::mkdirat(fd, "kette", 0755);
    const int unter = ::openat(fd, "kette", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = unter;
  }
  if (fd < 0) return 1;
  const int datei = ::openat(fd, "unten.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = datei >= 0 && ::write(datei, "unten", 5) == 5;
  if (datei >= 0) ::close(datei);
  const struct timespec zeiten[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  const bool datiert = ::utimensat(fd, "unten.txt", zeiten, 0) == 0;
  ::close(fd);
  return ok && datiert ? 0 : 1;
}

struct StillerMelder : dienst::Melder {
  void aenderung_melden() override {}
  void hinweis_melden(dienst::Hinweis) override {}
};

struct Seite {
  fs::path daten;
  fs::path wurzel;
  std::string id;
  std::shared_ptr<dienst::Dienst> dienst;
};

std::string schluessel_anlegen(const fs::path& daten) {
  auto k = netz::Geheimschluessel::neu();
  if (!plattform::system::datei_sicher_schreiben(daten / "schluessel", plattform::quic::schluessel_hex(k.saat())))
    std::exit(1);
  return plattform::quic::schluessel_hex(k.oeffentlich());
}

// Counts the sessions that ended on their answering side; the dialling side
// ends at about the same moment (it closes the connection the answerer waits
// on).  The main thread looks at both manifests only when this moved, so the
// wait takes no locks from the sessions it measures.
struct Sitzungsenden {
  std::mutex sperre;
  std::condition_variable bedingung;
  std::uint64_t zahl = 0;

  void zaehlen() {
    {
      std::lock_guard s(sperre);
      ++zahl;
    }
    bedingung.notify_all();
  }
  // The count once it differs from `gesehen`, or after `hoechstens`.
  std::uint64_t warten(std::uint64_t gesehen, std::chrono::milliseconds hoechstens) {
    std::unique_lock s(sperre);
    bedingung.wait_for(s, hoechstens, [&] { return zahl != gesehen; });
    return zahl;
  }
};

using Beantworten = decltype(dienst::Abgleichhaken::beantworten);

// A plain coroutine: its parameters live in its frame, not in a lambda.
asio::awaitable<void> beantworten_gezaehlt(Beantworten beantworten, std::shared_ptr<Sitzungsenden> enden,
                                           std::shared_ptr<dienst::Dienst> d,
                                           std::shared_ptr<dienst::OrdnerArbeiter> a, netz::Verbindung v,
                                           plattform::quic::Strom& s, std::string p) {
  co_await beantworten(std::move(d), std::move(a), std::move(v), s, std::move(p));
  enden->zaehlen();
}

dienst::Abgleichhaken gezaehlter_haken(std::shared_ptr<Sitzungsenden> enden) {
  auto haken = ordner::abgleichhaken();
  haken.beantworten = [enden, beantworten = haken.beantworten](
                          std::shared_ptr<dienst::Dienst> d, std::shared_ptr<dienst::OrdnerArbeiter> a,
                          netz::Verbindung v, plattform::quic::Strom& s, std::string p) {
    return beantworten_gezaehlt(beantworten, enden, std::move(d), std::move(a), std::move(v), s, std::move(p));
  };
  return haken;
}

bool sitzung_laeuft(dienst::Dienst& d, const std::string& ordner) {
  auto w = dienst::arbeiter_finden(d, ordner);
  if (!w) return false;
  std::lock_guard sperre(w->stand_sperre);
  return w->stand.laeuft.has_value();
}

// Path → hash of a side's manifest.
std::map<std::string, std::optional<std::string>> stand(dienst::Dienst& d, const std::string& ordner) {
  auto w = dienst::arbeiter_finden(d, ordner);
  std::map<std::string, std::optional<std::string>> m;
  if (!w) return m;
  std::lock_guard sperre(w->manifest_sperre);
  for (const auto& [p, e] : w->manifest) m[p] = e.hash;
  return m;
}

// Bytes of the running session of a side; none while none runs.
std::optional<std::uint64_t> geholt(dienst::Dienst& d, const std::string& ordner) {
  auto w = dienst::arbeiter_finden(d, ordner);
  if (!w) return std::nullopt;
  std::lock_guard sperre(w->stand_sperre);
  if (!w->stand.laeuft) return std::nullopt;
  return w->stand.laeuft->fertig;
}

int abgleichen(const fs::path& quelle, bool wiederkehr = false) {
  ::setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  const fs::path platz = fs::temp_directory_path() / ("fennik-ordner-bench-" + std::to_string(::getpid()));
  ::setenv("FENNIK_ADRESSORDNER", (platz / "adressen").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (platz / "xdg").c_str(), 1);
  fs::create_directories(platz / "adressen");
  const std::string ordner(24, 'b');
  Seite s[2];
  for (int i = 0; i < 2; ++i) {
    s[i].daten = platz / (i == 0 ? "daten_a" : "daten_b");
    fs::create_directories(s[i].daten);
    s[i].id = schluessel_anlegen(s[i].daten);
  }
  s[0].wurzel = quelle;
  s[1].wurzel = platz / "ziel";
  fs::create_directories(s[1].wurzel);
  for (int i = 0; i < 2; ++i) {
    dienst::Speicher sp;
    sp.name = i == 0 ? "A" : "B";
    sp.partner.push_back(dienst::Partner{s[1 - i].id, i == 0 ? "B" : "A", std::nullopt});
    sp.ordner.push_back(dienst::OrdnerEinst{ordner, "Bank", s[i].wurzel, {s[1 - i].id}, false, {}});
    auto text = dienst::speicher_schreiben(sp);
    if (!text || !dienst::einstellungen_schreiben(s[i].daten, *text)) return 1;
  }

  plattform::laufzeit::Laufzeit laufzeit(4, 2);
  laufzeit.starten();
  auto melder = std::make_shared<StillerMelder>();
  auto enden = std::make_shared<Sitzungsenden>();
  const auto anfang = Uhr::now();
  for (auto& seite : s) {
    auto r = laufzeit.blockierend_ausfuehren(
        dienst::dienst_starten(seite.daten, melder, dienst::StartOptionen{{}, gezaehlter_haken(enden)}));
    if (!r) {
      std::fprintf(stderr, "Start: %s\n", r.fehler().beschreibung().c_str());
      return 1;
    }
    seite.dienst = *r;
  }
  double neustart_fluss = -1;
  auto neustart = anfang;
  if (wiederkehr) {
    while (geholt(*s[1].dienst, ordner).value_or(0) == 0) {
      if (sekunden_seit(anfang) > 600) {
        std::fprintf(stderr, "der zweite holt nichts\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gone without a word: no close reaches the first.
    plattform::quic::intern::Einblick::kern(s[1].dienst->endpunkt)->verstummen();
    s[1].dienst->abschaltung.abbrechen();
    laufzeit.blockierend_ausfuehren(s[1].dienst->endpunkt.schliessen());
    std::weak_ptr<dienst::Dienst> weg = s[1].dienst;
    s[1].dienst.reset();
    while (!weg.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    neustart = Uhr::now();
    // The old one lets the data folder go as the last step of its end.
    auto r = laufzeit.blockierend_ausfuehren(
        dienst::dienst_starten(s[1].daten, melder, dienst::StartOptionen{{}, ordner::abgleichhaken()}));
    for (int i = 0; !r && i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = laufzeit.blockierend_ausfuehren(
          dienst::dienst_starten(s[1].daten, melder, dienst::StartOptionen{{}, ordner::abgleichhaken()}));
    }
    if (!r) {
      std::fprintf(stderr, "Neustart: %s\n", r.fehler().beschreibung().c_str());
      return 1;
    }
    s[1].dienst = *r;
    while (geholt(*s[1].dienst, ordner).value_or(0) == 0) {
      if (sekunden_seit(neustart) > 600) {
        std::fprintf(stderr, "nach dem Neustart kein Abgleich\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    neustart_fluss = sekunden_seit(neustart);
  }
  std::size_t dateien = 0;
  std::uint64_t gesehen = 0;
  for (;;) {
    // A session's end, else a look each second: a sync that never starts
    // still runs into the limit below.
    const auto vorher = gesehen;
    gesehen = enden->warten(gesehen, std::chrono::seconds(1));
    auto laeuft = [&] { return sitzung_laeuft(*s[0].dienst, ordner) || sitzung_laeuft(*s[1].dienst, ordner); };
    // Just after the answerer's end the dialler may still be closing.
    for (int i = 0; gesehen != vorher && i < 200 && laeuft(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!laeuft()) {
      auto a = stand(*s[0].dienst, ordner);
      auto b = stand(*s[1].dienst, ordner);
      dateien = a.size();
      if (!a.empty() && a == b) break;
    }
    if (sekunden_seit(anfang) > 600) {
      std::fprintf(stderr, "keine Einigung nach 600 s\n");
      return 1;
    }
  }
  const double sek = sekunden_seit(anfang);
  if (wiederkehr)
    std::printf("Neustart: %.3f s bis Bytes fließen, %.3f s bis zur Einigung\n", neustart_fluss,
                sekunden_seit(neustart));
  else
    std::printf("%.3f s bis zur Einigung, %zu Dateien, %.0f Dateien/s, Spitze %.0f MiB\n", sek, dateien,
                static_cast<double>(dateien) / sek, spitze_mib());
  for (auto& seite : s) {
    seite.dienst->abschaltung.abbrechen();
    laufzeit.blockierend_ausfuehren(seite.dienst->endpunkt.schliessen());
    seite.dienst.reset();
  }
  std::error_code e;
  fs::remove_all(platz, e);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "wiederkehr") {
    const fs::path quelle = fs::temp_directory_path() / ("fennik-wiederkehr-quelle-" + std::to_string(::getpid()));
    fs::create_directories(quelle);
    {
      std::ofstream aus(quelle / "gross.bin", std::ios::binary);
      std::vector<char> block(1 << 20);
      for (int i = 0; i < 256; ++i) {
        for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
        aus.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    // Older than the scan's freshness limit.
    fs::last_write_time(quelle / "gross.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const int r = abgleichen(quelle, true);
    std::error_code e;
    fs::remove_all(quelle, e);
    return r;
  }
  if (argc != 3) {
    std::fprintf(stderr, "Aufruf: %s scan|neuscan|kette|abgleich ORDNER\n", argv[0]);
    return 2;
  }
  const std::string was = argv[1];
  const fs::path ordner = argv[2];
  if (was == "scan") return scannen(ordner, false);
  if (was == "neuscan") return scannen(ordner, true);
  if (was == "kette") return kette_anlegen(ordner) != 0 ? 1 : scannen(ordner, true);
  if (was == "abgleich") return abgleichen(ordner);
  return 2;
}

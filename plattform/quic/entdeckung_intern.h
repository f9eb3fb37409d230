#pragma once
// Internals of discovery (entdeckung.h), shared by its files:
//  - entdeckung.cpp: publishing, looking up, the end, the class;
//  - entdeckung_ordner.cpp: the record folder;
//  - entdeckung_gruppe.cpp: multicast and the machine's interfaces;
//  - entdeckung_netzwache.cpp: the network's changes (netlink);
//  - entdeckung_dht.cpp: the DHT.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/generic/raw_protocol.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "plattform/laufzeit/platz.h"
#include "plattform/quic/adresseintrag.h"
#include "plattform/quic/entdeckung.h"

namespace fennik::plattform::quic {

namespace entdeckung_intern {

using asio::ip::udp;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

// After a change the record is announced again a few times: a searcher
// between two queries, or a switch that had not learned our group yet,
// still hears of it.
inline constexpr std::array NETZ_ANSAGEN{1000ms, 3000ms};

// The record folder (entdeckung_ordner.cpp).
std::optional<std::string> ordner_waehlen();
bool ordner_pruefen(const std::string& ordner, bool anlegen);
std::string datei_in(const std::string& ordner, const Schluessel& id);
std::optional<std::vector<std::uint8_t>> klein_lesen(const std::string& pfad);
bool datei_schreiben(const std::string& ziel, const std::vector<std::uint8_t>& inhalt);
void ordner_aufraeumen(const std::string& ordner);

// The own interfaces' addresses (entdeckung_gruppe.cpp).
std::vector<udp::endpoint> eigene_adressen(bool nur_loopback, std::uint16_t port, std::size_t hoechstens);

// Of a record, the addresses worth dialling from here (entdeckung.cpp).
std::vector<udp::endpoint> waehlbare_adressen(const Adresseintrag& e, const udp::endpoint* quelle,
                                              bool nur_loopback, bool von_fern = false);

// One pending `suchen`: the best record seen so far and a wake-up.
struct Warter {
  explicit Warter(const Schluessel& gesucht) : id(gesucht) {}

  void melden(std::int64_t zeit, const std::vector<udp::endpoint>& neu) {
    if (neu.empty()) return;
    {
      std::lock_guard l(m);
      if (adressen.empty() || zeit > zeit_ms) {
        zeit_ms = zeit;
        adressen = neu;
      } else if (zeit == zeit_ms) {
        // The same record by another way (IPv4 and IPv6 group): a link-local
        // address may have come with only one of them.
        for (const auto& a : neu)
          if (std::find(adressen.begin(), adressen.end(), a) == adressen.end()) adressen.push_back(a);
      }
      wartende.alle_wecken();
    }
  }

  void beenden() {
    std::lock_guard l(m);
    ende = true;
    wartende.alle_wecken();
  }

  const Schluessel id;
  std::mutex m;
  laufzeit::Platzliste wartende;
  bool vorbei = false;  // its `suchen` returned
  bool dht_laeuft = false;
  std::int64_t zeit_ms = 0;
  std::vector<udp::endpoint> adressen;
  bool ende = false;
};

// The DHT node of an Entdeckung: given, or the process's own, which is
// started on a thread of its own (that takes a few seconds) at the first
// need and lives as long as an endpoint uses it.
class DhtAnschluss {
 public:
  using Bereit = std::function<void(const std::shared_ptr<dht::Dht>&)>;

  static std::shared_ptr<DhtAnschluss> fuer(const Entdeckungsoptionen& o);
  // Calls `f` with the node once it runs (nullptr when it did not start);
  // at once when it does already.
  void wenn_bereit(Bereit f);

 private:
  std::mutex m_;
  bool fertig_ = false;
  std::shared_ptr<dht::Dht> dht_;
  std::vector<Bereit> wartende_;
};

}  // namespace entdeckung_intern

struct Entdeckung::Kern : std::enable_shared_from_this<Kern> {
  using udp = asio::ip::udp;
  using Uhr = entdeckung_intern::Uhr;
  using Warter = entdeckung_intern::Warter;
  using DhtAnschluss = entdeckung_intern::DhtAnschluss;

  Kern(asio::any_io_executor ausfuehrer, const Identitaet& ich, std::uint16_t eigener_port,
       const Entdeckungsoptionen& optionen)
      : strang(asio::make_strand(ausfuehrer)),
        identitaet(ich),
        port(eigener_port),
        nur_loopback(optionen.nur_loopback.value_or(nur_loopback_gewuenscht())),
        ordner(!optionen.ordner            ? entdeckung_intern::ordner_waehlen()
               : optionen.ordner->empty() ? std::nullopt
                                          : optionen.ordner),
        dht_anschluss(DhtAnschluss::fuer(optionen)),
        im_dht_veroeffentlichen(optionen.im_dht_veroeffentlichen),
        mc4(strang),
        mc6(strang),
        takt(strang) {}

  asio::awaitable<void> veroeffentlichen();
  asio::awaitable<std::vector<udp::endpoint>> suchen(Schluessel id, std::chrono::milliseconds frist);
  void beenden();

  // Any thread.
  void zusatz_setzen(Adressquelle quelle, std::vector<udp::endpoint> adressen);
  std::vector<udp::endpoint> adressen_jetzt();
  void eintrag_erneuern();
  void dht_anmelden();
  void dht_suchen(const std::shared_ptr<Warter>& w);
  std::optional<Adresseintrag> ordner_lesen(const Schluessel& id);
  std::vector<std::shared_ptr<Warter>> warter_fuer(const Schluessel& id);

  // On the strand.
  void netz_starten();
  bool socket_oeffnen(udp::socket& s, bool v6);
  void schnittstellen_auffrischen();
  void an_gruppe_senden(const std::vector<std::uint8_t>& daten);
  void anfragen(const Schluessel& id);
  void datagramm(std::span<const std::uint8_t> daten, const udp::endpoint& quelle);
  // Detached loops own the core through their parameter from the moment
  // they are made, not only once they first run.
  static asio::awaitable<void> empfangen(std::shared_ptr<Kern> selbst, udp::socket& s);
  static asio::awaitable<void> neu_signieren_schleife(std::shared_ptr<Kern> selbst);
  static asio::awaitable<void> ankuendigen(std::shared_ptr<Kern> selbst);
  // The network's changes (netlink): the record follows the own addresses
  // at once, and waiting dials wake when an address or a link comes up.
  void netzwache_starten();
  static asio::awaitable<void> netz_lauschen(std::shared_ptr<Kern> selbst);
  void netz_geaendert(bool zurueck);
  void netz_ansagen_weiter();
  void netz_schnittstellen_und_ansage() {
    schnittstellen_auffrischen();
    netz_ansagen_weiter();
  }
  asio::awaitable<void> netzwechsel_abwarten();

  asio::strand<asio::any_io_executor> strang;
  const Identitaet identitaet;
  const std::uint16_t port;
  const bool nur_loopback;
  const std::optional<std::string> ordner;
  const std::shared_ptr<DhtAnschluss> dht_anschluss;
  const bool im_dht_veroeffentlichen;
  std::atomic<bool> beendet{false};

  // Guarded by `m`.
  std::mutex m;
  bool veroeffentlicht = false;
  std::vector<std::uint8_t> eigener_eintrag;
  std::vector<std::shared_ptr<Warter>> warter;
  std::array<std::vector<udp::endpoint>, 3> zusatz;  // by Adressquelle
  std::vector<udp::endpoint> zuletzt_veroeffentlicht;
  std::shared_ptr<dht::Dht> dht;  // once our record is published there
  laufzeit::Platzliste netz_w;  // waiting for the network to come back

  // Guarded by `datei_m`: writing and withdrawing the own file.
  std::mutex datei_m;
  std::vector<std::uint8_t> datei_inhalt;  // what we last put there

  // Strand only.
  udp::socket mc4;
  udp::socket mc6;
  asio::steady_timer takt;
  asio::generic::raw_protocol::socket netzlink{strang};
  asio::steady_timer netz_uhr{strang};
  asio::steady_timer netz_ansage_uhr{strang};
  bool netz_geplant = false;
  std::size_t netz_ansagen = entdeckung_intern::NETZ_ANSAGEN.size();  // repeats left of the last change
  bool netz_zurueck = false;  // of the changes waiting for netz_uhr: something came up
  bool netz_offen = false;
  std::vector<unsigned> beigetreten4;
  std::vector<unsigned> beigetreten6;
  Uhr::time_point letzte_antwort{};
};

}  // namespace fennik::plattform::quic

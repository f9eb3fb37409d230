// The one translation unit that sees libtorrent (and so Boost.Asio).

#include "plattform/dht/dht.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <sodium.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

namespace fennik::plattform::dht {

namespace {

using Uhr = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The routers most mainline clients join through.
constexpr const char* OEFFENTLICHE_KNOTEN =
    "router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881,"
    "dht.libtorrent.org:25401";

// A put whose alert never came is given up after this long.
constexpr auto PUT_HOECHSTENS = 120s;
constexpr auto STATISTIK_TAKT = 1s;
constexpr auto LAUSCHEN_FRIST = 10s;

bool nur_loopback_gewuenscht() {
  const char* w = std::getenv("FENNIK_NUR_LOOPBACK");
  return w && *w && std::strcmp(w, "0") != 0;
}

std::array<char, 32> als_lt(const Schluessel& s) {
  std::array<char, 32> a{};
  std::memcpy(a.data(), s.data(), s.size());
  return a;
}

Schluessel aus_lt(const std::array<char, 32>& a) {
  Schluessel s{};
  std::memcpy(s.data(), a.data(), s.size());
  return s;
}

std::string bencode_text(std::string_view s) {
  return std::to_string(s.size()) + ":" + std::string(s);
}

// What BEP 44 signs: salt, sequence number and the bencoded value, as they
// would stand in the put message.
std::string zu_signieren(std::string_view salz, std::int64_t folge, std::string_view wert) {
  std::string b;
  if (!salz.empty()) b += "4:salt" + bencode_text(salz);
  b += "3:seqi" + std::to_string(folge) + "e";
  b += "1:v" + bencode_text(wert);
  return b;
}

std::int64_t wanduhr_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Eintrag {
  Schluessel oeffentlich{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> geheim{};
  std::function<std::vector<std::uint8_t>()> wert;
  Stand stand;
  Uhr::time_point faellig{};
  Uhr::time_point gestartet{};
  bool laeuft = false;
  bool nochmal = false;
};

struct Suche {
  std::vector<std::function<void(std::optional<Fund>)>> wartende;
  std::vector<std::function<void(std::optional<Fund>)>> eilige;  // the first value will do
  std::optional<Fund> bester;
  Uhr::time_point frist{};
};

}  // namespace

struct Dht::Innen {
  Einstellungen einstellungen;
  std::unique_ptr<lt::session> sitzung;
  std::thread faden;
  std::atomic<bool> ende{false};
  std::atomic<int> knoten{0};
  std::uint16_t port = 0;

  mutable std::mutex sperre;
  std::map<Schluessel, Eintrag> eintraege;
  std::map<Schluessel, Suche> suchen;
  std::map<Schluessel, int> gaenge;  // walks in flight per key

  ~Innen() {
    ende = true;
    if (faden.joinable()) {
      wecken();
      faden.join();
    }
    // Waiting searches end with nothing; their callers must not hang.
    std::vector<std::function<void(std::optional<Fund>)>> offen;
    for (auto& [k, s] : suchen)
      for (auto* liste : {&s.wartende, &s.eilige})
        for (auto& f : *liste) offen.push_back(std::move(f));
    suchen.clear();
    for (auto& f : offen) f(std::nullopt);
    sitzung.reset();
  }

  // Ends the node thread's wait for alerts at once.
  void wecken() { sitzung->post_dht_stats(); }

  // Starts a put; called with the lock held, does not wait.
  void put_starten(Eintrag& e, Uhr::time_point jetzt) {
    std::vector<std::uint8_t> roh = e.wert ? e.wert() : std::vector<std::uint8_t>{};
    std::string wert(roh.begin(), roh.end());
    if (bencode_text(wert).size() > MAX_WERT_BYTES) {
      e.stand.fehler = Fehler::text("DHT-Wert zu groß");
      e.faellig = jetzt + einstellungen.auffrischen;
      return;
    }
    e.stand.fehler.reset();
    std::int64_t folge = std::max(e.stand.folge + 1, wanduhr_ms());
    e.stand.folge = folge;
    e.laeuft = true;
    e.nochmal = false;
    e.gestartet = jetzt;

    std::string nachricht = zu_signieren(SALZ, folge, wert);
    std::array<char, 64> signatur{};
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signatur.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(nachricht.data()), nachricht.size(),
                         e.geheim.data());
    // The callback sees what the nodes hold (maybe a sequence number of 0
    // though an item exists); ours replaces it whatever it says.
    sitzung->dht_put_item(
        als_lt(e.oeffentlich),
        [wert, folge, signatur](lt::entry& v, std::array<char, 64>& sig, std::int64_t& seq,
                                std::string const&) {
          v = lt::entry(wert);
          sig = signatur;
          seq = folge;
        },
        std::string(SALZ));
  }

  void put_fertig(const lt::dht_put_alert& a, Uhr::time_point jetzt) {
    if (a.salt != SALZ) return;
    std::lock_guard<std::mutex> g(sperre);
    auto it = eintraege.find(aus_lt(a.public_key));
    if (it == eintraege.end()) return;
    Eintrag& e = it->second;
    if (!e.laeuft || a.seq != e.stand.folge) return;
    e.laeuft = false;
    e.stand.erfolge = a.num_success;
    ++e.stand.fertige_puts;
    if (e.nochmal)
      e.faellig = jetzt;
    else if (a.num_success == 0)
      e.faellig = jetzt + std::min(einstellungen.neuversuch, einstellungen.auffrischen);
    else
      e.faellig = jetzt + einstellungen.auffrischen;
  }

  void fund(const lt::dht_mutable_item_alert& a) {
    if (a.salt != SALZ) return;
    std::vector<std::function<void(std::optional<Fund>)>> fertige;
    std::optional<Fund> ergebnis;
    {
      std::lock_guard<std::mutex> g(sperre);
      bool ende_des_gangs = false;
      if (a.authoritative)
        if (auto gang = gaenge.find(aus_lt(a.key)); gang != gaenge.end()) {
          ende_des_gangs = true;
          if (--gang->second <= 0) gaenge.erase(gang);
        }
      auto it = suchen.find(aus_lt(a.key));
      if (it == suchen.end()) return;
      Suche& s = it->second;
      // libtorrent has checked the signature against the key; only a byte
      // string is a value of ours.
      if (a.item.type() == lt::entry::string_t && (!s.bester || s.bester->folge < a.seq)) {
        const std::string& w = a.item.string();
        s.bester = Fund{std::vector<std::uint8_t>(w.begin(), w.end()), a.seq};
      }
      ergebnis = s.bester;
      // Walks cannot be told apart by their alerts: nothing found is the
      // answer only once every walk for the key has ended, the caller's own
      // one too; an earlier walk may have passed the nodes before the value
      // got there.
      const bool alle_fertig = ende_des_gangs && gaenge.find(it->first) == gaenge.end();
      if (ergebnis || alle_fertig) {
        fertige = std::move(s.eilige);
        s.eilige.clear();
      }
      if (alle_fertig) {
        for (auto& f : s.wartende) fertige.push_back(std::move(f));
        suchen.erase(it);
      }
    }
    for (auto& f : fertige) f(ergebnis);
  }

  void alert(lt::alert* a, Uhr::time_point jetzt) {
    if (auto* p = lt::alert_cast<lt::dht_put_alert>(a)) {
      put_fertig(*p, jetzt);
    } else if (auto* m = lt::alert_cast<lt::dht_mutable_item_alert>(a)) {
      fund(*m);
    } else if (auto* st = lt::alert_cast<lt::dht_stats_alert>(a)) {
      int n = 0;
      for (const auto& b : st->routing_table) n += b.num_nodes;
      knoten = n;
    }
  }

  // Starts what is due and ends searches past their limit; gives the time of
  // the next thing due.
  Uhr::time_point faelliges(Uhr::time_point jetzt) {
    std::vector<std::pair<std::vector<std::function<void(std::optional<Fund>)>>, std::optional<Fund>>>
        abgelaufen;
    Uhr::time_point naechstes = jetzt + STATISTIK_TAKT;
    {
      std::lock_guard<std::mutex> g(sperre);
      for (auto& [k, e] : eintraege) {
        if (e.laeuft && jetzt - e.gestartet > PUT_HOECHSTENS) e.laeuft = false;
        if (!e.laeuft && e.faellig <= jetzt) put_starten(e, jetzt);
        if (!e.laeuft) naechstes = std::min(naechstes, e.faellig);
      }
      for (auto it = suchen.begin(); it != suchen.end();) {
        if (it->second.frist <= jetzt) {
          auto& s = it->second;
          for (auto& f : s.eilige) s.wartende.push_back(std::move(f));
          abgelaufen.emplace_back(std::move(s.wartende), s.bester);
          it = suchen.erase(it);
        } else {
          naechstes = std::min(naechstes, it->second.frist);
          ++it;
        }
      }
    }
    for (auto& [wartende, bester] : abgelaufen)
      for (auto& f : wartende) f(bester);
    return naechstes;
  }

  void lauf() {
    std::vector<lt::alert*> alerts;
    auto statistik = Uhr::now();
    while (!ende) {
      auto jetzt = Uhr::now();
      if (jetzt >= statistik) {
        sitzung->post_dht_stats();
        statistik = jetzt + STATISTIK_TAKT;
      }
      auto naechstes = std::min(faelliges(jetzt), statistik);
      auto warten = std::max<Uhr::duration>(naechstes - Uhr::now(), 1ms);
      sitzung->wait_for_alert(std::chrono::duration_cast<lt::time_duration>(warten));
      if (ende) break;
      sitzung->pop_alerts(&alerts);
      jetzt = Uhr::now();
      for (lt::alert* a : alerts) alert(a, jetzt);
    }
  }
};

Dht::Dht(std::unique_ptr<Innen> innen) : innen_(std::move(innen)) {}
Dht::~Dht() = default;

Ergebnis<std::shared_ptr<Dht>> Dht::starten(Einstellungen einstellungen) {
  if (sodium_init() < 0) std::abort();
  const bool loopback = nur_loopback_gewuenscht();
  if (einstellungen.knoten.empty())
    if (const char* w = std::getenv("FENNIK_DHT_KNOTEN")) {
      std::string_view rest(w);
      while (!rest.empty()) {
        auto komma = rest.find(',');
        if (auto k = rest.substr(0, komma); !k.empty()) einstellungen.knoten.emplace_back(k);
        rest = komma == std::string_view::npos ? std::string_view{} : rest.substr(komma + 1);
      }
    }
  // Given nodes join us as the public routers would: as routers. libtorrent
  // keeps them out of its routing table but asks them in every walk that
  // starts from fewer than three known nodes, and joins through them again
  // when the table runs empty. As ordinary nodes they would be dropped for
  // good as soon as they change their node id, which a node does once it
  // learns its external address; a small network would then be left with
  // nodes behind NATs that never answer. libtorrent reads them as one
  // comma-separated "host:port" list.
  std::string router;
  for (const auto& k : einstellungen.knoten) {
    auto bei = k.rfind(':');
    int port = bei == std::string::npos ? 0 : std::atoi(k.c_str() + bei + 1);
    if (port <= 0 || port > 65535 || bei == 0 || k.find_first_of(", ") != std::string::npos)
      return Fehler::text("DHT-Knoten ungültig", Fehler::io(IoArt::Ungueltig, k));
    router += (router.empty() ? "" : ",") + k;
  }
  if (einstellungen.knoten.empty() && !loopback) router = OEFFENTLICHE_KNOTEN;
  std::string lauschen = einstellungen.lauschen;
  if (lauschen.empty()) lauschen = loopback ? "127.0.0.1:0" : "0.0.0.0:0,[::]:0";

  lt::settings_pack p;
  p.set_int(lt::settings_pack::alert_mask,
            lt::alert_category::dht | lt::alert_category::status | lt::alert_category::error);
  p.set_bool(lt::settings_pack::enable_dht, true);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_bool(lt::settings_pack::enable_ip_notifier, false);
  p.set_str(lt::settings_pack::listen_interfaces, lauschen);
  p.set_str(lt::settings_pack::dht_bootstrap_nodes, router);

  auto innen = std::make_unique<Innen>();
  innen->einstellungen = std::move(einstellungen);
  try {
    innen->sitzung = std::make_unique<lt::session>(lt::session_params(std::move(p)));
  } catch (const std::exception& e) {
    return Fehler::text("DHT startet nicht", Fehler::io(IoArt::Sonst, e.what()));
  }

  // Until the UDP socket is bound the node cannot do anything.
  std::vector<lt::alert*> alerts;
  const auto ende = Uhr::now() + LAUSCHEN_FRIST;
  std::optional<Fehler> fehler;
  while (innen->port == 0 && !fehler && Uhr::now() < ende) {
    innen->sitzung->wait_for_alert(lt::milliseconds(200));
    innen->sitzung->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
        if (ok->socket_type == lt::socket_type_t::utp) innen->port = static_cast<std::uint16_t>(ok->port);
      } else if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a)) {
        fehler = Fehler::io(IoArt::Sonst, f->message(), f->error.value());
      }
    }
  }
  if (!fehler && innen->port == 0) fehler = Fehler::io(IoArt::Zeitablauf, "DHT-Socket");
  if (fehler) return Fehler::text("DHT startet nicht", *fehler);
  // The DHT starts a little after the socket; until then it drops what
  // arrives, and a node asked in now would wait out a whole time-out.
  while (!innen->sitzung->is_dht_running() && Uhr::now() < ende) std::this_thread::sleep_for(5ms);
  if (!innen->sitzung->is_dht_running())
    return Fehler::text("DHT startet nicht", Fehler::io(IoArt::Zeitablauf, "DHT"));

  Innen* i = innen.get();
  innen->faden = std::thread([i] { i->lauf(); });
  return std::shared_ptr<Dht>(new Dht(std::move(innen)));
}

std::uint16_t Dht::port() const { return innen_->port; }
int Dht::knotenzahl() const { return innen_->knoten.load(); }

void Dht::veroeffentlichen(const Saat& saat, std::function<std::vector<std::uint8_t>()> wert) {
  Eintrag e;
  crypto_sign_seed_keypair(e.oeffentlich.data(), e.geheim.data(), saat.data());
  e.wert = std::move(wert);
  e.faellig = Uhr::now();
  {
    std::lock_guard<std::mutex> g(innen_->sperre);
    auto [it, neu] = innen_->eintraege.try_emplace(e.oeffentlich);
    // A second call replaces the maker but keeps the numbering going.
    e.stand = it->second.stand;
    e.laeuft = it->second.laeuft;
    e.nochmal = it->second.laeuft;
    e.gestartet = it->second.gestartet;
    it->second = std::move(e);
  }
  innen_->wecken();
}

void Dht::neu_veroeffentlichen(const Schluessel& schluessel) {
  {
    std::lock_guard<std::mutex> g(innen_->sperre);
    auto it = innen_->eintraege.find(schluessel);
    if (it == innen_->eintraege.end()) return;
    if (it->second.laeuft)
      it->second.nochmal = true;
    else
      it->second.faellig = Uhr::now();
  }
  innen_->wecken();
}

void Dht::zurueckziehen(const Schluessel& schluessel) {
  std::lock_guard<std::mutex> g(innen_->sperre);
  auto it = innen_->eintraege.find(schluessel);
  if (it == innen_->eintraege.end()) return;
  sodium_memzero(it->second.geheim.data(), it->second.geheim.size());
  innen_->eintraege.erase(it);
}

std::optional<Stand> Dht::stand(const Schluessel& schluessel) const {
  std::lock_guard<std::mutex> g(innen_->sperre);
  auto it = innen_->eintraege.find(schluessel);
  if (it == innen_->eintraege.end()) return std::nullopt;
  return it->second.stand;
}

void Dht::suchen(const Schluessel& schluessel, std::function<void(std::optional<Fund>)> fertig,
                 bool erster_genuegt) {
  bool erste = false;
  std::optional<Fund> schon;
  {
    std::lock_guard<std::mutex> g(innen_->sperre);
    auto [it, neu] = innen_->suchen.try_emplace(schluessel);
    if (neu) it->second.frist = Uhr::now() + innen_->einstellungen.suchfrist;
    if (!erster_genuegt)
      it->second.wartende.push_back(std::move(fertig));
    else if (it->second.bester)
      schon = it->second.bester;
    else
      it->second.eilige.push_back(std::move(fertig));
    // A walk under way may have passed the nodes before the value got there:
    // who takes the first value gets a walk of its own (its answers feed the same search).
    erste = (neu || erster_genuegt) && !schon;
    if (erste) ++innen_->gaenge[schluessel];
  }
  if (schon) {
    fertig(std::move(schon));
    return;
  }
  // One look-up in flight per key serves everyone waiting for it.
  if (erste) innen_->sitzung->dht_get_item(als_lt(schluessel), std::string(SALZ));
  innen_->wecken();
}

}  // namespace fennik::plattform::dht

#include "plattform/quic/entdeckung.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/generic/raw_protocol.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include "plattform/laufzeit/platz.h"
#include "plattform/quic/adresseintrag.h"

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace fennik::plattform::quic {

using asio::ip::udp;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

namespace {

const asio::ip::address_v4 GRUPPE4 = asio::ip::make_address_v4(GRUPPE_V4);
const asio::ip::address_v6 GRUPPE6 = asio::ip::make_address_v6(GRUPPE_V6);

// Well inside EINTRAG_MAX_ALTER, so a living endpoint's record never goes stale.
constexpr auto NEU_SIGNIEREN = 60s;
// One multicast answer serves every querier listening at that moment.
constexpr auto ANTWORT_PAUSE = 200ms;
// A searcher looks at the record folder this often and repeats its query
// with growing pauses up to the last value.
constexpr auto ORDNER_TAKT = 250ms;
constexpr auto ERSTE_WIEDERHOLUNG = 250ms;
constexpr auto LETZTE_WIEDERHOLUNG = 2000ms;
// A DHT walk that brought nothing is followed by the next after this pause.
constexpr auto DHT_PAUSE = 1000ms;
// A walk still under way after this long waits out nodes that never answer,
// and it asked the others before the record may have got there: a fresh walk
// starts beside it.
constexpr auto DHT_NEUER_GANG = 3000ms;
// Netlink news of one change (link, addresses, routes) come in a burst: one
// look at them all after this pause.
constexpr auto NETZ_PAUSE = 50ms;
// After a change the record is announced again a few times: a searcher
// between two queries, or a switch that had not learned our group yet,
// still hears of it.
constexpr std::array NETZ_ANSAGEN{1000ms, 3000ms};
// Left-over files of ended processes go after this long.
constexpr auto VERWAIST = 2 * EINTRAG_MAX_ALTER;

}  // namespace

bool nur_loopback_gewuenscht() {
  const char* w = std::getenv("FENNIK_NUR_LOOPBACK");
  // Anything but an explicit "0" keeps discovery on loopback: the safe side.
  return w && *w && std::strcmp(w, "0") != 0;
}

namespace {

std::optional<std::string> ordner_waehlen() {
  if (const char* w = std::getenv("FENNIK_ADRESSORDNER"); w && *w) return std::string(w);
  if (const char* w = std::getenv("XDG_RUNTIME_DIR"); w && w[0] == '/') return std::string(w) + "/fennik-adressen";
  return "/tmp/fennik-adressen-" + std::to_string(geteuid());
}

// The folder must be ours alone: a folder someone else made (or a link to
// one) in a shared place like /tmp could hide or replace our records.
bool ordner_pruefen(const std::string& ordner, bool anlegen) {
  if (anlegen && ::mkdir(ordner.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(ordner.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

std::string datei_in(const std::string& ordner, const Schluessel& id) {
  return ordner + "/" + schluessel_hex(id);
}

// The whole file, if it is a plain file no larger than a record (with one
// byte more, so that an overlong one shows).
std::optional<std::vector<std::uint8_t>> klein_lesen(const std::string& pfad) {
  int fd = ::open(pfad.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> inhalt;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> b(MAX_EINTRAG_BYTES + 1);
    std::size_t n = 0;
    for (;;) {
      ssize_t r = ::read(fd, b.data() + n, b.size() - n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      n += static_cast<std::size_t>(r);
      if (r == 0 || n == b.size()) {
        b.resize(n);
        inhalt = std::move(b);
        break;
      }
    }
  }
  ::close(fd);
  return inhalt;
}

// Written beside the target under a name of its own, then renamed over it, so
// a reader sees the old record or the new one, never part of one; two writers
// of the same key do not share a temporary file.
bool datei_schreiben(const std::string& ziel, const std::vector<std::uint8_t>& inhalt) {
  std::uint8_t zufall[8];
  randombytes_buf(zufall, sizeof zufall);
  std::string temp = ziel + ".";
  for (auto z : zufall) temp += "0123456789abcdef"[z >> 4], temp += "0123456789abcdef"[z & 15];
  temp += ".neu";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t n = 0;
  while (n < inhalt.size()) {
    ssize_t r = ::write(fd, inhalt.data() + n, inhalt.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  bool gut = ::close(fd) == 0 && n == inhalt.size() && ::rename(temp.c_str(), ziel.c_str()) == 0;
  if (!gut) ::unlink(temp.c_str());
  return gut;
}

// Removes records and temporary files that nobody has renewed for a long
// time: ended processes that could not withdraw theirs. Other files stay.
void ordner_aufraeumen(const std::string& ordner) {
  DIR* d = ::opendir(ordner.c_str());
  if (!d) return;
  const auto grenze = std::chrono::system_clock::now() - VERWAIST;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 64 || !std::all_of(name.begin(), name.begin() + 64, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto geaendert = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (geaendert < grenze) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Multicast-capable interfaces, by index, for each family.
struct Schnittstellen {
  std::vector<unsigned> v4;
  std::vector<unsigned> v6;
};

Schnittstellen schnittstellen_finden() {
  Schnittstellen s;
  ifaddrs* liste = nullptr;
  if (::getifaddrs(&liste) != 0) return s;
  for (ifaddrs* i = liste; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    unsigned index = ::if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    int familie = i->ifa_addr->sa_family;
    if (familie != AF_INET && familie != AF_INET6) continue;
    auto& ziel = familie == AF_INET ? s.v4 : s.v6;
    if (std::find(ziel.begin(), ziel.end(), index) == ziel.end()) ziel.push_back(index);
  }
  ::freeifaddrs(liste);
  return s;
}

asio::ip::address als_adresse(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return asio::ip::address_v6(b);
}

// Loopback first (other endpoints of this machine), then IPv4, global IPv6,
// link-local IPv6 last: the order a dialler should try them in.
int rang(const asio::ip::address& a) {
  if (a.is_loopback()) return 0;
  if (a.is_v4()) return 1;
  return a.to_v6().is_link_local() ? 3 : 2;
}

std::vector<udp::endpoint> eigene_adressen(bool nur_loopback, std::uint16_t port, std::size_t hoechstens) {
  std::vector<asio::ip::address> gefunden;
  if (nur_loopback) gefunden.push_back(asio::ip::address_v4::loopback());
  ifaddrs* liste = nullptr;
  if (::getifaddrs(&liste) == 0) {
    for (ifaddrs* i = liste; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
      auto a = als_adresse(i->ifa_addr);
      if (a.is_unspecified() || a.is_multicast()) continue;
      if (nur_loopback && a != asio::ip::address_v6::loopback()) continue;
      if (std::find(gefunden.begin(), gefunden.end(), a) == gefunden.end()) gefunden.push_back(a);
    }
    ::freeifaddrs(liste);
  }
  std::stable_sort(gefunden.begin(), gefunden.end(),
                   [](const auto& x, const auto& y) { return rang(x) < rang(y); });
  std::vector<udp::endpoint> aus;
  for (const auto& a : gefunden) aus.emplace_back(a, port);
  if (aus.size() > hoechstens) aus.resize(hoechstens);
  return aus;
}

// The addresses of a record that are worth dialling from here. `quelle` is
// the sender of a multicast record, none for one from the record folder or
// the DHT (`von_fern`: it may come from anywhere).
std::vector<udp::endpoint> waehlbare_adressen(const Adresseintrag& e, const udp::endpoint* quelle,
                                              bool nur_loopback, bool von_fern = false) {
  von_fern = von_fern || (quelle && !quelle->address().is_loopback());
  std::vector<udp::endpoint> aus;
  for (auto ziel : e.adressen) {
    auto a = ziel.address();
    if (nur_loopback && !a.is_loopback()) continue;
    // Another machine's loopback would reach our own.
    if (von_fern && a.is_loopback()) continue;
    if (a.is_v6() && a.to_v6().is_link_local()) {
      // Usable only over the link the record came in on.
      if (!quelle || !quelle->address().is_v6() || !quelle->address().to_v6().is_link_local()) continue;
      auto v6 = a.to_v6();
      v6.scope_id(quelle->address().to_v6().scope_id());
      if (v6.scope_id() == 0) continue;
      ziel.address(v6);
    }
    aus.push_back(ziel);
  }
  return aus;
}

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

  static std::shared_ptr<DhtAnschluss> fuer(const Entdeckungsoptionen& o) {
    if (o.ohne_dht) return nullptr;
    if (o.dht) {
      auto a = std::make_shared<DhtAnschluss>();
      a->dht_ = o.dht;
      a->fertig_ = true;
      return a;
    }
    static std::mutex m;
    static std::weak_ptr<DhtAnschluss> prozess;
    std::lock_guard l(m);
    if (auto a = prozess.lock()) return a;
    const char* knoten = std::getenv("FENNIK_DHT_KNOTEN");
    if (nur_loopback_gewuenscht() && !(knoten && *knoten)) return nullptr;
    auto a = std::make_shared<DhtAnschluss>();
    prozess = a;
    std::thread([a] {
      auto d = dht::Dht::starten({});
      std::vector<Bereit> wartende;
      {
        std::lock_guard l(a->m_);
        if (d) a->dht_ = *d;
        a->fertig_ = true;
        wartende.swap(a->wartende_);
      }
      for (auto& f : wartende) f(a->dht_);
    }).detach();
    return a;
  }

  // Calls `f` with the node once it runs (nullptr when it did not start);
  // at once when it does already.
  void wenn_bereit(Bereit f) {
    {
      std::lock_guard l(m_);
      if (!fertig_) {
        wartende_.push_back(std::move(f));
        return;
      }
    }
    f(dht_);
  }

 private:
  std::mutex m_;
  bool fertig_ = false;
  std::shared_ptr<dht::Dht> dht_;
  std::vector<Bereit> wartende_;
};

}  // namespace

struct Entdeckung::Kern : std::enable_shared_from_this<Kern> {
  Kern(asio::any_io_executor ausfuehrer, const Identitaet& ich, std::uint16_t eigener_port,
       const Entdeckungsoptionen& optionen)
      : strang(asio::make_strand(ausfuehrer)),
        identitaet(ich),
        port(eigener_port),
        nur_loopback(optionen.nur_loopback.value_or(nur_loopback_gewuenscht())),
        ordner(!optionen.ordner            ? ordner_waehlen()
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
  std::size_t netz_ansagen = NETZ_ANSAGEN.size();  // repeats left of the last change
  bool netz_zurueck = false;  // of the changes waiting for netz_uhr: something came up
  bool netz_offen = false;
  std::vector<unsigned> beigetreten4;
  std::vector<unsigned> beigetreten6;
  Uhr::time_point letzte_antwort{};
};

// --- publishing -------------------------------------------------------------

std::vector<udp::endpoint> Entdeckung::Kern::adressen_jetzt() {
  std::vector<udp::endpoint> dazu;
  {
    std::lock_guard l(m);
    for (const auto& liste : zusatz)
      for (const auto& a : liste)
        if (std::find(dazu.begin(), dazu.end(), a) == dazu.end()) dazu.push_back(a);
  }
  if (dazu.size() > MAX_ADRESSEN) dazu.resize(MAX_ADRESSEN);
  auto aus = eigene_adressen(nur_loopback, port, MAX_ADRESSEN - dazu.size());
  for (const auto& a : dazu)
    if (std::find(aus.begin(), aus.end(), a) == aus.end()) aus.push_back(a);
  return aus;
}

void Entdeckung::Kern::zusatz_setzen(Adressquelle quelle, std::vector<udp::endpoint> adressen) {
  std::vector<udp::endpoint> neu;
  for (auto a : adressen) {
    // Records carry plain IPv4 and no scope ids.
    if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
      a.address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()));
    if (a.address().is_unspecified() || a.address().is_multicast() || a.port() == 0) continue;
    if (nur_loopback && !a.address().is_loopback()) continue;
    if (std::find(neu.begin(), neu.end(), a) == neu.end()) neu.push_back(a);
  }
  {
    std::lock_guard l(m);
    auto& liste = zusatz.at(static_cast<std::size_t>(quelle));
    if (liste == neu) return;
    liste = std::move(neu);
    if (!veroeffentlicht || beendet) return;
  }
  asio::post(strang, [selbst = shared_from_this()] {
    if (selbst->beendet) return;
    selbst->eintrag_erneuern();
    std::vector<std::uint8_t> eintrag;
    {
      std::lock_guard l(selbst->m);
      eintrag = selbst->eigener_eintrag;
    }
    selbst->an_gruppe_senden(eintrag);
  });
}

void Entdeckung::Kern::eintrag_erneuern() {
  auto eintrag = adresseintrag_signieren(identitaet, adressen_jetzt(), jetzt_ms());
  auto bytes = adresseintrag_kodieren(eintrag);
  std::shared_ptr<dht::Dht> geaendert;
  {
    std::lock_guard l(m);
    eigener_eintrag = bytes;
    if (eintrag.adressen != zuletzt_veroeffentlicht) {
      zuletzt_veroeffentlicht = eintrag.adressen;
      geaendert = dht;
    }
  }
  // The DHT's schedule renews the record; a change goes out at once.
  if (geaendert) geaendert->neu_veroeffentlichen(identitaet.oeffentlich());
  std::lock_guard l(datei_m);
  if (beendet || !ordner || !ordner_pruefen(*ordner, true)) return;
  if (datei_schreiben(datei_in(*ordner, identitaet.oeffentlich()), bytes)) datei_inhalt = std::move(bytes);
}

asio::awaitable<void> Entdeckung::Kern::veroeffentlichen() {
  {
    std::lock_guard l(m);
    if (veroeffentlicht || beendet) co_return;
    veroeffentlicht = true;
  }
  if (ordner && ordner_pruefen(*ordner, true)) ordner_aufraeumen(*ordner);
  eintrag_erneuern();
  dht_anmelden();
  auto selbst = shared_from_this();
  // (No lambda with captures inside a co_await: g++ 12 releases its captures twice.)
  co_await asio::co_spawn(strang, ankuendigen(selbst), asio::use_awaitable);
  asio::co_spawn(strang, neu_signieren_schleife(selbst), asio::detached);
}

asio::awaitable<void> Entdeckung::Kern::ankuendigen(std::shared_ptr<Kern> selbst) {
  selbst->netz_starten();
  // Searchers that started before us hear of us at once.
  std::vector<std::uint8_t> eintrag;
  {
    std::lock_guard l(selbst->m);
    eintrag = selbst->eigener_eintrag;
  }
  selbst->letzte_antwort = Uhr::now();
  selbst->an_gruppe_senden(eintrag);
  co_return;
}

asio::awaitable<void> Entdeckung::Kern::neu_signieren_schleife(std::shared_ptr<Kern> selbst) {
  while (!selbst->beendet) {
    selbst->takt.expires_after(NEU_SIGNIEREN);
    std::error_code ec;
    co_await selbst->takt.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (selbst->beendet) co_return;
    selbst->schnittstellen_auffrischen();
    selbst->eintrag_erneuern();
  }
}

// --- the DHT ----------------------------------------------------------------

void Entdeckung::Kern::dht_anmelden() {
  if (!dht_anschluss || !im_dht_veroeffentlichen) return;
  std::weak_ptr<Kern> schwach = shared_from_this();
  dht_anschluss->wenn_bereit([schwach](const std::shared_ptr<dht::Dht>& d) {
    auto k = schwach.lock();
    if (!d || !k || k->beendet) return;
    {
      std::lock_guard l(k->m);
      k->dht = d;
    }
    // Runs on the DHT's thread for every put: a fresh record each time.
    // Others' loopback and link-local addresses are never dialled from it.
    d->veroeffentlichen(k->identitaet.saat(), [schwach]() -> std::vector<std::uint8_t> {
      auto k = schwach.lock();
      if (!k) return {};
      auto adressen = k->adressen_jetzt();
      if (!k->nur_loopback)
        std::erase_if(adressen, [](const udp::endpoint& a) {
          return a.address().is_loopback() || (a.address().is_v6() && a.address().to_v6().is_link_local());
        });
      return adresseintrag_kodieren(adresseintrag_signieren(k->identitaet, adressen, jetzt_ms()));
    });
    // beenden() may have passed meanwhile.
    if (k->beendet) d->zurueckziehen(k->identitaet.oeffentlich());
  });
}

namespace {

// One walk of the DHT for `w`; the search loop starts the next one when this
// one brought nothing or takes long (a walk under way for the key may have
// passed the nodes before the record got there).
void dht_runde(const std::shared_ptr<dht::Dht>& d, std::shared_ptr<Warter> w, bool loopback) {
  {
    std::lock_guard l(w->m);
    w->dht_laeuft = true;
  }
  d->suchen(w->id, [w, loopback](std::optional<dht::Fund> fund) {
    if (fund) {
      // The DHT proved only that the key's holder stored these bytes.
      auto e = adresseintrag_lesen(fund->wert);
      if (e && e->id == w->id && adresseintrag_frisch(*e, jetzt_ms()))
        w->melden(e->zeit_ms, waehlbare_adressen(*e, nullptr, loopback, !loopback));
    }
    std::lock_guard l(w->m);
    w->dht_laeuft = false;
  }, true);
}

}  // namespace

void Entdeckung::Kern::dht_suchen(const std::shared_ptr<Warter>& w) {
  if (!dht_anschluss) return;
  const bool loopback = nur_loopback;
  dht_anschluss->wenn_bereit([w, loopback](const std::shared_ptr<dht::Dht>& d) {
    if (d) dht_runde(d, w, loopback);
  });
}

// --- the record folder ------------------------------------------------------

std::optional<Adresseintrag> Entdeckung::Kern::ordner_lesen(const Schluessel& id) {
  if (!ordner || !ordner_pruefen(*ordner, false)) return std::nullopt;
  auto inhalt = klein_lesen(datei_in(*ordner, id));
  if (!inhalt) return std::nullopt;
  auto e = adresseintrag_lesen(*inhalt);
  // A file under one key's name may hold another's record: not this key's address.
  if (!e || e->id != id || !adresseintrag_frisch(*e, jetzt_ms())) return std::nullopt;
  return std::move(*e);
}

// --- multicast --------------------------------------------------------------

bool Entdeckung::Kern::socket_oeffnen(udp::socket& s, bool v6) {
  std::error_code ec;
  s.open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) return false;
  int nein = 0;
  // Every endpoint of the machine, of every user, listens on the one port,
  // and each must get every datagram: with SO_REUSEPORT the kernel hands a
  // datagram to one socket of the port picked by hash, even one that never
  // joined on that interface, and the others never hear of that peer.
  s.set_option(asio::socket_base::reuse_address(true), ec);
  // Only the groups this socket joined, not those of other programs.
  if (v6) {
    s.set_option(asio::ip::v6_only(true), ec);
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &nein, sizeof nein);
    s.bind(udp::endpoint(asio::ip::address_v6::any(), GRUPPEN_PORT), ec);
  } else {
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &nein, sizeof nein);
    s.bind(udp::endpoint(GRUPPE4, GRUPPEN_PORT), ec);
  }
  if (!ec) s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  // Loopback only: TTL 0 keeps every packet on this machine.
  if (!ec) s.set_option(asio::ip::multicast::hops(nur_loopback ? 0 : 1), ec);
  if (ec) {
    s.close(ec);
    return false;
  }
  return true;
}

void Entdeckung::Kern::netz_starten() {
  if (netz_offen || beendet) return;
  netz_offen = true;
  auto selbst = shared_from_this();
  if (socket_oeffnen(mc4, false)) asio::co_spawn(strang, empfangen(selbst, mc4), asio::detached);
  // Linux takes no IPv6 multicast on the loopback interface.
  if (!nur_loopback && socket_oeffnen(mc6, true)) asio::co_spawn(strang, empfangen(selbst, mc6), asio::detached);
  schnittstellen_auffrischen();
  netzwache_starten();
}

void Entdeckung::Kern::netzwache_starten() {
  std::error_code ec;
  netzlink.open(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), ec);
  if (ec) return;
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  netzlink.bind(asio::generic::raw_protocol::endpoint(&nl, sizeof nl), ec);
  if (ec) {
    netzlink.close(ec);
    return;
  }
  asio::co_spawn(strang, netz_lauschen(shared_from_this()), asio::detached);
}

asio::awaitable<void> Entdeckung::Kern::netz_lauschen(std::shared_ptr<Kern> selbst) {
  std::vector<std::uint8_t> puffer(16384);
  for (;;) {
    std::error_code ec;
    auto n = co_await selbst->netzlink.async_receive(asio::buffer(puffer), asio::redirect_error(asio::use_awaitable, ec));
    if (selbst->beendet) co_return;
    if (ec == std::errc::no_buffer_space) {
      // News were lost: look at everything.
      selbst->netz_geaendert(true);
      continue;
    }
    if (ec) co_return;
    bool wechsel = false, zurueck = false;
    auto laenge = static_cast<std::uint32_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(puffer.data()); NLMSG_OK(h, laenge); h = NLMSG_NEXT(h, laenge)) {
      switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_NEWROUTE:
          wechsel = zurueck = true;
          break;
        case RTM_NEWLINK: {
          wechsel = true;
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            if ((info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING)) zurueck = true;
          }
          break;
        }
        case RTM_DELADDR:
        case RTM_DELLINK:
        case RTM_DELROUTE:
          wechsel = true;
          break;
        default: break;
      }
    }
    if (wechsel) selbst->netz_geaendert(zurueck);
  }
}

void Entdeckung::Kern::netz_geaendert(bool zurueck) {
  netz_zurueck = netz_zurueck || zurueck;
  if (netz_geplant) return;
  netz_geplant = true;
  netz_uhr.expires_after(NETZ_PAUSE);
  netz_uhr.async_wait([selbst = shared_from_this()](std::error_code ec) {
    selbst->netz_geplant = false;
    if (ec || selbst->beendet) return;
    const bool zurueck = std::exchange(selbst->netz_zurueck, false);
    // New interfaces join the group; the record names what the interfaces
    // have now, and those listening hear of it at once.
    selbst->schnittstellen_auffrischen();
    bool veroeffentlicht;
    {
      std::lock_guard l(selbst->m);
      veroeffentlicht = selbst->veroeffentlicht;
    }
    if (veroeffentlicht) {
      selbst->eintrag_erneuern();
      selbst->netz_ansagen = 0;
      selbst->netz_ansagen_weiter();
    }
    if (!zurueck) return;
    std::lock_guard l(selbst->m);
    selbst->netz_w.alle_wecken();
  });
}

void Entdeckung::Kern::netz_ansagen_weiter() {
  std::vector<std::uint8_t> eintrag;
  {
    std::lock_guard l(m);
    eintrag = eigener_eintrag;
  }
  an_gruppe_senden(eintrag);
  if (netz_ansagen >= NETZ_ANSAGEN.size()) return;
  const auto nach = NETZ_ANSAGEN[netz_ansagen] - (netz_ansagen == 0 ? 0ms : NETZ_ANSAGEN[netz_ansagen - 1]);
  ++netz_ansagen;
  netz_ansage_uhr.expires_after(nach);
  netz_ansage_uhr.async_wait([selbst = shared_from_this()](std::error_code ec) {
    // A newer change started its own repeats.
    if (ec || selbst->beendet) return;
    selbst->netz_schnittstellen_und_ansage();
  });
}

asio::awaitable<void> Entdeckung::Kern::netzwechsel_abwarten() {
  auto s = std::make_shared<laufzeit::Platz>();
  {
    std::lock_guard l(m);
    if (beendet) co_return;
    netz_w.hinzu(s);
  }
  (void)co_await laufzeit::parken(s);
}

void Entdeckung::Kern::schnittstellen_auffrischen() {
  if (nur_loopback) {
    if (!mc4.is_open() || !beigetreten4.empty()) return;
    ip_mreqn r{};
    r.imr_multiaddr.s_addr = htonl(GRUPPE4.to_uint());
    r.imr_address.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(mc4.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r) == 0 || errno == EADDRINUSE)
      beigetreten4.push_back(0);
    return;
  }
  auto jetzt = schnittstellen_finden();
  // Interfaces that went away: the kernel dropped their membership.
  auto fehlt_in = [](const std::vector<unsigned>& liste) {
    return [&liste](unsigned i) { return std::find(liste.begin(), liste.end(), i) == liste.end(); };
  };
  std::erase_if(beigetreten4, fehlt_in(jetzt.v4));
  std::erase_if(beigetreten6, fehlt_in(jetzt.v6));
  if (mc4.is_open()) {
    for (unsigned i : jetzt.v4) {
      if (std::find(beigetreten4.begin(), beigetreten4.end(), i) != beigetreten4.end()) continue;
      ip_mreqn r{};
      r.imr_multiaddr.s_addr = htonl(GRUPPE4.to_uint());
      r.imr_ifindex = static_cast<int>(i);
      if (::setsockopt(mc4.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r) == 0 || errno == EADDRINUSE)
        beigetreten4.push_back(i);
    }
  }
  if (mc6.is_open()) {
    for (unsigned i : jetzt.v6) {
      if (std::find(beigetreten6.begin(), beigetreten6.end(), i) != beigetreten6.end()) continue;
      std::error_code ec;
      mc6.set_option(asio::ip::multicast::join_group(GRUPPE6, i), ec);
      // Still a member from before the link went down.
      if (!ec || ec.value() == EADDRINUSE) beigetreten6.push_back(i);
    }
  }
}

void Entdeckung::Kern::an_gruppe_senden(const std::vector<std::uint8_t>& daten) {
  if (daten.empty()) return;
  std::error_code ec;
  if (mc4.is_open()) {
    for (unsigned i : beigetreten4) {
      ip_mreqn r{};
      if (nur_loopback)
        r.imr_address.s_addr = htonl(INADDR_LOOPBACK);
      else
        r.imr_ifindex = static_cast<int>(i);
      if (::setsockopt(mc4.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &r, sizeof r) != 0) continue;
      mc4.send_to(asio::buffer(daten), udp::endpoint(GRUPPE4, GRUPPEN_PORT), 0, ec);
    }
  }
  if (mc6.is_open()) {
    for (unsigned i : beigetreten6) {
      mc6.set_option(asio::ip::multicast::outbound_interface(i), ec);
      if (ec) continue;
      auto gruppe = GRUPPE6;
      gruppe.scope_id(i);
      mc6.send_to(asio::buffer(daten), udp::endpoint(gruppe, GRUPPEN_PORT), 0, ec);
    }
  }
}

void Entdeckung::Kern::anfragen(const Schluessel& id) {
  if (beendet) return;
  netz_starten();
  schnittstellen_auffrischen();
  an_gruppe_senden(anfrage_kodieren(id));
}

asio::awaitable<void> Entdeckung::Kern::empfangen(std::shared_ptr<Kern> selbst, udp::socket& s) {
  std::vector<std::uint8_t> puffer(2048);
  udp::endpoint quelle;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await s.async_receive_from(asio::buffer(puffer), quelle,
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (selbst->beendet || !s.is_open()) co_return;
    if (ec == asio::error::connection_refused || ec == asio::error::no_buffer_space) continue;
    if (ec) co_return;
    selbst->datagramm(std::span(puffer.data(), n), quelle);
  }
}

std::vector<std::shared_ptr<Warter>> Entdeckung::Kern::warter_fuer(const Schluessel& id) {
  std::vector<std::shared_ptr<Warter>> aus;
  std::lock_guard l(m);
  for (const auto& w : warter)
    if (w->id == id) aus.push_back(w);
  return aus;
}

void Entdeckung::Kern::datagramm(std::span<const std::uint8_t> daten, const udp::endpoint& quelle) {
  if (nur_loopback && !quelle.address().is_loopback()) return;

  if (auto gesucht = anfrage_lesen(daten)) {
    if (*gesucht != identitaet.oeffentlich()) return;
    std::vector<std::uint8_t> antwort;
    {
      std::lock_guard l(m);
      if (!veroeffentlicht) return;
      antwort = eigener_eintrag;
    }
    auto jetzt = Uhr::now();
    if (jetzt - letzte_antwort < ANTWORT_PAUSE) return;
    letzte_antwort = jetzt;
    an_gruppe_senden(antwort);
    return;
  }

  // A record: checked only when somebody here waits for its key, so a flood
  // of records costs no signature checks.
  auto id = adresseintrag_id_vorab(daten);
  if (!id) return;
  auto wartende = warter_fuer(*id);
  if (wartende.empty()) return;
  auto e = adresseintrag_lesen(daten);
  if (!e || !adresseintrag_frisch(*e, jetzt_ms())) return;
  auto adressen = waehlbare_adressen(*e, &quelle, nur_loopback);
  for (auto& w : wartende) w->melden(e->zeit_ms, adressen);
}

// --- looking up -------------------------------------------------------------

asio::awaitable<std::vector<udp::endpoint>> Entdeckung::Kern::suchen(Schluessel id,
                                                                     std::chrono::milliseconds frist) {
  if (beendet) co_return std::vector<udp::endpoint>{};
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Warter>(id);
  {
    std::lock_guard l(m);
    warter.push_back(w);
  }
  auto selbst = shared_from_this();
  struct Abmelden {
    Kern* k;
    Warter* w;
    ~Abmelden() {
      {
        std::lock_guard l(w->m);
        w->vorbei = true;
      }
      std::lock_guard l(k->m);
      std::erase_if(k->warter, [this](const auto& x) { return x.get() == w; });
    }
  } abmelden{this, w.get()};
  // beenden() may have passed before we were on the list.
  if (beendet) co_return std::vector<udp::endpoint>{};

  // Any limit a caller may pass, without overflowing the clock.
  frist = std::clamp<std::chrono::milliseconds>(frist, 0ms, std::chrono::hours(24 * 365));
  const auto schluss = Uhr::now() + frist;
  auto naechste_anfrage = Uhr::now();
  auto naechste_dht_runde = Uhr::now();
  auto letzte_dht_runde = Uhr::time_point{};
  std::chrono::milliseconds pause = ERSTE_WIEDERHOLUNG;
  asio::steady_timer wecker(ex);
  for (;;) {
    if (auto e = ordner_lesen(id)) w->melden(e->zeit_ms, waehlbare_adressen(*e, nullptr, nur_loopback));
    auto platz = std::make_shared<laufzeit::Platz>();
    {
      std::lock_guard l(w->m);
      if (!w->adressen.empty() || w->ende) co_return w->adressen;
      w->wartende.hinzu(platz);
    }

    auto jetzt = Uhr::now();
    if (jetzt >= schluss) co_return std::vector<udp::endpoint>{};
    if (dht_anschluss && jetzt >= naechste_dht_runde) {
      bool laeuft;
      {
        std::lock_guard l(w->m);
        laeuft = w->dht_laeuft;
      }
      if (!laeuft || jetzt >= letzte_dht_runde + DHT_NEUER_GANG) {
        dht_suchen(w);
        letzte_dht_runde = jetzt;
        naechste_dht_runde = jetzt + DHT_PAUSE;
      }
    }
    if (jetzt >= naechste_anfrage) {
      asio::post(strang, [selbst, id] { selbst->anfragen(id); });
      naechste_anfrage = jetzt + pause;
      pause = std::min(pause * 2, std::chrono::milliseconds(LETZTE_WIEDERHOLUNG));
    }
    wecker.expires_at(std::min({schluss, jetzt + ORDNER_TAKT, naechste_anfrage}));
    wecker.async_wait([platz](std::error_code ec) {
      if (!ec) platz->wecken();
    });
    if (!co_await laufzeit::parken(platz)) co_return std::vector<udp::endpoint>{};
  }
}

// --- the end ----------------------------------------------------------------

void Entdeckung::Kern::beenden() {
  if (beendet.exchange(true)) return;
  std::vector<std::shared_ptr<Warter>> alle;
  {
    std::lock_guard l(m);
    alle = warter;
  }
  for (auto& w : alle) w->beenden();
  {
    std::lock_guard l(m);
    netz_w.alle_wecken();
  }
  std::shared_ptr<dht::Dht> d;
  {
    std::lock_guard l(m);
    d = std::move(dht);
  }
  if (d) d->zurueckziehen(identitaet.oeffentlich());
  {
    // Only our own record: an endpoint of the same key may have replaced it.
    std::lock_guard l(datei_m);
    if (ordner && !datei_inhalt.empty()) {
      auto pfad = datei_in(*ordner, identitaet.oeffentlich());
      if (auto jetzt = klein_lesen(pfad); jetzt && *jetzt == datei_inhalt) ::unlink(pfad.c_str());
      datei_inhalt.clear();
    }
  }
  asio::post(strang, [selbst = shared_from_this()] {
    std::error_code ec;
    selbst->mc4.close(ec);
    selbst->mc6.close(ec);
    selbst->netzlink.close(ec);
    selbst->netz_uhr.cancel();
    selbst->netz_ansage_uhr.cancel();
    selbst->takt.cancel();
  });
}

// --- the class --------------------------------------------------------------

Entdeckung::Entdeckung(asio::any_io_executor ausfuehrer, const Identitaet& identitaet, std::uint16_t port,
                       Entdeckungsoptionen optionen)
    : kern_(std::make_shared<Kern>(std::move(ausfuehrer), identitaet, port, optionen)) {}

Entdeckung::~Entdeckung() { beenden(); }

asio::awaitable<void> Entdeckung::veroeffentlichen() {
  auto kern = kern_;
  try {
    co_await kern->veroeffentlichen();
  } catch (...) {
    // Publication is best effort: the endpoint stays usable by dialling out.
  }
}

asio::awaitable<std::vector<udp::endpoint>> Entdeckung::suchen(Schluessel id, std::chrono::milliseconds frist) {
  auto kern = kern_;
  try {
    co_return co_await kern->suchen(id, frist);
  } catch (...) {
    co_return std::vector<udp::endpoint>{};
  }
}

void Entdeckung::zusatz_setzen(Adressquelle quelle, std::vector<udp::endpoint> adressen) {
  try {
    kern_->zusatz_setzen(quelle, std::move(adressen));
  } catch (...) {
  }
}

std::vector<udp::endpoint> Entdeckung::direkte_adressen() const {
  try {
    std::vector<udp::endpoint> aus;
    {
      std::lock_guard l(kern_->m);
      for (auto q : {Adressquelle::Router, Adressquelle::Reflexiv})
        for (const auto& a : kern_->zusatz.at(static_cast<std::size_t>(q)))
          if (std::find(aus.begin(), aus.end(), a) == aus.end()) aus.push_back(a);
    }
    for (const auto& a : eigene_adressen(kern_->nur_loopback, kern_->port, MAX_ADRESSEN))
      if (std::find(aus.begin(), aus.end(), a) == aus.end()) aus.push_back(a);
    return aus;
  } catch (...) {
    return {};
  }
}

bool Entdeckung::mit_dht() const { return kern_->dht_anschluss != nullptr; }

asio::awaitable<void> Entdeckung::netzwechsel_abwarten() {
  auto kern = kern_;
  try {
    co_await kern->netzwechsel_abwarten();
  } catch (...) {
  }
}

void Entdeckung::beenden() {
  try {
    kern_->beenden();
  } catch (...) {
  }
}

}  // namespace fennik::plattform::quic

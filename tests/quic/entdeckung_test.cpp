// Address look-up with real files and real sockets: record folder, multicast
// on loopback, and multicast between two network namespaces made here.
#include "tests/auslassen.h"
#include "plattform/quic/entdeckung.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "../geduld.h"
#include "plattform/quic/adresseintrag.h"
#include "tests/netzwelt/welt.h"

namespace fennik::plattform::quic {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using fennik::test::GEDULD;
namespace fs = std::filesystem;
using Adressen = std::vector<udp::endpoint>;

// Every test here stays on loopback, also when run by hand without ctest.
struct NurLoopback : ::testing::Test {
  void SetUp() override { ::setenv("FENNIK_NUR_LOOPBACK", "1", 1); }
};

struct TempOrdner {
  TempOrdner() {
    std::string muster = (fs::temp_directory_path() / "fennik-entdeckung-XXXXXX").string();
    pfad = ::mkdtemp(muster.data());
  }
  ~TempOrdner() {
    std::error_code ec;
    fs::permissions(pfad, fs::perms::owner_all, ec);
    fs::remove_all(pfad, ec);
  }
  // The record folder of the next Entdeckung made.
  const TempOrdner& waehlen() const {
    ::setenv("FENNIK_ADRESSORDNER", pfad.c_str(), 1);
    return *this;
  }
  fs::path datei(const Schluessel& id) const { return pfad / schluessel_hex(id); }
  fs::path pfad;
};

void schreiben(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::uint8_t> lesen(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

template <class F>
void ausfuehren(F&& test) {
  asio::io_context ctx;
  auto fertig = asio::co_spawn(ctx, test(ctx.get_executor()), asio::use_future);
  ctx.run();  // returns only when every Entdeckung has stopped its background work
  fertig.get();
}

udp::endpoint bei(const char* adresse, std::uint16_t port) { return {asio::ip::make_address(adresse), port}; }

bool alle_loopback(const Adressen& a) {
  return std::all_of(a.begin(), a.end(), [](const auto& e) { return e.address().is_loopback(); });
}

std::vector<std::uint8_t> eintrag_von(const Identitaet& id, std::uint16_t port, std::int64_t zeit = jetzt_ms()) {
  return adresseintrag_kodieren(adresseintrag_signieren(id, {bei("127.0.0.1", port)}, zeit));
}

// A stand-in holder on loopback multicast: answers every query for `gesucht`
// with whatever `antwort` holds, forged or not.
struct FalscherHalter {
  FalscherHalter(asio::any_io_executor ex, Schluessel k) : s(ex), gesucht(k) {
    s.open(udp::v4());
    s.set_option(asio::socket_base::reuse_address(true));
    int ja = 1;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &ja, sizeof ja);
    s.bind({asio::ip::make_address_v4(GRUPPE_V4), GRUPPEN_PORT});
    auto gruppe = asio::ip::make_address_v4(GRUPPE_V4);
    s.set_option(asio::ip::multicast::join_group(gruppe, asio::ip::address_v4::loopback()));
    s.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
    s.set_option(asio::ip::multicast::hops(0));
    s.set_option(asio::ip::multicast::enable_loopback(true));
  }
  static asio::awaitable<void> antworten(std::shared_ptr<FalscherHalter> selbst) { return selbst->antworten_(selbst); }
  asio::awaitable<void> antworten_(std::shared_ptr<FalscherHalter>) {
    std::vector<std::uint8_t> puffer(2048);
    udp::endpoint von;
    for (;;) {
      std::error_code ec;
      auto n = co_await s.async_receive_from(asio::buffer(puffer), von, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto k = anfrage_lesen(std::span(puffer.data(), n));
      if (!k || *k != gesucht) continue;
      ++anfragen;
      s.send_to(asio::buffer(antwort), {asio::ip::make_address_v4(GRUPPE_V4), GRUPPEN_PORT}, 0, ec);
    }
  }
  udp::socket s;
  Schluessel gesucht;
  std::vector<std::uint8_t> antwort;
  int anfragen = 0;
};

using Entdeckung_ = NurLoopback;

TEST_F(Entdeckung_, OrdnerVeroeffentlichenFindenZurueckziehen) {
  TempOrdner ordner;
  auto a = Identitaet::neu(), b = Identitaet::neu(), c = Identitaet::neu();
  ausfuehren([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ordner.waehlen();
    Entdeckung ea(ex, a, 40001), eb(ex, b, 40002);
    co_await ea.veroeffentlichen();

    // The file is the signed record, private to us, naming loopback only.
    struct stat st {};
    EXPECT_EQ(::lstat(ordner.datei(a.oeffentlich()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto e = adresseintrag_lesen(lesen(ordner.datei(a.oeffentlich())));
    EXPECT_TRUE(e);
    if (e) {
      EXPECT_EQ(e->id, a.oeffentlich());
      EXPECT_FALSE(e->adressen.empty());
      EXPECT_TRUE(alle_loopback(e->adressen));
      EXPECT_EQ(e->adressen.front(), bei("127.0.0.1", 40001));
    }
    auto gefunden = co_await eb.suchen(a.oeffentlich(), GEDULD);
    EXPECT_FALSE(gefunden.empty());
    EXPECT_TRUE(alle_loopback(gefunden));
    EXPECT_NE(std::find(gefunden.begin(), gefunden.end(), bei("127.0.0.1", 40001)), gefunden.end());

    // A record that only the folder holds (nobody answers for c).
    schreiben(ordner.datei(c.oeffentlich()), eintrag_von(c, 40003));
    // (co_await outside the gtest macros: g++ 12 cannot mix them.)
    auto nur_im_ordner = co_await eb.suchen(c.oeffentlich(), GEDULD);
    EXPECT_EQ(nur_im_ordner, Adressen{bei("127.0.0.1", 40003)});

    // Withdrawn: the file is gone and nobody answers any more.
    ea.beenden();
    ea.beenden();
    EXPECT_FALSE(fs::exists(ordner.datei(a.oeffentlich())));
    EXPECT_TRUE((co_await eb.suchen(a.oeffentlich(), 300ms)).empty());
    eb.beenden();
  });
}

TEST_F(Entdeckung_, MulticastFindetAufLoopbackAuchWennDieSucheZuerstBeginnt) {
  TempOrdner ordner_a, ordner_b;  // apart, so only multicast can bring them together
  auto a = Identitaet::neu(), b = Identitaet::neu();
  ausfuehren([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ordner_a.waehlen();
    Entdeckung ea(ex, a, 40011);
    ordner_b.waehlen();
    Entdeckung eb(ex, b, 40012);

    auto frueh = asio::co_spawn(ex, eb.suchen(a.oeffentlich(), GEDULD), asio::use_awaitable);
    co_await ea.veroeffentlichen();
    auto gefunden = co_await std::move(frueh);
    EXPECT_TRUE(alle_loopback(gefunden));
    EXPECT_NE(std::find(gefunden.begin(), gefunden.end(), bei("127.0.0.1", 40011)), gefunden.end());
    EXPECT_FALSE(fs::exists(ordner_b.datei(a.oeffentlich())));

    // And once more after publishing, by query and answer.
    EXPECT_FALSE((co_await eb.suchen(a.oeffentlich(), GEDULD)).empty());
    ea.beenden();
    eb.beenden();
  });
}

TEST_F(Entdeckung_, FalscheEintraegeWerdenUeberallIgnoriert) {
  TempOrdner ordner;
  auto k = Identitaet::neu(), fremd = Identitaet::neu(), sucher = Identitaet::neu();
  const auto echt = eintrag_von(k, 40021);
  struct Fall {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto verfaelscht = echt;
  verfaelscht.back() ^= 0x40;
  auto getauscht = eintrag_von(fremd, 40021);
  std::copy(k.oeffentlich().begin(), k.oeffentlich().end(), getauscht.begin() + 5);
  const std::vector<Fall> faelle = {
      {"Signatur verfälscht", verfaelscht},
      {"Schlüssel getauscht", getauscht},
      {"Eintrag eines anderen Schlüssels", eintrag_von(fremd, 40021)},
      {"gekürzt", std::vector(echt.begin(), echt.end() - 1)},
      {"Müll", std::vector<std::uint8_t>(200, 0x5a)},
      {"veraltet", eintrag_von(k, 40021, jetzt_ms() - 2 * EINTRAG_MAX_ALTER.count())},
      {"aus der Zukunft", eintrag_von(k, 40021, jetzt_ms() + 2 * EINTRAG_MAX_ALTER.count())},
  };
  ausfuehren([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ordner.waehlen();
    Entdeckung e(ex, sucher, 40022);
    auto halter_ = std::make_shared<FalscherHalter>(ex, k.oeffentlich());
    auto& halter = *halter_;
    asio::co_spawn(ex, FalscherHalter::antworten(halter_), asio::detached);

    for (const auto& fall : faelle) {
      // Offered both ways at once: in the folder and as the multicast answer.
      schreiben(ordner.datei(k.oeffentlich()), fall.bytes);
      halter.antwort = fall.bytes;
      EXPECT_TRUE((co_await e.suchen(k.oeffentlich(), 500ms)).empty()) << fall.name;
    }
    // The same ways do carry a true record, each on its own.
    EXPECT_GT(halter.anfragen, 0);
    halter.antwort = echt;
    fs::remove(ordner.datei(k.oeffentlich()));
    auto per_multicast = co_await e.suchen(k.oeffentlich(), GEDULD);
    EXPECT_EQ(per_multicast, Adressen{bei("127.0.0.1", 40021)});
    halter.antwort.clear();
    schreiben(ordner.datei(k.oeffentlich()), echt);
    auto aus_dem_ordner = co_await e.suchen(k.oeffentlich(), GEDULD);
    EXPECT_EQ(aus_dem_ordner, Adressen{bei("127.0.0.1", 40021)});

    e.beenden();
    halter.s.close();
  });
}

TEST_F(Entdeckung_, FremderOderOffenerOrdnerWirdNichtBenutzt) {
  TempOrdner basis;
  auto a = Identitaet::neu(), b = Identitaet::neu();
  fs::create_directory(basis.pfad / "echt");
  fs::permissions(basis.pfad / "echt", fs::perms::owner_all);
  fs::create_directory_symlink(basis.pfad / "echt", basis.pfad / "verweis");
  fs::create_directory(basis.pfad / "offen");
  fs::permissions(basis.pfad / "offen", fs::perms::all);
  for (std::string name : {"verweis", "offen"}) {
    auto ordner = basis.pfad / name;
    ausfuehren([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ::setenv("FENNIK_ADRESSORDNER", ordner.c_str(), 1);
      Entdeckung ea(ex, a, 40031);
      co_await ea.veroeffentlichen();
      EXPECT_TRUE(fs::is_empty(basis.pfad / "echt")) << name;
      EXPECT_TRUE(fs::is_empty(basis.pfad / "offen")) << name;
      // A record put there by someone else is not taken either.
      schreiben(ordner / schluessel_hex(b.oeffentlich()), eintrag_von(b, 40032));
      EXPECT_TRUE((co_await ea.suchen(b.oeffentlich(), 300ms)).empty()) << name;
      fs::remove(ordner / schluessel_hex(b.oeffentlich()));
      ea.beenden();
    });
  }
}

TEST_F(Entdeckung_, VerwaisteEintraegeVerschwindenFremdeDateienBleiben) {
  TempOrdner ordner;
  auto a = Identitaet::neu(), alt = Identitaet::neu(), frisch = Identitaet::neu();
  schreiben(ordner.datei(alt.oeffentlich()), eintrag_von(alt, 1));
  schreiben(ordner.datei(frisch.oeffentlich()), eintrag_von(frisch, 2));
  schreiben(ordner.pfad / "notizen.txt", {1, 2, 3});
  auto vor_einer_stunde = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(ordner.datei(alt.oeffentlich()), vor_einer_stunde);
  fs::last_write_time(ordner.pfad / "notizen.txt", vor_einer_stunde);
  ausfuehren([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ordner.waehlen();
    Entdeckung ea(ex, a, 40041);
    co_await ea.veroeffentlichen();
    EXPECT_FALSE(fs::exists(ordner.datei(alt.oeffentlich())));
    EXPECT_TRUE(fs::exists(ordner.datei(frisch.oeffentlich())));
    EXPECT_TRUE(fs::exists(ordner.pfad / "notizen.txt"));
    ea.beenden();
  });
}

TEST_F(Entdeckung_, VieleThreadsSuchenUndBeendenWecktWartende) {
  TempOrdner ordner;
  auto a = Identitaet::neu(), b = Identitaet::neu(), niemand = Identitaet::neu();
  ordner.waehlen();
  asio::thread_pool pool(4);
  auto ea = std::make_unique<Entdeckung>(pool.get_executor(), a, 40051);
  auto eb = std::make_unique<Entdeckung>(pool.get_executor(), b, 40052);
  asio::co_spawn(pool, ea->veroeffentlichen(), asio::use_future).get();

  std::vector<std::future<Adressen>> funde;
  for (int i = 0; i < 8; ++i) {
    // Each search on an executor of its own, as callers from other tasks would.
    funde.push_back(asio::co_spawn(asio::make_strand(pool), eb->suchen(a.oeffentlich(), GEDULD), asio::use_future));
  }
  auto haengend = asio::co_spawn(pool, eb->suchen(niemand.oeffentlich(), 1h), asio::use_future);
  for (auto& f : funde) EXPECT_FALSE(f.get().empty());

  std::thread([&] { eb->beenden(); }).join();
  // A watchdog, not a measurement: beenden must end the hour-long search.
  ASSERT_EQ(haengend.wait_for(GEDULD), std::future_status::ready);
  EXPECT_TRUE(haengend.get().empty());
  EXPECT_TRUE(asio::co_spawn(pool, eb->suchen(a.oeffentlich(), 20s), asio::use_future).get().empty());
  eb.reset();
  ea.reset();  // the destructor ends it too
  pool.join();
  EXPECT_FALSE(fs::exists(ordner.datei(a.oeffentlich())));
}

// Polls the record file of `id` until `passt` holds for its addresses (a
// guard against a hang, not a time measurement).
asio::awaitable<Adressen> eintrag_abwarten(const TempOrdner& ordner, const Schluessel& id,
                                           std::function<bool(const Adressen&)> passt) {
  asio::steady_timer uhr(co_await asio::this_coro::executor);
  const auto schluss = std::chrono::steady_clock::now() + GEDULD;
  Adressen zuletzt;
  while (std::chrono::steady_clock::now() < schluss) {
    if (auto e = adresseintrag_lesen(lesen(ordner.datei(id)))) {
      zuletzt = e->adressen;
      if (passt(zuletzt)) break;
    }
    uhr.expires_after(20ms);
    co_await uhr.async_wait(asio::use_awaitable);
  }
  co_return zuletzt;
}

Entdeckungsoptionen ohne_ordner() {
  Entdeckungsoptionen o;
  o.ordner = std::string();
  return o;
}

Entdeckungsoptionen im_namensraum(std::string ordner) {
  Entdeckungsoptionen o;
  o.nur_loopback = false;
  o.ordner = std::move(ordner);
  return o;
}

TEST_F(Entdeckung_, ZusatzadressenJeQuelleErsetztUndNeuVeroeffentlicht) {
  TempOrdner ordner;
  auto a = Identitaet::neu(), b = Identitaet::neu();
  ausfuehren([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ordner.waehlen();
    Entdeckung ea(ex, a, 40071), eb(ex, b, 40072);
    // Before publication, and only loopback ones under loopback-only discovery.
    ea.zusatz_setzen(Adressquelle::Relay, {bei("127.0.0.9", 5000), bei("198.18.0.1", 5001), bei("127.0.0.9", 5000)});
    co_await ea.veroeffentlichen();
    auto jetzt = co_await eintrag_abwarten(ordner, a.oeffentlich(), [](const Adressen&) { return true; });
    EXPECT_EQ(jetzt.front(), bei("127.0.0.1", 40071));
    EXPECT_EQ(jetzt.back(), bei("127.0.0.9", 5000));
    EXPECT_EQ(std::count(jetzt.begin(), jetzt.end(), bei("127.0.0.9", 5000)), 1);
    EXPECT_EQ(std::find(jetzt.begin(), jetzt.end(), bei("198.18.0.1", 5001)), jetzt.end());

    // Another source comes before the relay; v4-mapped is taken as IPv4.
    ea.zusatz_setzen(Adressquelle::Router,
                     {{asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::make_address_v4("127.0.0.8")), 6000}});
    jetzt = co_await eintrag_abwarten(ordner, a.oeffentlich(), [](const Adressen& x) { return x.size() >= 2 && x[x.size() - 2] == bei("127.0.0.8", 6000); });
    EXPECT_EQ(jetzt.back(), bei("127.0.0.9", 5000));
    // A look-up elsewhere sees the new record.
    auto gefunden = co_await eb.suchen(a.oeffentlich(), GEDULD);
    EXPECT_NE(std::find(gefunden.begin(), gefunden.end(), bei("127.0.0.8", 6000)), gefunden.end());

    // Replaced by source: the relay's list empties, the router's stays.
    ea.zusatz_setzen(Adressquelle::Relay, {});
    jetzt = co_await eintrag_abwarten(ordner, a.oeffentlich(), [](const Adressen& x) { return x.back() == bei("127.0.0.8", 6000); });
    EXPECT_EQ(jetzt.back(), bei("127.0.0.8", 6000));
    EXPECT_EQ(std::find(jetzt.begin(), jetzt.end(), bei("127.0.0.9", 5000)), jetzt.end());
    ea.beenden();
    eb.beenden();
  });
}

// Both sides start at once: the first DHT walk asks before the record is
// there, then waits out a node that never answers. The look-up walks anew
// beside it and finds the record within the dial's limit.
TEST_F(Entdeckung_, DhtSucheGehtNebenEinemHaengendenGangNeu) {
  asio::io_context stumm_kontext;
  udp::socket stumm(stumm_kontext, bei("127.0.31.1", 0));  // takes every query, answers none
  dht::Einstellungen e;
  e.lauschen = "127.0.30.1:0";
  auto wurzel = dht::Dht::starten(e);
  ASSERT_TRUE(wurzel) << wurzel.fehler().beschreibung();
  const std::string zu_wurzel = "127.0.30.1:" + std::to_string((*wurzel)->port());
  e.lauschen = "127.0.32.1:0";
  e.knoten = {zu_wurzel};
  e.neuversuch = 200ms;
  auto halter = dht::Dht::starten(e);
  ASSERT_TRUE(halter) << halter.fehler().beschreibung();
  e.lauschen = "127.0.33.1:0";
  e.knoten = {"127.0.31.1:" + std::to_string(stumm.local_endpoint().port()), zu_wurzel};
  auto sucher = dht::Dht::starten(e);
  ASSERT_TRUE(sucher) << sucher.fehler().beschreibung();

  // The record goes out once the first walk has asked the silent node.
  auto b = Identitaet::neu();
  std::thread spaeter([&] {
    std::vector<char> puffer(2048);
    const auto ende = std::chrono::steady_clock::now() + GEDULD;
    while (std::chrono::steady_clock::now() < ende) {
      pollfd p{stumm.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::error_code ec;
      auto n = stumm.receive(asio::buffer(puffer), 0, ec);
      if (!ec && std::string_view(puffer.data(), n).find("1:q3:get") != std::string_view::npos) break;
    }
    (*halter)->veroeffentlichen(b.saat(), [&b] { return eintrag_von(b, 4242); });
  });
  ausfuehren([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto o = ohne_ordner();
    o.dht = *sucher;
    Entdeckung ea(ex, Identitaet::neu(), 40075, o);
    // As long as a dial looks up with the DHT among the ways.
    auto gefunden = co_await ea.suchen(b.oeffentlich(), 15s);
    EXPECT_EQ(gefunden, Adressen{bei("127.0.0.1", 4242)});
    ea.beenden();
  });
  spaeter.join();
}

TEST_F(Entdeckung_, OhneOrdnerWirdKeinerBeschrieben) {
  TempOrdner ordner;
  auto a = Identitaet::neu();
  ausfuehren([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ordner.waehlen();
    Entdeckung ea(ex, a, 40073, ohne_ordner());
    co_await ea.veroeffentlichen();
    EXPECT_TRUE(fs::is_empty(ordner.pfad));
    // Still found on loopback, by multicast.
    Entdeckung eb(ex, Identitaet::neu(), 40074, ohne_ordner());
    EXPECT_FALSE((co_await eb.suchen(a.oeffentlich(), GEDULD)).empty());
    ea.beenden();
    eb.beenden();
  });
}

TEST(EntdeckungNamensraum, EigeneOptionenVeroeffentlichenDieAdresseDesNamensraums) {
  std::string grund;
  auto welt = test::Welt::bauen({test::Nat::Portgleich}, grund);
  if (!welt) FENNIK_AUSLASSEN() << grund;
  TempOrdner ordner;
  auto a = Identitaet::neu();
  {
    test::Lauf lauf(welt->standort(0).rechner);
    Entdeckung ea(lauf.ausfuehrer(), a, 40081, im_namensraum(ordner.pfad.string()));
    asio::co_spawn(lauf.ausfuehrer(), ea.veroeffentlichen(), asio::use_future).get();
    auto e = adresseintrag_lesen(lesen(ordner.datei(a.oeffentlich())));
    ASSERT_TRUE(e);
    udp::endpoint erwartet(welt->standort(0).adresse, 40081);
    EXPECT_NE(std::find(e->adressen.begin(), e->adressen.end(), erwartet), e->adressen.end());
    // The process-wide switch stays as it was for everybody else.
    EXPECT_NE(std::getenv("FENNIK_NUR_LOOPBACK"), nullptr);
    ea.beenden();
  }
}

// ---------------------------------------------------------------------------
// Two network namespaces joined by a veth pair: real multicast discovery
// without touching the machine's own interfaces.

bool befehl(const std::string& b) { return std::system((b + " >/dev/null 2>&1").c_str()) == 0; }

struct Namensraeume {
  Namensraeume() {
    auto nr = std::to_string(::getpid() % 100000);
    a = "fennik-t" + nr + "a";
    b = "fennik-t" + nr + "b";
    va = "fnk" + nr + "a";
    vb = "fnk" + nr + "b";
    const std::string schritte[] = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + a,
        "ip link set " + vb + " netns " + b,
        "ip -n " + a + " addr add 10.233.1.1/24 dev " + va,
        "ip -n " + b + " addr add 10.233.1.2/24 dev " + vb,
        "ip -n " + a + " link set " + va + " up",
        "ip -n " + b + " link set " + vb + " up",
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
    };
    for (const auto& s : schritte) {
      if (!befehl(s)) {
        fehler = s;
        return;
      }
    }
  }
  ~Namensraeume() {
    befehl("ip netns del " + a);
    befehl("ip netns del " + b);
    befehl("ip link del " + va);  // only if it never left this namespace
  }
  std::string a, b, va, vb;
  std::string fehler;  // the step that failed, empty when all is made
};

// In a child process: enter namespace `ns`, leave loopback-only mode (the
// namespace's only link is ours) and run `arbeit`.
pid_t im_namensraum(const std::string& ns, const fs::path& ordner, std::function<int()> arbeit) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(90);
  ::close(fd);
  ::unsetenv("FENNIK_NUR_LOOPBACK");
  ::setenv("FENNIK_ADRESSORDNER", ordner.c_str(), 1);
  ::_exit(arbeit());
}

// Reads until end of file; empty optional when nothing came for a long time.
std::optional<std::string> alles_lesen(int fd) {
  std::string text;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
    char puffer[512];
    ssize_t n = ::read(fd, puffer, sizeof puffer);
    if (n <= 0) return text;
    text.append(puffer, static_cast<std::size_t>(n));
  }
}

// A publishes in its namespace; in B's namespace `suchende` endpoints (one
// computer running several, as the service and a quick send do) each look A
// up, beside three that keep to loopback if `daneben_loopback`. Gives what
// each found, one endpoint a line, "--" between them.
struct Nachbarsuche {
  bool a_bereit = false;
  std::optional<std::string> gefunden;
};

Nachbarsuche nachbar_suchen(const Namensraeume& netz, int suchende, bool daneben_loopback) {
  Nachbarsuche aus;
  TempOrdner ordner_a, ordner_b;
  auto a = Identitaet::neu();
  int bereit[2], ende[2], ergebnis[2];
  if (::pipe2(bereit, O_CLOEXEC) != 0 || ::pipe2(ende, O_CLOEXEC) != 0 || ::pipe2(ergebnis, O_CLOEXEC) != 0)
    return aus;

  // Side A publishes and stays until the pipe `ende` closes.
  pid_t pa = im_namensraum(netz.a, ordner_a.pfad, [&] {
    // Only its own ends stay open, so the others see end of file in time.
    ::close(ende[1]);
    ::close(bereit[0]);
    ::close(ergebnis[0]);
    ::close(ergebnis[1]);
    asio::io_context ctx;
    Entdeckung e(ctx.get_executor(), a, 40061);
    asio::co_spawn(ctx, e.veroeffentlichen(), [&](std::exception_ptr) { (void)!::write(bereit[1], "x", 1); });
    std::thread t([&] { ctx.run(); });
    char c;
    (void)!::read(ende[0], &c, 1);
    e.beenden();
    t.join();
    return 0;
  });
  ::close(bereit[1]);
  ::close(ende[0]);
  char c;
  pollfd p{bereit[0], POLLIN, 0};
  aus.a_bereit = ::poll(&p, 1, 60'000) == 1 && ::read(bereit[0], &c, 1) == 1;

  pid_t pb = -1;
  if (aus.a_bereit) {
    pb = im_namensraum(netz.b, ordner_b.pfad, [&] {
      ::close(ende[1]);
      ::close(bereit[0]);
      ::close(ergebnis[0]);
      asio::io_context ctx;
      // On the same group port, members of loopback only.
      Entdeckungsoptionen nur_hier;
      nur_hier.nur_loopback = true;
      nur_hier.ohne_dht = true;
      std::vector<std::unique_ptr<Entdeckung>> daneben;
      for (std::uint16_t port : {40070, 40071, 40072})
        daneben.push_back(std::make_unique<Entdeckung>(ctx.get_executor(), Identitaet::neu(), port, nur_hier));
      std::vector<std::unique_ptr<Entdeckung>> e;
      std::vector<std::string> texte(static_cast<std::size_t>(suchende));
      int offen = suchende;
      for (int i = 0; i < suchende; ++i)
        e.push_back(std::make_unique<Entdeckung>(ctx.get_executor(), Identitaet::neu(),
                                                 static_cast<std::uint16_t>(40062 + i)));
      auto suchen = [&](int i) -> asio::awaitable<void> {
        for (const auto& ep : co_await e[static_cast<std::size_t>(i)]->suchen(a.oeffentlich(), GEDULD)) {
          std::ostringstream z;
          z << ep << "\n";
          texte[static_cast<std::size_t>(i)] += z.str();
        }
        if (--offen == 0) {
          for (auto& x : e) x->beenden();
          for (auto& x : daneben) x->beenden();
        }
      };
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            if (daneben_loopback)
              for (auto& x : daneben) co_await x->veroeffentlichen();
            for (int i = 0; i < suchende; ++i) asio::co_spawn(ctx, suchen(i), asio::detached);
          },
          asio::detached);
      ctx.run();
      std::string text;
      for (std::size_t i = 0; i < texte.size(); ++i) text += (i == 0 ? "" : "--\n") + texte[i];
      return ::write(ergebnis[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    ::close(ergebnis[1]);
    aus.gefunden = alles_lesen(ergebnis[0]);
  } else {
    ::close(ergebnis[1]);
  }
  ::close(ende[1]);
  for (pid_t pid : {pa, pb}) {
    if (pid <= 0) continue;
    if (!aus.gefunden) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Kindprozess " << pid << " Status " << status;
  }
  ::close(bereit[0]);
  ::close(ergebnis[0]);
  return aus;
}

std::vector<std::string> teile(const std::string& text) {
  std::vector<std::string> aus{""};
  std::istringstream ein(text);
  for (std::string zeile; std::getline(ein, zeile);) {
    if (zeile == "--")
      aus.emplace_back();
    else
      aus.back() += zeile + "\n";
  }
  return aus;
}

struct Suchfall {
  const char* name;
  int suchende;
  bool ohne_ipv6;  // so only IPv4 multicast can carry the record
  bool daneben_loopback;
};

class Nachbarn : public ::testing::TestWithParam<Suchfall> {};

TEST_P(Nachbarn, MulticastZwischenZweiNetzwerkNamensraeumen) {
  const Suchfall fall = GetParam();
  Namensraeume netz;
  if (netz.fehler.empty() && fall.ohne_ipv6)
    for (const auto& ns : {netz.a, netz.b})
      if (!befehl("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1")) netz.fehler = "sysctl";
  if (!netz.fehler.empty())
    FENNIK_AUSLASSEN() << "Netzwerk-Namensräume lassen sich hier nicht anlegen (braucht root und iproute2); "
                 << "fehlgeschlagen: " << netz.fehler;
  const auto suche = nachbar_suchen(netz, fall.suchende, fall.daneben_loopback);
  ASSERT_TRUE(suche.a_bereit) << "Seite A wurde nicht bereit";
  ASSERT_TRUE(suche.gefunden) << "Seite B antwortete nicht";
  const auto je_endpunkt = teile(*suche.gefunden);
  ASSERT_EQ(je_endpunkt.size(), static_cast<std::size_t>(fall.suchende)) << *suche.gefunden;
  // Each endpoint of B hears A: A's address on the link, none of its
  // loopback addresses.
  for (const auto& gefunden : je_endpunkt) {
    EXPECT_NE(gefunden.find("10.233.1.1:40061\n"), std::string::npos) << *suche.gefunden;
    EXPECT_EQ(gefunden.find("127.0.0.1"), std::string::npos) << gefunden;
    EXPECT_EQ(gefunden.find("[::1]"), std::string::npos) << gefunden;
  }
}

INSTANTIATE_TEST_SUITE_P(Entdeckung_, Nachbarn,
                         ::testing::Values(Suchfall{"EinEndpunkt", 1, false, false},
                                           Suchfall{"DreiEndpunkteEinesRechners", 3, false, false},
                                           Suchfall{"NebenEinemNurAufLoopbackNurIpv4", 1, true, true},
                                           Suchfall{"NebenEinemNurAufLoopback", 2, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennik::plattform::quic

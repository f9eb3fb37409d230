// Port mapping against a real miniupnpd on a router in network namespaces
// the test makes: a computer (10.77.0.2) behind a router (10.77.0.1) whose
// outside interface has 100.128.0.1 and leads nowhere. All traffic, SSDP
// multicast included, stays on the veth between the two.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/auslassen.h"
#include "plattform/laufzeit/laufzeit.h"
#include "plattform/portweiterleitung/weiterleitung.h"
#include "tests/geduld.h"
#include "tests/netzwelt/welt.h"

namespace fennik::plattform::portweiterleitung {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* MINIUPNPD = "/usr/sbin/miniupnpd";
constexpr std::uint16_t PORT = 47001;
// Has to match the address that SetUp gives the interface "aussen".
const auto AUSSEN = asio::ip::make_address("100.128.0.1");

// True only if the command exits with 0. Its output is dropped, so a failure shows just the
// command where the caller prints it.
bool ausfuehren(const std::string& befehl) { return std::system((befehl + " >/dev/null 2>&1").c_str()) == 0; }

// Returns what the command writes to standard output, or an empty string if it cannot be started.
// Error text arrives only if the command itself redirects it.
std::string lesen(const std::string& befehl) {
  std::string aus;
  if (FILE* p = popen(befehl.c_str(), "r")) {
    // Longer lines arrive in pieces and are joined again by the loop.
    std::array<char, 512> puffer{};
    while (fgets(puffer.data(), puffer.size(), p)) aus += puffer.data();
    pclose(p);
  }
  return aus;
}

// A file that does not exist gives an empty string, so the log can be polled before miniupnpd has
// created it.
std::string datei(const fs::path& pfad) {
  std::ifstream ein(pfad);
  std::stringstream s;
  s << ein.rdbuf();
  return s.str();
}

using test::warten_bis;

// Whether no miniupnpd runs, one that accepts the computer's network, or one that has no permitted
// network.
enum class Router { Keiner, Erlaubt, Verweigert };

// Makes both namespaces for a test and takes them down again. A test first calls router_starten,
// then hinein, and only then uses laufzeit_; router_starten also works later, because it names the
// router's namespace explicitly.
class Portweiterleitung_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps runs side by side apart. The name must stay short, since kennung
    // plus one letter also names an interface, and Linux allows 15 characters there.
    std::string kennung = "fpw" + std::to_string(getpid());
    rechner_ = kennung + "h";
    router_ = kennung + "r";
    // The first command doubles as a probe: without the rights for network namespaces the test is
    // skipped instead of failing.
    if (!ausfuehren("ip netns add " + router_)) FENNIK_AUSLASSEN() << "keine Netz-Namensräume (ip netns add geht nicht)";
    ausfuehren("ip netns add " + rechner_);
    char muster[] = "/tmp/fennik-upnp-XXXXXX";
    ASSERT_TRUE(mkdtemp(muster));
    ordner_ = muster;

    const std::string r = "ip -n " + router_ + " ", h = "ip -n " + rechner_ + " ";
    // The order matters: both ends of the veth are created directly in their namespaces, and the
    // default route can be added only once the computer's interface has its address and is up,
    // because the gateway has to be reachable.
    std::vector<std::string> schritte = {
        "ip link add " + kennung + "a netns " + rechner_ + " type veth peer name lan netns " + router_,
        h + "link set lo up", h + "addr add 10.77.0.2/24 dev " + kennung + "a", h + "link set " + kennung + "a up",
        h + "route add default via 10.77.0.1", r + "link set lo up", r + "addr add 10.77.0.1/24 dev lan",
        r + "link set lan up",
        // The outside: a veth whose other end stays in the router, so nothing leaves.
        r + "link add aussen type veth peer name ende", r + "addr add 100.128.0.1/24 dev aussen",
        r + "link set aussen up", r + "link set ende up",
        "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1"};
    for (const auto& s : schritte) ASSERT_TRUE(ausfuehren(s)) << s;

    std::ofstream(ordner_ / "regeln.nft") << test::miniupnpd_regeln("aussen");
    ASSERT_TRUE(ausfuehren("ip netns exec " + router_ + " nft -f " + (ordner_ / "regeln.nft").string()));
  }

  // Runs in the reverse order of the set-up: first the run time's threads end, then this thread
  // returns to its old namespace, then miniupnpd stops, and only then are the namespaces deleted.
  void TearDown() override {
    if (laufzeit_) {
      laufzeit_->anhalten();
      laufzeit_->warten();
      laufzeit_.reset();
    }
    if (zurueck_ >= 0) {
      setns(zurueck_, CLONE_NEWNET);
      close(zurueck_);
    }
    // The check is essential: with -1, kill would signal every process this one is allowed to
    // reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!router_.empty()) {
      ausfuehren("ip netns del " + rechner_);
      ausfuehren("ip netns del " + router_);
    }
    std::error_code f;
    if (!ordner_.empty()) fs::remove_all(ordner_, f);
  }

  void router_starten(Router art) {
    if (art == Router::Keiner) return;
    if (access(MINIUPNPD, X_OK) != 0) FENNIK_AUSLASSEN() << "miniupnpd fehlt (Paket miniupnpd-nftables)";
    // The unnamed stream is closed at the end of this statement, so the configuration is complete
    // on disk before miniupnpd starts.
    std::ofstream(ordner_ / "miniupnpd.conf")
        << test::miniupnpd_konfig({.aussen = "aussen",
                                   .aussen_adresse = "",
                                   .lan = "lan",
                                   .erlaubt = art == Router::Erlaubt ? "10.77.0.0/24" : "",
                                   .leases = ordner_ / "leases"});
    const std::string pfad = (ordner_ / "miniupnpd.conf").string(), log = (ordner_ / "log").string(),
                      pidfile = (ordner_ / "pid").string();
    pid_ = fork();
    if (pid_ == 0) {
      int aus = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(aus, 1);
      dup2(aus, 2);
      // "ip netns exec" replaces itself with the program it runs, so pid_ is miniupnpd's own
      // number and signals reach it directly. "-d" keeps it in the foreground, with its messages
      // going to the log.
      execl("/usr/sbin/ip", "ip", "netns", "exec", router_.c_str(), MINIUPNPD, "-d", "-f", pfad.c_str(), "-P",
            pidfile.c_str(), static_cast<char*>(nullptr));
      // Reached only if ip could not be started. _exit leaves without running the clean-up that
      // the child inherited from the test process.
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Its last socket: once NAT-PMP listens, SSDP and HTTP do too.
    ASSERT_TRUE(warten_bis([&] {
      // The wait also ends when the process has died, so a bad start does not use up the whole
      // patience.
      return datei(log).find("Listening for NAT-PMP/PCP traffic") != std::string::npos ||
             waitpid(pid_, nullptr, WNOHANG) != 0;
    }));
    // 0 means that it is still running. If the wait above already collected a dead process, this
    // call returns -1, and the log is shown.
    ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "miniupnpd endete:\n" << datei(log);
  }

  // Waits for the end, so the old process is gone before another is started, and resets pid_ so
  // that TearDown does not signal a number that is no longer ours.
  void router_anhalten() {
    ASSERT_GT(pid_, 0);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // From here on this thread, and the run time's threads made after it, live
  // in the computer's namespace.
  void hinein() {
    // A namespace belongs to a thread, hence thread-self. The open descriptor is the way back for
    // TearDown.
    zurueck_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zurueck_, 0);
    int ziel = open(("/run/netns/" + rechner_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ziel, 0);
    ASSERT_EQ(setns(ziel, CLONE_NEWNET), 0);
    close(ziel);
    // Must come after setns: new threads inherit the namespace of the thread that creates them,
    // while existing ones would stay outside.
    laufzeit_.emplace(2, 2);
    laufzeit_->starten();
  }

  // miniupnpd's forwarding rules in the router.
  std::string regeln() {
    // Errors are read along with the rules, so a failed check prints nft's own message.
    return lesen("ip netns exec " + router_ + " nft list chain inet fennik prerouting_miniupnpd 2>&1");
  }
  bool weitergeleitet(std::uint16_t aussen) {
    auto r = regeln();
    // The space after the number keeps a shorter port from matching a longer one, as 4700 would
    // match 47001.
    return r.find("dport " + std::to_string(aussen) + " ") != std::string::npos &&
           r.find("10.77.0.2:" + std::to_string(PORT)) != std::string::npos;
  }

  // Sets the short search time and ties the search to the computer's own address. The tests pass a
  // lifetime of two seconds where they want to see renewals.
  Einstellungen einstellungen(std::vector<Verfahren> verfahren, std::chrono::seconds lebensdauer = 3600s) {
    Einstellungen e;
    e.port = PORT;
    e.lebensdauer = lebensdauer;
    e.verfahren = std::move(verfahren);
    e.suche.dauer = 1000ms;
    e.suche.schnittstelle = "10.77.0.2";
    return e;
  }

  std::string rechner_, router_;
  fs::path ordner_;
  pid_t pid_ = -1;
  int zurueck_ = -1;
  // Empty until hinein, since its threads have to be created inside the computer's namespace.
  std::optional<laufzeit::Laufzeit> laufzeit_;
};

class Abbilden : public Portweiterleitung_Test, public ::testing::WithParamInterface<Verfahren> {};

// Mapped, the external address learned, renewed past several leases and
// removed at close.
TEST_P(Abbilden, AbbildenErneuernEntfernen) {
  router_starten(Router::Erlaubt);
  hinein();
  // The callback may run on a thread of the run time while the test reads the list, so both sides
  // take this lock.
  std::mutex m;
  std::vector<Ergebnis<Abbildung>> erneuert;
  auto w = Portweiterleitung::erstellen(laufzeit_->ausfuehrer(), einstellungen({GetParam()}, 2s),
                                        [&](const Ergebnis<Abbildung>& r) {
                                          std::lock_guard<std::mutex> s(m);
                                          erneuert.push_back(r);
                                        });
  auto r = laufzeit_->blockierend_ausfuehren(w->starten());
  ASSERT_TRUE(r) << r.fehler().beschreibung() << "\n" << datei(ordner_ / "log");
  EXPECT_EQ(r->aussen, asio::ip::udp::endpoint(AUSSEN, PORT));
  EXPECT_EQ(r->innen, PORT);
  EXPECT_EQ(r->verfahren, GetParam());
  EXPECT_EQ(r->lebensdauer, 2s);
  EXPECT_EQ(w->abbildung(), *r);
  EXPECT_TRUE(weitergeleitet(PORT)) << regeln();

  // Three renewals at a lifetime of two seconds show that the mapping is kept up and not just made
  // once.
  ASSERT_TRUE(warten_bis([&] {
    std::lock_guard<std::mutex> s(m);
    return erneuert.size() >= 3;
  }));
  {
    std::lock_guard<std::mutex> s(m);
    // The lock is held for the whole loop, since a further renewal could extend the list
    // meanwhile. Renewing must give the same mapping, external port included.
    for (const auto& e : erneuert) {
      ASSERT_TRUE(e) << e.fehler().beschreibung();
      EXPECT_EQ(*e, *r);
    }
  }
  EXPECT_TRUE(weitergeleitet(PORT)) << regeln();

  laufzeit_->blockierend_ausfuehren(w->beenden());
  EXPECT_FALSE(w->abbildung());
  EXPECT_FALSE(weitergeleitet(PORT)) << regeln();
  // Looks for any forwarding at all, so a rule left behind under another external port would be
  // noticed too.
  EXPECT_EQ(regeln().find("dnat"), std::string::npos) << regeln();
}

// Runs the test once per protocol, alone, so none can be covered by another. The function gives
// the runs readable names instead of numbers.
INSTANTIATE_TEST_SUITE_P(Verfahren, Abbilden, ::testing::Values(Verfahren::Pcp, Verfahren::NatPmp, Verfahren::Upnp),
                         [](const auto& info) {
                           return info.param == Verfahren::Pcp      ? "Pcp"
                                  : info.param == Verfahren::NatPmp ? "NatPmp"
                                                                    : "Upnp";
                         });

// The router goes away: a renewal reports the loss; it comes back: a later
// renewal maps anew, and the close removes that mapping.
TEST_F(Portweiterleitung_Test, RouterWegUndWiederNeuAbgebildet) {
  router_starten(Router::Erlaubt);
  hinein();
  std::mutex m;
  std::vector<Ergebnis<Abbildung>> erneuert;
  auto w = Portweiterleitung::erstellen(laufzeit_->ausfuehrer(),
                                        einstellungen({Verfahren::Pcp, Verfahren::NatPmp, Verfahren::Upnp}, 2s),
                                        [&](const Ergebnis<Abbildung>& r) {
                                          std::lock_guard<std::mutex> s(m);
                                          erneuert.push_back(r);
                                        });
  auto r = laufzeit_->blockierend_ausfuehren(w->starten());
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_EQ(r->verfahren, Verfahren::Pcp);

  router_anhalten();
  // False as long as nothing has been reported, so a wait for either outcome needs a real report.
  // Only the latest one counts, because earlier successes stay in the list.
  auto letztes_ok = [&](bool ok) {
    std::lock_guard<std::mutex> s(m);
    return !erneuert.empty() && erneuert.back().ok() == ok;
  };
  ASSERT_TRUE(warten_bis([&] { return letztes_ok(false); }));
  {
    std::lock_guard<std::mutex> s(m);
    EXPECT_EQ(erneuert.back().fehler().text(), "keine Portweiterleitung");
  }
  // After the loss, the old mapping must no longer be offered as valid.
  EXPECT_FALSE(w->abbildung());

  router_starten(Router::Erlaubt);
  ASSERT_TRUE(warten_bis([&] { return letztes_ok(true); }));
  {
    std::lock_guard<std::mutex> s(m);
    // The mapping made anew has the same external address and port as the one that was lost.
    EXPECT_EQ(erneuert.back()->aussen, r->aussen);
  }
  EXPECT_TRUE(weitergeleitet(PORT)) << regeln();
  laufzeit_->blockierend_ausfuehren(w->beenden());
  EXPECT_FALSE(weitergeleitet(PORT)) << regeln();
}

// No router that maps, or one that refuses: "keine Portweiterleitung" with
// each protocol's reason, and the router's rules stay as they were. The
// refusal is asked through UPnP only: miniupnpd answers a denied NAT-PMP
// request only after trying every other port.
TEST_F(Portweiterleitung_Test, OhneRouterKeineAbbildung) {
  struct Fall {
    Router router;
    std::vector<Verfahren> verfahren;
    std::vector<std::string> gruende;
  };
  // The case without a router has to come first, because the miniupnpd started for the second
  // keeps running until TearDown.
  const std::vector<Fall> faelle = {
      {Router::Keiner,
       {Verfahren::Pcp, Verfahren::NatPmp, Verfahren::Upnp},
       {"PCP: Router spricht kein PCP", "NAT-PMP: Router spricht kein NAT-PMP", "UPnP: kein Internet-Gateway gefunden"}},
      {Router::Verweigert, {Verfahren::Upnp}, {"UPnP: Router verweigert die Weiterleitung"}}};
  for (const Fall& fall : faelle) {
    SCOPED_TRACE(static_cast<int>(fall.router));
    router_starten(fall.router);
    // Only once: a second call would store the computer's namespace as the way back and replace
    // the run time.
    if (!laufzeit_) hinein();
    // Taken after the router has started, so whatever miniupnpd sets up for itself does not count
    // as a change.
    const std::string vorher = lesen("ip netns exec " + router_ + " nft list ruleset");
    auto w = Portweiterleitung::erstellen(laufzeit_->ausfuehrer(), einstellungen(fall.verfahren));
    auto r = laufzeit_->blockierend_ausfuehren(w->starten());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.fehler().text(), "keine Portweiterleitung");
    const std::string grund = r.fehler().beschreibung();
    // text() holds just the general message; the reason per protocol appears in the full
    // description, and each expected one must be there.
    for (const auto& g : fall.gruende) EXPECT_NE(grund.find(g), std::string::npos) << grund;
    EXPECT_FALSE(w->abbildung());
    laufzeit_->blockierend_ausfuehren(w->beenden());
    // Compares the complete rule set, so a leftover in any chain would show, not only in the one
    // that regeln reads.
    EXPECT_EQ(lesen("ip netns exec " + router_ + " nft list ruleset"), vorher);
  }
}

}  // namespace
}  // namespace fennik::plattform::portweiterleitung

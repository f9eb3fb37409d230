/*
 * Builds a small internet from Linux network namespaces: a bridge as the public net and, for each
 * site, a NAT router with one computer behind it. Setup commands run as child processes that are
 * waited for, while servers stay running as Prozess objects that their owner stops. Welt::bauen
 * has to come first, because servers, neighbours and the second address are all added to the
 * public namespace it creates. Names of namespaces and folders carry the process id, which lets a
 * later world remove what a crashed process left behind.
 */
#include "tests/netzwelt/welt.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <asio/io_context.hpp>

#include "plattform/turn/stun.h"

namespace fennik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::make_address_v4;
using asio::ip::udp;

namespace {

constexpr const char* NETNS_ORDNER = "/run/netns";
constexpr const char* PRAEFIX = "fnw";

// execv does no PATH search, so the full path is worked out before the fork. A name that contains
// a slash is passed on unchecked; if it is missing, the child ends with 127.
std::string programm(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* ordner : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    auto p = fs::path(ordner) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  throw std::runtime_error("Programm fehlt: " + name);
}

// An empty name gives -1, which the callers take as "stay in the current namespace". Close-on-exec
// keeps the descriptor out of the program that is started.
int ns_oeffnen(const std::string& ns) {
  if (ns.empty()) return -1;
  int fd = open((fs::path(NETNS_ORDNER) / ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Namensraum " + ns);
  return fd;
}

// Forks; the child enters `ns_fd` (when >= 0), takes `aus` as stdout and
// stderr and runs `argv`. Only async-signal-safe calls after the fork.
pid_t kind_starten(const std::string& pfad, int ns_fd, const std::vector<std::string>& argv, int aus,
                   bool mit_elter_sterben) {
  // Built before the fork because allocating is not async-signal-safe. The pointers refer to the
  // strings in argv, and execv needs the null at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t elter = getpid();
  pid_t pid = fork();
  // The parent leaves here, with the child's pid or with -1 when the fork failed; checking that is
  // up to the caller.
  if (pid != 0) return pid;
  if (mit_elter_sterben) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would ever come. A
    // changed parent pid shows that case.
    if (getppid() != elter) _exit(126);
  }
  // The exit codes tell the failures before the program runs apart: 126 for a lost parent, 125 for
  // the namespace, 127 for execv.
  if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(125);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  // The copies made by dup2 do not inherit close-on-exec, so the output stays open across execv
  // although aus itself is closed there.
  dup2(aus, 1);
  dup2(aus, 2);
  execv(pfad.c_str(), args.data());
  _exit(127);
}

std::string zusammen(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Signal 0 only tests for existence. An error other than ESRCH, such as EPERM for another user's
// process, still means that the pid is in use.
bool lebt(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The pid in `name` = `praefix` + pid + "-" + anything; 0 when it has none.
pid_t pid_in(const std::string& name, const std::string& praefix) {
  if (name.rfind(praefix, 0) != 0) return 0;
  auto strich = name.find('-', praefix.size());
  // At least one digit and at most nine, so the number fits a 32-bit pid_t. For "fnw4711-0-netz"
  // with the prefix "fnw" the dash is at index 7, which leaves four digits and gives 4711.
  if (strich == std::string::npos || strich == praefix.size() || strich - praefix.size() > 9) return 0;
  pid_t pid = 0;
  for (auto i = praefix.size(); i < strich; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// Namespaces and folders of ours whose process is gone: a test that crashed
// left them.
void verwaiste_entfernen() {
  // With an error code, a missing folder gives an empty loop instead of an exception.
  std::error_code f;
  for (const auto& e : fs::directory_iterator(NETNS_ORDNER, f)) {
    std::string name = e.path().filename().string();
    pid_t pid = pid_in(name, PRAEFIX);
    // Our own pid counts as alive, so other worlds of this same process are left alone.
    if (pid <= 0 || lebt(pid)) continue;
    try {
      ausfuehren("", {"ip", "netns", "del", name});
    } catch (...) {
      // Another process removed it first.
    }
  }
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(f), f)) {
    std::string name = e.path().filename().string();
    // A name can match only one of the two prefixes; the other call returns 0, and the maximum
    // picks the real pid.
    pid_t pid = std::max(pid_in(name, "fennik-welt-"), pid_in(name, "fennik-coturn-"));
    if (pid > 0 && !lebt(pid)) fs::remove_all(e.path(), f);
  }
}

// A fresh folder in the temp folder, named with our pid so that the next
// world can tell whether it was left behind.
fs::path neuer_ordner(const std::string& art) {
  // mkdtemp replaces the six X in place, so the string holds the final path afterwards.
  std::string muster = (fs::temp_directory_path() / (art + "-" + std::to_string(getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(muster.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return muster;
}

// Keeps several worlds of one process apart: with pid 4711 their names start with fnw4711-0-,
// fnw4711-1- and so on.
std::atomic<int> welt_zaehler{0};

}  // namespace

void betreten(const std::string& ns) {
  int fd = ns_oeffnen(ns);
  if (fd < 0) return;
  // Moves only the calling thread; the other threads of the process stay in their namespace.
  int r = setns(fd, CLONE_NEWNET);
  // Saved at once, since close may overwrite errno.
  int e = errno;
  close(fd);
  if (r != 0) throw std::system_error(e, std::generic_category(), "setns " + ns);
}

// Runs a command to its end and throws with everything it printed unless it exits with 0. An empty
// ns runs it in the caller's namespace.
void ausfuehren(const std::string& ns, const std::vector<std::string>& argv) {
  const std::string pfad = programm(argv.at(0));
  std::array<int, 2> rohr{};
  if (pipe2(rohr.data(), O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  int fd = -1;
  try {
    fd = ns_oeffnen(ns);
  } catch (...) {
    close(rohr[0]);
    close(rohr[1]);
    throw;
  }
  pid_t pid = kind_starten(pfad, fd, argv, rohr[1], false);
  if (fd >= 0) close(fd);
  // Our copy of the write end has to go before the loop below, or read would never see the end of
  // the output.
  close(rohr[1]);
  std::string ausgabe;
  std::array<char, 512> puffer{};
  // Reads until the end before waiting: a child that prints more than the pipe holds would block,
  // and waitpid would then never return.
  for (ssize_t n; (n = read(rohr[0], puffer.data(), puffer.size())) > 0;) ausgabe.append(puffer.data(), n);
  close(rohr[0]);
  int status = 0;
  // A failed fork and a death by signal count as failures too. The pid is tested first, because
  // waitpid(-1) would reap some other child.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error((ns.empty() ? "" : "[" + ns + "] ") + zusammen(argv) + " scheitert: " + ausgabe);
}

Prozess::Prozess(const std::string& ns, const std::vector<std::string>& argv, const fs::path& protokoll) {
  const std::string pfad = programm(argv.at(0));
  int aus = open(protokoll.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (aus < 0) throw std::system_error(errno, std::generic_category(), protokoll.string());
  int fd = -1;
  try {
    fd = ns_oeffnen(ns);
  } catch (...) {
    close(aus);
    throw;
  }
  // The death signal is tied to the thread that forks, not to the whole process, so the thread
  // that creates a Prozess has to live as long as the server is needed.
  pid_ = kind_starten(pfad, fd, argv, aus, true);
  if (fd >= 0) close(fd);
  close(aus);
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
}

Prozess::~Prozess() { beenden(); }

bool Prozess::laeuft() {
  if (pid_ <= 0) return false;
  // A match means the child has been reaped and its pid may be given out again. Setting -1 keeps
  // beenden from signalling a stranger.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

// Asks with SIGTERM, polls every 10 ms for about 10 seconds, then kills. Does nothing when the
// process has already been reaped, so the destructor may follow an explicit call.
void Prozess::beenden() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto ende = std::chrono::steady_clock::now() + 10s;
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > ende) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

// The work guard keeps run() from returning while the context has nothing to do. The constructor
// waits on the promise, so work posted afterwards runs inside the namespace, and a failure to
// enter it is thrown in the caller's thread.
Lauf::Lauf(const std::string& ns) : arbeit_(asio::make_work_guard(ctx_)) {
  std::promise<void> drin;
  auto fertig = drin.get_future();
  faden_ = std::thread([this, ns, drin = std::move(drin)]() mutable {
    try {
      betreten(ns);
    } catch (...) {
      drin.set_exception(std::current_exception());
      return;
    }
    drin.set_value();
    ctx_.run();
  });
  try {
    fertig.get();
  } catch (...) {
    // The destructor does not run for a constructor that throws, and destroying a thread that is
    // still joinable would end the program.
    faden_.join();
    throw;
  }
}

Lauf::~Lauf() {
  arbeit_.reset();
  // Makes run() return without waiting for outstanding operations; otherwise a pending receive
  // could hold up the join.
  ctx_.stop();
  faden_.join();
}

Coturn::Coturn(std::string ns, udp::endpoint adresse, const std::vector<std::string>& zusatz)
    : ns_(std::move(ns)), adresse_(std::move(adresse)) {
  ordner_ = neuer_ordner("fennik-coturn");
  protokoll_ = ordner_ / "turn.log";
  const std::string ip = adresse_.address().to_string();
  {
    // The block closes the file, so the whole configuration is on disk before the server reads it.
    std::ofstream conf(ordner_ / "turnserver.conf");
    conf << "listening-ip=" << ip << "\nrelay-ip=" << ip << "\nlistening-port=" << adresse_.port() << "\n"
         << "realm=fennik.test\nlt-cred-mech\nuser=" << BENUTZER << ":" << PASSWORT << "\nfingerprint\n"
         << "no-tls\nno-dtls\nno-tcp\nno-tcp-relay\nno-cli\nno-rfc5780\n"
         << (adresse_.address().is_loopback() ? "allow-loopback-peers\n" : "")
         << "log-file=" << protokoll_.string() << "\nsimple-log\nno-stdout-log\n"
         << "pidfile=" << (ordner_ / "turn.pid").string() << "\n"
         << "userdb=" << (ordner_ / "turndb").string() << "\n";
    for (const auto& z : zusatz) conf << z << "\n";
  }
  prozess_ = std::make_unique<Prozess>(
      ns_, std::vector<std::string>{PROGRAMM, "-c", (ordner_ / "turnserver.conf").string()}, ordner_ / "ausgabe.log");

  // It listens once a Binding is answered.
  asio::io_context ctx;
  // A socket belongs to the network namespace it was created in, wherever it is used later. Port 0
  // lets the kernel choose a free one.
  auto s = im(ns_, [&] { return udp::socket(ctx, udp::endpoint(adresse_.address(), 0)); });
  // A lost or unanswered request must show up as an error on receive and lead to another try, not
  // block.
  s.non_blocking(true);
  plattform::turn::Nachricht n;
  n.transaktion = {1, 2, 3};
  auto anfrage = plattform::turn::kodieren(n);
  std::array<std::uint8_t, 1500> puffer{};
  const auto ende = std::chrono::steady_clock::now() + 60s;
  // Tries again about every 50 ms for up to 60 seconds, and gives up sooner if the process ends,
  // for example over an option it rejects.
  while (std::chrono::steady_clock::now() < ende && prozess_->laeuft()) {
    std::error_code f;
    s.send_to(asio::buffer(anfrage), adresse_, 0, f);
    std::this_thread::sleep_for(50ms);
    udp::endpoint von;
    if (s.receive_from(asio::buffer(puffer), von, 0, f) > 0 && !f) return;
  }
  std::error_code f;
  // The destructor will not run after this throw, so the folder is removed here; prozess_ is a
  // complete member and stops the server itself.
  fs::remove_all(ordner_, f);
  throw std::runtime_error("coturn antwortet nicht auf " + ip);
}

Coturn::~Coturn() {
  // The server goes first, because its log, pid file and user database are in the folder.
  prozess_.reset();
  std::error_code f;
  fs::remove_all(ordner_, f);
}

asio::ip::address_v4 Welt::server_adresse() { return make_address_v4("198.18.0.1"); }
asio::ip::address_v4 Welt::zweite_server_adresse() { return make_address_v4("198.18.1.1"); }

void Welt::zweite_server_adresse_anlegen() {
  ausfuehren("", {"ip", "-n", netz_, "addr", "add", zweite_server_adresse().to_string() + "/24", "dev", "bruecke"});
  for (const auto& s : standorte_)
    ausfuehren("", {"ip", "-n", s.router, "route", "add", "198.18.1.0/24", "via", server_adresse().to_string(),
                    "dev", "wan"});
}

std::unique_ptr<Welt> Welt::bauen(const std::vector<Nat>& nats, std::string& grund) {
  if (nats.size() > 200) throw std::invalid_argument("zu viele Standorte");
  verwaiste_entfernen();
  // Owned from here on, so that an exception in a later step runs the destructor and removes what
  // was already made.
  auto w = std::unique_ptr<Welt>(new Welt);
  w->praefix_ = PRAEFIX + std::to_string(getpid()) + "-" + std::to_string(welt_zaehler++) + "-";
  w->netz_ = w->neuer_name("netz");
  try {
    ausfuehren("", {"ip", "netns", "add", w->netz_});
  } catch (const std::exception& e) {
    // Only this first step is reported through grund. Once one namespace could be made, later
    // failures are thrown.
    grund = std::string("Netz-Namensräume gehen hier nicht (root und ip netns nötig): ") + e.what();
    return nullptr;
  }
  w->namensraeume_.push_back(w->netz_);
  w->ordner_ = neuer_ordner("fennik-welt");

  const auto& n = w->netz_;
  ausfuehren("", {"ip", "-n", n, "link", "set", "lo", "up"});
  ausfuehren("", {"ip", "-n", n, "link", "add", "name", "bruecke", "type", "bridge"});
  ausfuehren("", {"ip", "-n", n, "addr", "add", server_adresse().to_string() + "/24", "dev", "bruecke"});
  ausfuehren("", {"ip", "-n", n, "link", "set", "bruecke", "up"});
  for (Nat nat : nats) w->standort_bauen(nat);
  return w;
}

std::string Welt::neuer_name(const std::string& rolle) { return praefix_ + rolle; }

void Welt::standort_bauen(Nat nat) {
  const auto i = standorte_.size();
  const std::string nr = std::to_string(i);
  Standort s{nat, neuer_name("r" + nr), neuer_name("c" + nr),
             make_address_v4("198.18.0." + std::to_string(2 + i)),
             make_address_v4("198.19." + std::to_string(1 + i) + ".2")};
  const std::string lan = "198.19." + std::to_string(1 + i) + ".";
  for (const auto* ns : {&s.router, &s.rechner}) {
    ausfuehren("", {"ip", "netns", "add", *ns});
    // Noted right after its creation, so the destructor removes it even if the next command
    // throws.
    namensraeume_.push_back(*ns);
    ausfuehren("", {"ip", "-n", *ns, "link", "set", "lo", "up"});
  }
  // Interface names may have at most 15 characters, so the bridge port gets this short name
  // instead of the namespace's long one.
  const std::string port = "r" + nr;
  const auto& r = s.router;
  const auto& c = s.rechner;
  // Both ends are created directly in their namespaces, so every router can call its interface wan
  // without a clash.
  ausfuehren("", {"ip", "link", "add", "wan", "netns", r, "type", "veth", "peer", "name", port, "netns", netz_});
  ausfuehren("", {"ip", "-n", netz_, "link", "set", port, "master", "bruecke", "up"});
  ausfuehren("", {"ip", "-n", r, "addr", "add", s.oeffentlich.to_string() + "/24", "dev", "wan"});
  ausfuehren("", {"ip", "-n", r, "link", "set", "wan", "up"});
  ausfuehren("", {"ip", "link", "add", "lan", "netns", r, "type", "veth", "peer", "name", "lan", "netns", c});
  ausfuehren("", {"ip", "-n", r, "addr", "add", lan + "1/24", "dev", "lan"});
  ausfuehren("", {"ip", "-n", r, "link", "set", "lan", "up"});
  ausfuehren("", {"ip", "-n", c, "addr", "add", lan + "2/24", "dev", "lan"});
  ausfuehren("", {"ip", "-n", c, "link", "set", "lan", "up"});
  ausfuehren("", {"ip", "-n", c, "route", "add", "default", "via", lan + "1"});
  // Forwarding is a setting of each network namespace, so it is run inside the router and leaves
  // the host alone.
  ausfuehren(r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});

  // Unasked traffic from the wan is dropped before conntrack keeps it: an
  // early punch from the other side must not take the port our own punch
  // is about to use.
  const auto regeln = ordner_ / ("nat" + nr + ".nft");
  {
    std::ofstream f(regeln);
    // Plain masquerade keeps the source port when it is free, while fully-random picks a new one.
    // The input chain covers packets for the router itself, the forward chain those bound for the
    // computer; replies to traffic from inside are not new and pass.
    f << "table ip nat {\n  chain post {\n    type nat hook postrouting priority srcnat;\n"
      << "    oifname \"wan\" masquerade" << (nat == Nat::Zufall ? " fully-random" : "") << "\n  }\n}\n"
      << "table inet wand {\n"
      << "  chain ein {\n    type filter hook input priority filter;\n    iifname \"wan\" ct state new drop\n  }\n"
      << "  chain weiter {\n    type filter hook forward priority filter;\n    iifname \"wan\" ct state new drop\n  }\n"
      << "}\n";
  }
  ausfuehren(r, {"nft", "-f", regeln.string()});
  // r and c refer into s, so it is moved only after their last use.
  standorte_.push_back(std::move(s));
}

// Puts a namespace straight on the bridge, with no router or NAT in between. The caller picks an
// unused address from the bridge's /24 and gets back the namespace's name.
std::string Welt::nachbar_bauen(asio::ip::address_v4 adresse) {
  // A plain switch for the local network: without a multicast querier on it,
  // a snooping bridge would forget a member whose link went down and up.
  if (nachbarn_ == 0) ausfuehren("", {"ip", "-n", netz_, "link", "set", "bruecke", "type", "bridge", "mcast_snooping", "0"});
  const std::string nr = std::to_string(nachbarn_++);
  const std::string ns = neuer_name("n" + nr);
  ausfuehren("", {"ip", "netns", "add", ns});
  namensraeume_.push_back(ns);
  ausfuehren("", {"ip", "-n", ns, "link", "set", "lo", "up"});
  const std::string port = "n" + nr;
  ausfuehren("", {"ip", "link", "add", "eth", "netns", ns, "type", "veth", "peer", "name", port, "netns", netz_});
  ausfuehren("", {"ip", "-n", netz_, "link", "set", port, "master", "bruecke", "up"});
  ausfuehren("", {"ip", "-n", ns, "addr", "add", adresse.to_string() + "/24", "dev", "eth"});
  ausfuehren("", {"ip", "-n", ns, "link", "set", "eth", "up"});
  return ns;
}

// The table and chain names have to match the upnp_ lines of miniupnpd_konfig, since the daemon
// puts its rules into these chains.
std::string miniupnpd_regeln(const std::string& maskieren_auf) {
  std::string t = R"(table inet fennik {
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
)";
  // Comes after the jump, so the daemon's own postrouting rules are tried before the general
  // masquerade. An empty name leaves masquerading out.
  if (!maskieren_auf.empty()) t += "    oifname \"" + maskieren_auf + "\" masquerade\n";
  t += R"(  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";
  return t;
}

std::string miniupnpd_konfig(const Miniupnpd& m) {
  std::string k = "ext_ifname=" + m.aussen + "\n";
  if (!m.aussen_adresse.empty()) k += "ext_ip=" + m.aussen_adresse + "\n";
  // min_lifetime=1: PCP grants the short leases the renewal tests ask for.
  k += "listening_ip=" + m.lan +
       "\nhttp_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=no\n"
       "notify_interval=60\nclean_ruleset_interval=600\nmin_lifetime=1\n"
       "upnp_table_name=fennik\nupnp_nat_table_name=fennik\nupnp_forward_chain=miniupnpd\n"
       "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
       "uuid=3e4f1a52-7d3c-4a10-9b1e-000000000001\n"
       "lease_file=" + m.leases.string() + "\n";
  // The first matching rule decides, so the permission has to precede the general deny. With
  // erlaubt empty, every mapping request is refused.
  if (!m.erlaubt.empty()) k += "allow 1024-65535 " + m.erlaubt + " 1024-65535\n";
  k += "deny 0-65535 0.0.0.0/0 0-65535\n";
  return k;
}

const Coturn& Welt::turn_starten(const std::vector<std::string>& zusatz) {
  // The old server must be gone first, since the new one binds the same address and port.
  // References from an earlier call end here.
  turn_.reset();
  turn_ = std::make_unique<Coturn>(netz_, udp::endpoint(server_adresse(), 3478), zusatz);
  return *turn_;
}

Prozess& Welt::starten(const std::string& ns, const std::vector<std::string>& argv) {
  // The list only grows until the destructor, so its size gives each log a new number, starting
  // with prozess0.log.
  auto protokoll = ordner_ / ("prozess" + std::to_string(prozesse_.size()) + ".log");
  prozesse_.push_back(std::make_unique<Prozess>(ns, argv, protokoll));
  // The list holds pointers, so this reference stays valid when later starts make it grow.
  return *prozesse_.back();
}

Welt::~Welt() {
  // Servers stop before the namespaces are deleted: a network namespace lives on without its name
  // while a process is still in it.
  turn_.reset();
  prozesse_.clear();
  for (auto it = namensraeume_.rbegin(); it != namensraeume_.rend(); ++it) {
    try {
      ausfuehren("", {"ip", "netns", "del", *it});
    } catch (...) {
      // Removed already; nothing is left to do.
    }
  }
  std::error_code f;
  // The folder's name is still empty when the first namespace could not be made.
  if (!ordner_.empty()) fs::remove_all(ordner_, f);
}

}  // namespace fennik::test

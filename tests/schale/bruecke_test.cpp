// The browser bridge as the page tests start it: a separate program on
// 127.0.0.1 that refuses what does not carry its token, its Host or its
// Origin, answers commands, streams events and ends through the tray.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../dienst/hilfe.h"
#include "plattform/schale/text.h"

namespace fennik::test {
namespace {

using dienst::test::TempOrdner;

// Stays at status 0 with empty strings when the connection fails. The head keeps its status line;
// the body is what came over the wire, with no chunked encoding undone.
struct Antwort {
  int status = 0;
  std::string kopf, koerper;
};

// One request over a fresh connection; `extra` holds further header lines.
// With `offen_halten` the request asks for no close: the client closes itself.
Antwort http(unsigned port, const std::string& methode, const std::string& pfad, const std::string& extra,
             const std::string& koerper = {}, const std::string& bis = {}, bool offen_halten = false) {
  Antwort a;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in ziel{};
  ziel.sin_family = AF_INET;
  ziel.sin_port = htons(static_cast<std::uint16_t>(port));
  ziel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ziel), sizeof ziel) != 0) {
    ::close(fd);
    return a;
  }
  // Host is not added here: `extra` must bring it, and each of its lines must end in \r\n, because
  // the next header follows directly.
  std::string anfrage = methode + " " + pfad + " HTTP/1.1\r\n" + (offen_halten ? "" : "Connection: close\r\n") + extra;
  if (!koerper.empty())
    anfrage += "Content-Type: application/json\r\nContent-Length: " + std::to_string(koerper.size()) + "\r\n";
  anfrage += "\r\n" + koerper;
  (void)::write(fd, anfrage.data(), anfrage.size());
  std::string alles;
  // The deadline covers the whole reply. Polling in steps of one second lets the loop check it
  // even while the server stays silent.
  const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < ende) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char puffer[4096];
    const ssize_t n = ::read(fd, puffer, sizeof puffer);
    if (n <= 0) break;
    alles.append(puffer, static_cast<std::size_t>(n));
    // An event stream or a connection held open has no end to wait for, so the text in `bis` ends
    // the reading. It is sought in everything received so far, head included, and is found even
    // when split over two reads.
    if (!bis.empty() && alles.find(bis) != std::string::npos) break;
  }
  ::close(fd);
  const auto trenner = alles.find("\r\n\r\n");
  // Without a blank line the separator is npos: all that came counts as head and the body stays
  // empty.
  a.kopf = alles.substr(0, trenner);
  if (trenner != std::string::npos) a.koerper = alles.substr(trenner + 4);
  // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11. A shorter answer leaves the status at
  // 0.
  if (alles.size() > 12) a.status = std::atoi(alles.substr(9, 3).c_str());
  return a;
}

// Starts the bridge anew for each test, in directories of its own, and reads port and token from
// the line it prints.
class Bruecke : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the fork, so the program finds the settings when it starts. The stored "de"
    // contradicts the "--lang EN" it gets, which lets a test see which one wins.
    std::filesystem::create_directories(daten.pfad() / "fennik");
    { std::ofstream(daten.pfad() / "fennik" / "einstellungen.json") << R"({"sprache":"de"})"; }
    int rohr[2];
    ASSERT_EQ(::pipe(rohr), 0);
    // The child's standard output becomes the pipe. If exec fails, _exit ends the copy at once, so
    // it does not go on running tests. The parent closes its own write end so that a dead child
    // shows as end of file instead of an endless wait.
    kind = ::fork();
    if (kind == 0) {
      ::dup2(rohr[1], 1);
      ::close(rohr[0]);
      ::setenv("XDG_DATA_HOME", daten.pfad().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", konfig.pfad().c_str(), 1);
      ::setenv("FENNIK_ADRESSORDNER", adressen.pfad().c_str(), 1);
      ::execl(FENNIK_BRUECKE, FENNIK_BRUECKE, "--lang", "EN", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(rohr[1]);
    FILE* aus = ::fdopen(rohr[0], "r");
    char zeile[512] = {};
    // Blocks until the program has printed its address, so no test sends a request before the port
    // is known.
    ASSERT_NE(std::fgets(zeile, sizeof zeile, aus), nullptr);
    std::fclose(aus);
    adresse = zeile;
    while (!adresse.empty() && adresse.back() == '\n') adresse.pop_back();
    // http://127.0.0.1:PORT/TOKEN/index.html
    const auto doppelpunkt = adresse.rfind(':');
    port = static_cast<unsigned>(std::stoul(adresse.substr(doppelpunkt + 1)));
    const auto schraeg = adresse.find('/', doppelpunkt);
    token = adresse.substr(schraeg + 1, adresse.find('/', schraeg + 1) - schraeg - 1);
    host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  // Also runs when SetUp failed. The check matters because kill with -1 would signal every process
  // the user owns.
  void TearDown() override {
    if (kind > 0) {
      ::kill(kind, SIGKILL);
      ::waitpid(kind, nullptr, 0);
    }
  }

  // Sends a command as the page would, with the matching Origin. `argumente` goes into the body as
  // raw text, so tests can send broken or very deep JSON. Refusals arrive with status 200 too, as
  // "fehler" in the reply.
  nlohmann::json befehl(const std::string& name, const std::string& argumente = "{}") {
    auto a = http(port, "POST", "/" + token + "/befehl",
                  host + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
                  R"({"befehl":")" + name + R"(","argumente":)" + argumente + "}");
    EXPECT_EQ(a.status, 200) << a.kopf;
    return nlohmann::json::parse(a.koerper, nullptr, false);
  }

  TempOrdner daten, konfig, adressen;
  pid_t kind = -1;
  std::string adresse, token, host;
  unsigned port = 0;
};

TEST_F(Bruecke, VerweigertOhneTokenMitFremdemHostOderFremderHerkunft) {
  const std::string seite = "/" + token + "/index.html";
  struct Fall {
    std::string pfad, kopf;
    int status;
  };
  const std::string p = std::to_string(port);
  // Besides the plain wrong token there is one of equal length and one that only begins with the
  // right token, which a prefix comparison would accept. "localhost" is refused although it names
  // the same machine. The 404 shows that an unknown path is reported as such once token and Host
  // are right.
  const Fall faelle[] = {
      {seite, host, 200},
      {"/index.html", host, 403},
      {"/" + std::string(token.size(), 'a') + "/index.html", host, 403},
      {"/" + token + "x/index.html", host, 403},
      {seite, "Host: localhost:" + p + "\r\n", 403},
      {seite, "Host: fremd.example\r\n", 403},
      {seite, "", 400},  // HTTP/1.1 without Host: refused by the server itself
      {seite, host + "Origin: http://fremd.example\r\n", 403},
      {seite, host + "Origin: http://127.0.0.1:" + p + "\r\n", 200},
      {"/" + token + "/test/protokoll", host + "Origin: null\r\n", 403},
      {"/" + token + "/gibt-es-nicht.js", host, 404},
  };
  for (const auto& f : faelle) EXPECT_EQ(http(port, "GET", f.pfad, f.kopf).status, f.status) << f.pfad << " " << f.kopf;
  // A command from a foreign page never runs.
  auto fremd = http(port, "POST", "/" + token + "/befehl", host + "Origin: http://fremd.example\r\n",
                    R"({"befehl":"name_setzen","argumente":{"name":"X"}})");
  EXPECT_EQ(fremd.status, 403);
}

// Clients that keep their connection open and then close it, and event
// streams they leave: the program keeps no socket of them.
TEST_F(Bruecke, VerlasseneVerbindungenLassenKeinenSocketZurueck) {
  // Counts the entries in the child's /proc fd directory whose link begins with "socket:". A
  // descriptor that closes between listing and reading sets the error code and is skipped.
  const auto sockets = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(kind) + "/fd", ec)) {
      const auto ziel = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && ziel.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
  };
  EXPECT_EQ(befehl("vorgaben")["antwort"]["lang"], "en");
  // Taken after one answered command, so that sockets a first call leaves open belong to the
  // baseline.
  const int vorher = sockets();
  // Twenty connections are dropped in all. The search texts end each read, since the server is not
  // asked to close.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(http(port, "GET", "/" + token + "/index.html", host, {}, "</html>", true).status, 200);
    // Left once the stream has begun.
    EXPECT_EQ(http(port, "GET", "/" + token + "/ereignisse", host, {}, ": an", true).status, 200);
  }
  // The program learns of a closed peer only some time later, so the count is polled until it is
  // back at the baseline.
  EXPECT_TRUE(warten_bis([&] { return sockets() <= vorher; }, std::chrono::seconds(30)))
      << sockets() << " sockets, " << vorher << " before";
}

// Depth 2 gives "[[]]".
std::string verschachtelt(int tiefe) { return std::string(tiefe, '[') + std::string(tiefe, ']'); }

TEST(AufrufLesen, HuelleUndTiefe) {
  using plattform::schale::AUFRUF_TIEFE_MAX;
  struct Fall {
    std::string koerper;
    bool gelesen;
    std::string argumente;
  };
  // The limit applies to the arguments alone: AUFRUF_TIEFE_MAX arrays pass although the enclosing
  // object adds a level, and one more is refused. Absent arguments read as "{}". The string case
  // ends in an escaped quote, which a scanner must not take for the end of the string.
  const Fall faelle[] = {
      {R"({"befehl":"vorgaben","argumente":{"a":[1,"x"]}})", true, R"({"a":[1,"x"]})"},
      {R"({"befehl":"vorgaben"})", true, "{}"},
      {R"({"befehl":"x","argumente":)" + verschachtelt(AUFRUF_TIEFE_MAX) + "}", true, verschachtelt(AUFRUF_TIEFE_MAX)},
      {R"({"befehl":"x","argumente":)" + verschachtelt(AUFRUF_TIEFE_MAX + 1) + "}", false, ""},
      {R"({"befehl":"x","argumente":)" + verschachtelt(100000) + "}", false, ""},
      {R"({"befehl":"x","argumente":)" + std::string(100000, '[') + "}", false, ""},
      // Brackets inside strings do not count.
      {R"({"befehl":"x","argumente":")" + std::string(1000, '[') + R"(\""})", true,
       "\"" + std::string(1000, '[') + "\\\"\""},
      {R"({"befehl":1})", false, ""},
      {R"(["befehl"])", false, ""},
      {R"({"befehl":"x")", false, ""},
      {"", false, ""},
  };
  for (const auto& f : faelle) {
    auto a = plattform::schale::aufruf_lesen(f.koerper);
    // Only the first 80 characters go into the message, as some bodies hold 100,000 brackets.
    ASSERT_EQ(a.has_value(), f.gelesen) << f.koerper.substr(0, 80);
    if (a) {
      EXPECT_EQ(a->argumente, f.argumente);
    }
  }
  // The same limit on bare text, without the enclosing object.
  EXPECT_FALSE(plattform::schale::tiefe_erlaubt(verschachtelt(AUFRUF_TIEFE_MAX + 1)));
  EXPECT_TRUE(plattform::schale::tiefe_erlaubt(verschachtelt(AUFRUF_TIEFE_MAX)));
}

// JSON nested 100,000 deep once took the bridge down; now it is refused and
// the bridge answers the next call.
TEST_F(Bruecke, TiefVerschachtelterAufrufWirdAbgelehnt) {
  EXPECT_EQ(befehl("vorgaben", verschachtelt(100000))["fehler"], "Aufruf unlesbar");
  // Braces that never close must be refused as well, not only balanced nesting.
  EXPECT_EQ(befehl("vorgaben", std::string(100000, '{'))["fehler"], "Aufruf unlesbar");
  EXPECT_EQ(befehl("vorgaben")["antwort"]["lang"], "en");
}

// One run from loading the page to the end of the program. The tray step has to come last, since
// nothing answers after it.
TEST_F(Bruecke, SeiteBefehleEreignisseUndBeenden) {
  auto seite = http(port, "GET", "/" + token + "/index.html", host);
  EXPECT_NE(seite.kopf.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << seite.kopf;
  EXPECT_NE(seite.koerper.find("bruecke.js"), std::string::npos);
  auto bruecke = http(port, "GET", "/" + token + "/bruecke.js", host);
  EXPECT_NE(bruecke.koerper.find("EventSource"), std::string::npos);

  // "--lang" before the stored language, any letter case.
  EXPECT_EQ(befehl("vorgaben")["antwort"]["lang"], "en");
  EXPECT_EQ(befehl("Ansicht")["fehler"], "Unbekannter Befehl: Ansicht");
  EXPECT_EQ(befehl("name_setzen", R"({"name":"?"})")["fehler"], "name_leer");
  auto protokoll = nlohmann::json::parse(http(port, "GET", "/" + token + "/test/protokoll", host).koerper);
  EXPECT_EQ(protokoll["tray"]["oeffnen"], "Open Fennik");

  // The first view comes without any change.
  auto strom = http(port, "GET", "/" + token + "/ereignisse", host, {}, "\"ansicht\"");
  EXPECT_NE(strom.koerper.find(R"("ereignis":"ansicht")"), std::string::npos) << strom.koerper;

  EXPECT_EQ(http(port, "POST", "/" + token + "/test/tray", host, R"({"eintrag":"beenden"})").status, 200);
  // Waits for the program to end by itself; the checks below tell a regular exit with 0 from death
  // by a signal.
  int status = -1;
  ::waitpid(kind, &status, 0);
  // The child is already reaped, so TearDown must not signal its number, which the system may have
  // given to another process.
  kind = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fennik::test

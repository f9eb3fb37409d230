// What a stranger can make a computer hold before it is known: the first
// message of every endpoint that strangers reach (the service's greeting,
// the hallo of a quick send's and of a pairing's code endpoint), dialled
// from new keys on loopback and written byte by byte.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "../kopplung/koppelhilfe.h"
#include "../spitze.h"
#include "code/codeschluessel.h"
#include "code/verbindungscode.h"
#include "dienst/ansprechen.h"
#include "dienst/gruss.h"
#include "hilfe.h"
#include "kopplung/angebot.h"
#include "plattform/laufzeit/frist.h"
#include "proto/rahmen.h"
#include "schnell/sendung.h"

namespace fennik::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plattform::laufzeit::mit_frist;
using proto::Anliegen;
using proto::Grund;
using proto::KURZ_MAX;
using proto::Nachricht;
using fennik::test::spitze_bytes;
using fennik::test::spitze_zuruecksetzen;

// The endpoints' own wait for a first message: a refusal that comes only
// after it was no refusal of the frame.
constexpr auto ERSTE_FRIST = 15s;
constexpr std::uint32_t ANGEKUENDIGT = 60u << 20;

std::string kopf(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The whole frame of `n`.
std::string rahmen(const Nachricht& n) {
  auto r = proto::rahmen_bilden(n);
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

struct Ziel {
  netz::Schluessel id;
  std::string_view alpn;
  std::vector<asio::ip::udp::endpoint> hinweise;
};

// One stranger: a new key, one connection, one stream.
struct Fremder {
  netz::Endpunkt endpunkt;
  netz::Verbindung verbindung;
  plattform::quic::Strom strom;
};

asio::awaitable<Ergebnis<Fremder>> fremd_waehlen(Ziel ziel) {
  const std::vector<std::string_view> keine;
  auto e = co_await netz::endpunkt_binden(std::nullopt, keine);
  if (!e) co_return std::move(e).fehler();
  auto v = co_await mit_frist(fennik::test::GEDULD, e->verbinden(ziel.id, ziel.hinweise, ziel.alpn));
  if (!v) {
    co_await e->schliessen();
    co_return std::move(v).fehler();
  }
  auto s = co_await v->strom_oeffnen();
  if (!s) {
    co_await e->schliessen();
    co_return std::move(s).fehler();
  }
  co_return Fremder{std::move(*e), std::move(*v), std::move(*s)};
}

asio::awaitable<Ergebnis<>> roh_schreiben(Fremder& f, const std::string& bytes) {
  co_return co_await f.strom.senden.alles_schreiben(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Writes `bytes` as a stranger and reads the one answer; an error when the
// stream ends without one.
asio::awaitable<Ergebnis<Nachricht>> fremd_senden(Ziel ziel, std::string bytes) {
  auto f = co_await fremd_waehlen(std::move(ziel));
  if (!f) co_return std::move(f).fehler();
  Ergebnis<Nachricht> antwort = Fehler::text("nicht geschrieben");
  if (auto w = co_await roh_schreiben(*f, bytes); w)
    antwort = co_await mit_frist(fennik::test::GEDULD, proto::nachricht_lesen(f->strom.empfangen));
  f->verbindung.schliessen(0, "ende");
  co_await f->endpunkt.schliessen();
  co_return antwort;
}

class ErsteNachricht : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FENNIK_ADRESSORDNER", adressen.pfad().c_str(), 1);
    laufzeit.starten();
    a_id = a.schluessel_setzen();
    b_id = b.schluessel_setzen();
    a.einstellungen_aendern([&](dienst::Speicher& s) { s.partner.push_back({b_id, "Bert", std::nullopt}); });
    b.einstellungen_aendern([&](dienst::Speicher& s) { s.partner.push_back({a_id, "Anna", std::nullopt}); });
    a.starten();
    b.starten();
  }
  void TearDown() override {
    if (sendung.sitzung) schnell::sendesitzung_abbrechen(*sendung.sitzung);
    kopplung::versuch_abbrechen(*versuch);
    // The offers' tasks close their endpoints; let them before the run time goes.
    std::this_thread::sleep_for(500ms);
  }

  template <class T>
  T ausfuehren(asio::awaitable<T> a) {
    return laufzeit.blockierend_ausfuehren(std::move(a));
  }

 public:
  Ziel dienst_ziel() {
    return {a.dienst->endpunkt.id(), netz::ALPN_ABGLEICH,
            {{asio::ip::address_v4::loopback(), a.dienst->endpunkt.port()}}};
  }
  // A quick send of one file; the code endpoint to dial.
  Ziel sendung_ziel(std::string& pruefung) {
    dienst::test::TempOrdner& q = quelle;
    schreiben(q.pfad() / "a.txt", "alpha");
    schnell::SendeOptionen o;
    o.online_frist = 5s;
    auto r = ausfuehren(schnell::sendung_starten({q.pfad() / "a.txt"}, "Anna", [](schnell::SendeEreignis) {}, o));
    EXPECT_TRUE(r) << r.fehler().beschreibung();
    if (!r) return {};
    sendung = std::move(*r);
    return code_ziel(sendung.code, pruefung);
  }
  // A pairing offer of a; the code endpoint to dial.
  Ziel kopplung_ziel(std::string& pruefung) {
    kopplung::KoppelFristen f;
    f.online = f.strom = f.hallo = ERSTE_FRIST;
    auto r = ausfuehren(kopplung::kopplung_anbieten(koppelmelder, platz, a.dienst, versuch, f));
    EXPECT_TRUE(r) << r.fehler().beschreibung();
    if (!r) return {};
    return code_ziel(*r, pruefung);
  }
  static Ziel code_ziel(const std::string& text, std::string& pruefung) {
    auto c = code::code_lesen(text);
    EXPECT_TRUE(c);
    if (!c) return {};
    pruefung = c->pruefung;
    return {code::code_id_ableiten(c->kennung), netz::ALPN_CODE, {}};
  }

 protected:
  dienst::test::TempOrdner adressen, quelle;
  plattform::laufzeit::Laufzeit laufzeit{4, 4};
  Rechner a{laufzeit, "Anna"};
  Rechner b{laufzeit, "Bert"};
  std::string a_id, b_id;
  schnell::SendeStart sendung;
  std::shared_ptr<kopplung::test::AufzeichnenderKoppelMelder> koppelmelder =
      std::make_shared<kopplung::test::AufzeichnenderKoppelMelder>();
  std::shared_ptr<kopplung::AntwortPlatz> platz = std::make_shared<kopplung::AntwortPlatz>();
  std::shared_ptr<kopplung::VersuchPlatz> versuch = std::make_shared<kopplung::VersuchPlatz>();
};

// The first message a name is padded into, and the answer it gets.
struct Leser {
  const char* name;
  std::function<Ziel(ErsteNachricht&, std::string& pruefung)> ziel;
  std::function<Nachricht(const std::string& pruefung, std::string name)> nachricht;
  Grund antwort;
};

// A message whose body has exactly `laenge` bytes, the name grown to fit.
Nachricht mit_laenge(const Leser& l, const std::string& pruefung, std::size_t laenge) {
  const std::size_t huelle = rahmen(l.nachricht(pruefung, "")).size() - 4;
  return l.nachricht(pruefung, std::string(laenge - huelle, 'n'));
}

std::string falsch(const std::string& pruefung) { return pruefung == "000" ? "001" : "000"; }

// Every reader of a first message refuses a frame beyond a few names at its
// header, before any body byte, and a body one byte too long; a message at
// the limit is still answered.
TEST_F(ErsteNachricht, HatBeiFremdenEineKleineGrenze) {
  const Leser leser[] = {
      {"Gruss des Dienstes", [](ErsteNachricht& t, std::string&) { return t.dienst_ziel(); },
       [](const std::string&, std::string name) -> Nachricht {
         return Nachricht::Gruss{proto::PROTOKOLLVERSION, std::move(name), Anliegen::Gruss{}};
       },
       Grund::NichtGekoppelt},
      {"Hallo der Sendung", [](ErsteNachricht& t, std::string& p) { return t.sendung_ziel(p); },
       [](const std::string& p, std::string name) -> Nachricht {
         return Nachricht::Hallo{proto::PROTOKOLLVERSION, proto::HalloArt::Senden, falsch(p), std::move(name), false};
       },
       Grund::FalscherCode},
      {"Hallo der Kopplung", [](ErsteNachricht& t, std::string& p) { return t.kopplung_ziel(p); },
       [](const std::string& p, std::string name) -> Nachricht {
         return Nachricht::Hallo{proto::PROTOKOLLVERSION, proto::HalloArt::Koppeln, falsch(p), std::move(name), false};
       },
       Grund::FalscherCode},
  };
  for (const auto& l : leser) {
    SCOPED_TRACE(l.name);
    std::string pruefung;
    const Ziel ziel = l.ziel(*this, pruefung);
    struct Fall {
      const char* name;
      std::string bytes;
      bool beantwortet;
    };
    const Fall faelle[] = {
        {"nur ein Kopf, 60 MiB angekuendigt", kopf(ANGEKUENDIGT), false},
        {"ein Byte zu lang", rahmen(mit_laenge(l, pruefung, KURZ_MAX + 1)), false},
        {"genau an der Grenze", rahmen(mit_laenge(l, pruefung, KURZ_MAX)), true},
        {"gueltig", rahmen(l.nachricht(pruefung, "Fremd")), true},
    };
    for (const auto& f : faelle) {
      SCOPED_TRACE(f.name);
      const auto start = std::chrono::steady_clock::now();
      auto antwort = ausfuehren(fremd_senden(ziel, f.bytes));
      if (f.beantwortet) {
        ASSERT_TRUE(antwort) << antwort.fehler().beschreibung();
        ASSERT_TRUE(antwort->ist<Nachricht::Abgelehnt>());
        EXPECT_EQ(antwort->als<Nachricht::Abgelehnt>()->grund, l.antwort);
        continue;
      }
      // The stream ends without an answer, and not by the endpoint's wait
      // for the rest of the frame.
      ASSERT_FALSE(antwort);
      EXPECT_FALSE(antwort.fehler().hat_ioart(IoArt::Zeitablauf)) << antwort.fehler().beschreibung();
      EXPECT_LT(std::chrono::steady_clock::now() - start, ERSTE_FRIST);
    }
  }
}

// Runs the stranger helper against `ziel` and waits for it; its exit status.
int fremde_laufen_lassen(const std::string& id, std::uint16_t port, int anzahl, std::uint32_t laenge) {
  const std::string port_text = std::to_string(port), anzahl_text = std::to_string(anzahl),
                    laenge_text = std::to_string(laenge);
  const pid_t kind = ::fork();
  if (kind == 0) {
    ::execl(FENNIK_FREMDE_HILFE, FENNIK_FREMDE_HILFE, id.c_str(), port_text.c_str(), anzahl_text.c_str(),
            laenge_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto bis = std::chrono::steady_clock::now() + fennik::test::GEDULD;
  int status = 0;
  while (::waitpid(kind, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > bis) {
      ::kill(kind, SIGKILL);
      ::waitpid(kind, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 64 strangers from a process of their own, the most two addresses may hold
// at once, each announce a frame of 60 MiB and send nothing more: the
// service holds next to nothing for them, and a partner still greets it.
TEST_F(ErsteNachricht, VieleFremdeKostenDenDienstWenig) {
  constexpr int FREMDE = 64;
  spitze_zuruecksetzen();
  const std::uint64_t vorher = spitze_bytes();
  // Exit code 0: every stream ended without an answer.
  EXPECT_EQ(fremde_laufen_lassen(a_id, a.dienst->endpunkt.port(), FREMDE, ANGEKUENDIGT), 0);
  const std::uint64_t nachher = spitze_bytes();
  std::cout << "Spitze des Dienstes vorher " << (vorher >> 20) << " MiB, mit " << FREMDE << " Fremden "
            << (nachher >> 20) << " MiB\n";
  // Reserved up front, the announced frames alone would be 3.75 GiB; the
  // connections themselves cost a few MiB (tens under the sanitizers).
  EXPECT_LT(nachher, vorher + (64u << 20));

  auto gruss = ausfuehren(dienst::partner_ansprechen(b.dienst, a_id, Anliegen::Gruss{}));
  ASSERT_TRUE(gruss) << gruss.fehler().beschreibung();
  EXPECT_FALSE(*gruss);
  EXPECT_TRUE(dienst::online_pruefen(*a.dienst, b_id));
}

}  // namespace
}  // namespace fennik::app::test

#include "plattform/dht/dht.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gnutls/crypto.h>

#include "plattform/quic/adresseintrag.h"

namespace fennik::plattform::dht {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using quic::Identitaet;

// A small DHT of its own on loopback. Each node on its own 127.0.N.1, so
// that libtorrent's one-node-per-/24 rules let them all into each other's
// routing tables.
constexpr int KNOTEN = 6;
constexpr auto GEDULD = 60s;

class DhtNetz : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < KNOTEN; ++i) {
      Einstellungen e;
      e.lauschen = adresse(i) + ":0";
      // Everyone joins through the first node.
      if (i > 0) e.knoten = {adresse(0) + ":" + std::to_string(netz_[0]->port())};
      e.auffrischen = 600s;
      e.neuversuch = 500ms;
      e.suchfrist = 30s;
      auto d = Dht::starten(e);
      ASSERT_TRUE(d) << d.fehler().beschreibung();
      netz_.push_back(*d);
    }
    // The others join through the first one as through a router, which they
    // keep out of their routing tables; it takes them into its own a few
    // seconds after they asked it.
    const auto ende = std::chrono::steady_clock::now() + GEDULD;
    while (netz_[0]->knotenzahl() < 1 && std::chrono::steady_clock::now() < ende) std::this_thread::sleep_for(50ms);
    ASSERT_GE(netz_[0]->knotenzahl(), 1);
  }
  static void TearDownTestSuite() { netz_.clear(); }
  static std::string adresse(int i) { return "127.0." + std::to_string(i + 1) + ".1"; }

  static std::optional<Fund> suchen(Dht& d, const Schluessel& k) {
    auto versprechen = std::make_shared<std::promise<std::optional<Fund>>>();
    auto zukunft = versprechen->get_future();
    d.suchen(k, [versprechen](std::optional<Fund> f) { versprechen->set_value(std::move(f)); });
    EXPECT_EQ(zukunft.wait_for(GEDULD), std::future_status::ready);
    return zukunft.get();
  }

  // Waits until the publication of `k` on `d` has finished more than
  // `vorher` puts, the last one taken by at least one node.
  static Stand warten_auf_put(Dht& d, const Schluessel& k, std::uint64_t vorher) {
    const auto ende = std::chrono::steady_clock::now() + GEDULD;
    std::optional<Stand> s;
    while (std::chrono::steady_clock::now() < ende) {
      s = d.stand(k);
      if (s && s->fertige_puts > vorher && s->erfolge > 0) return *s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "kein Put angekommen";
    return s.value_or(Stand{});
  }

  // What the endpoint takes from a value found under `k`: a well-formed
  // record of that very key.
  static std::optional<quic::Adresseintrag> eintrag_von(const Schluessel& k, const std::optional<Fund>& f) {
    if (!f) return std::nullopt;
    auto e = quic::adresseintrag_lesen(f->wert);
    if (!e || e->id != k) return std::nullopt;
    return *e;
  }

  static std::vector<std::shared_ptr<Dht>> netz_;
};

std::vector<std::shared_ptr<Dht>> DhtNetz::netz_;

std::vector<std::uint8_t> eintrag(const Identitaet& id, std::uint16_t port) {
  return quic::adresseintrag_kodieren(
      quic::adresseintrag_signieren(id, {{make_address("192.0.2.7"), port}, {make_address("2001:db8::7"), port}},
                                    quic::jetzt_ms()));
}

TEST_F(DhtNetz, EintragUeberEinenAnderenKnotenGefunden) {
  auto id = Identitaet::neu();
  netz_[1]->veroeffentlichen(id.saat(), [&id] { return eintrag(id, 4433); });
  auto s = warten_auf_put(*netz_[1], id.oeffentlich(), 0);
  EXPECT_GT(s.folge, 0);

  auto f = suchen(*netz_[KNOTEN - 1], id.oeffentlich());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->folge, s.folge);
  auto e = eintrag_von(id.oeffentlich(), f);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->adressen.size(), 2u);
  EXPECT_EQ(e->adressen[0], udp::endpoint(make_address("192.0.2.7"), 4433));
  netz_[1]->zurueckziehen(id.oeffentlich());
}

// The largest value we allow is one the nodes still store.
TEST_F(DhtNetz, GroessterWertWirdGenommen) {
  auto id = Identitaet::neu();
  const std::vector<std::uint8_t> wert(MAX_WERT_BYTES - 4, 'x');  // "996:" and the bytes
  netz_[2]->veroeffentlichen(id.saat(), [wert] { return wert; });
  warten_auf_put(*netz_[2], id.oeffentlich(), 0);
  auto f = suchen(*netz_[4], id.oeffentlich());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->wert, wert);
}

TEST_F(DhtNetz, UnbekannterSchluesselGibtNichts) {
  auto id = Identitaet::neu();
  EXPECT_FALSE(suchen(*netz_[2], id.oeffentlich()));
}

// A record copied under another key is found there, but is no record of
// that key; under the key it names stands only what its owner put there.
TEST_F(DhtNetz, FremderEintragGiltNichtAlsUnserer) {
  auto opfer = Identitaet::neu();
  auto faelscher = Identitaet::neu();
  auto kopie = eintrag(opfer, 1);
  netz_[2]->veroeffentlichen(faelscher.saat(), [kopie] { return kopie; });
  warten_auf_put(*netz_[2], faelscher.oeffentlich(), 0);

  auto unter_faelscher = suchen(*netz_[3], faelscher.oeffentlich());
  ASSERT_TRUE(unter_faelscher);
  EXPECT_FALSE(eintrag_von(faelscher.oeffentlich(), unter_faelscher));
  EXPECT_FALSE(suchen(*netz_[3], opfer.oeffentlich()));

  netz_[1]->veroeffentlichen(opfer.saat(), [&opfer] { return eintrag(opfer, 2); });
  warten_auf_put(*netz_[1], opfer.oeffentlich(), 0);
  auto e = eintrag_von(opfer.oeffentlich(), suchen(*netz_[4], opfer.oeffentlich()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->adressen[0].port(), 2);
  netz_[1]->zurueckziehen(opfer.oeffentlich());
  netz_[2]->zurueckziehen(faelscher.oeffentlich());
}

// A node speaking KRPC itself, to put what our Dht never would: an item
// under one key signed by another.
class Roh {
 public:
  explicit Roh(udp::endpoint ziel) : sock_(ctx_, udp::endpoint(make_address("127.0.0.1"), 0)), ziel_(ziel) {
    sock_.non_blocking(true);
  }

  // The write token for the item of `k` with our salt.
  std::optional<std::string> token(const Schluessel& k) {
    std::string ziel = sha1(text(k) + std::string(SALZ));
    auto a = fragen("d1:ad2:id20:" + ID + "6:target20:" + ziel + "e1:q3:get2:roi1e1:t2:aa1:y1:qe", "aa");
    if (!a) return std::nullopt;
    auto bei = a->find("5:token");
    if (bei == std::string::npos) return std::nullopt;
    bei += 7;
    auto doppelpunkt = a->find(':', bei);
    auto n = std::stoul(a->substr(bei, doppelpunkt - bei));
    return a->substr(doppelpunkt + 1, n);
  }

  // Puts `wert` under `k` with signature `sig`; the whole answer.
  std::optional<std::string> put(const Schluessel& k, std::int64_t folge, const std::string& wert,
                                 const quic::Signatur& sig, const std::string& token) {
    std::string salz(SALZ);
    return fragen("d1:ad2:id20:" + ID + "1:k32:" + text(k) + "4:salt" + std::to_string(salz.size()) + ":" + salz +
                  "3:seqi" + std::to_string(folge) + "e3:sig64:" + text(sig) + "5:token" +
                  std::to_string(token.size()) + ":" + token + "1:v" + std::to_string(wert.size()) + ":" + wert +
                  "e1:q3:put2:roi1e1:t2:bb1:y1:qe",
                  "bb");
  }

  // What BEP 44 signs for our salt.
  static std::string signiert(std::int64_t folge, const std::string& wert) {
    std::string salz(SALZ);
    return "4:salt" + std::to_string(salz.size()) + ":" + salz + "3:seqi" + std::to_string(folge) + "e1:v" +
           std::to_string(wert.size()) + ":" + wert;
  }

 private:
  template <class A>
  static std::string text(const A& a) {
    return std::string(a.begin(), a.end());
  }
  static std::string sha1(const std::string& s) {
    std::string aus(20, '\0');
    gnutls_hash_fast(GNUTLS_DIG_SHA1, s.data(), s.size(), aus.data());
    return aus;
  }
  // One query, answered within a few seconds or not at all. Marked
  // read-only (BEP 43), though not every node heeds that.
  std::optional<std::string> fragen(const std::string& anfrage, const std::string& t) {
    std::error_code f;
    sock_.send_to(asio::buffer(anfrage), ziel_, 0, f);
    std::array<char, 1500> puffer{};
    const auto ende = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < ende) {
      udp::endpoint von;
      std::size_t n = sock_.receive_from(asio::buffer(puffer), von, 0, f);
      std::string a(puffer.data(), f ? 0 : n);
      if (!f && a.find("1:t2:" + t) != std::string::npos && a.find("1:y1:q") == std::string::npos) return a;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  inline static const std::string ID = std::string(20, 'r');
  asio::io_context ctx_;
  udp::socket sock_;
  udp::endpoint ziel_;
};

// A network of its own: the hand-made node stays in routing tables after it
// is gone, and lookups of later tests would wait for it.
class DhtNetzRoh : public DhtNetz {};

// The nodes themselves refuse an item under our key that another key
// signed; the same put signed by us is taken (so the message was sound).
TEST_F(DhtNetzRoh, GefaelschteSignaturNimmtKeinKnoten) {
  auto opfer = Identitaet::neu();
  auto faelscher = Identitaet::neu();
  Roh roh({make_address(adresse(0)), netz_[0]->port()});
  auto token = roh.token(opfer.oeffentlich());
  ASSERT_TRUE(token);
  auto v = eintrag(faelscher, 9);
  std::string wert(v.begin(), v.end());
  auto nachricht = Roh::signiert(5, wert);
  auto gefaelscht = faelscher.signieren(std::span(reinterpret_cast<const std::uint8_t*>(nachricht.data()), nachricht.size()));
  auto a = roh.put(opfer.oeffentlich(), 5, wert, gefaelscht, *token);
  ASSERT_TRUE(a);
  EXPECT_NE(a->find("1:y1:e"), std::string::npos) << *a;
  EXPECT_FALSE(suchen(*netz_[4], opfer.oeffentlich()));

  auto echt = opfer.signieren(std::span(reinterpret_cast<const std::uint8_t*>(nachricht.data()), nachricht.size()));
  a = roh.put(opfer.oeffentlich(), 5, wert, echt, *token);
  ASSERT_TRUE(a);
  EXPECT_NE(a->find("1:y1:r"), std::string::npos) << *a;
}

TEST_F(DhtNetz, NeuerWertMitHoehererFolgeWirdGesehen) {
  auto id = Identitaet::neu();
  auto port = std::make_shared<std::atomic<int>>(1000);
  netz_[3]->veroeffentlichen(id.saat(), [&id, port] { return eintrag(id, static_cast<std::uint16_t>(port->load())); });
  auto erst = warten_auf_put(*netz_[3], id.oeffentlich(), 0);
  auto e = eintrag_von(id.oeffentlich(), suchen(*netz_[0], id.oeffentlich()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->adressen[0].port(), 1000);

  *port = 2000;
  netz_[3]->neu_veroeffentlichen(id.oeffentlich());
  auto dann = warten_auf_put(*netz_[3], id.oeffentlich(), erst.fertige_puts);
  EXPECT_GT(dann.folge, erst.folge);
  auto f = suchen(*netz_[5], id.oeffentlich());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->folge, dann.folge);
  e = eintrag_von(id.oeffentlich(), f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->adressen[0].port(), 2000);
  netz_[3]->zurueckziehen(id.oeffentlich());
}

// A value that no node would store is not put, and the publication says why.
// Alerts do not tell walks apart: the quick end of one walk must not end
// the wait of a caller whose own walk is still under way, so a later walk's
// value still reaches it.
TEST(Dht, NichtsGefundenErstWennJederGangEndet) {
  // A node that answers the second `get` it is asked, with no value, and no
  // other query.
  asio::io_context kontext;
  udp::socket halb(kontext, udp::endpoint(make_address("127.0.15.1"), 0));
  std::atomic<int> gets{0};
  std::atomic<bool> aus{false};
  std::thread knoten([&] {
    std::array<char, 1500> puffer{};
    while (!aus) {
      pollfd p{halb.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      udp::endpoint von;
      std::error_code f;
      auto n = halb.receive_from(asio::buffer(puffer), von, 0, f);
      const std::string q(puffer.data(), f ? 0 : n);
      auto get = q.find("1:q3:get");
      if (get == std::string::npos || ++gets != 2) continue;
      auto t = q.find("1:t", get);
      if (t == std::string::npos) continue;
      auto doppelpunkt = q.find(':', t + 3);
      auto laenge = std::stoul(q.substr(t + 3, doppelpunkt - t - 3));
      const std::string antwort = "d1:rd2:id20:" + std::string(20, 'h') + "e1:t" + std::to_string(laenge) + ":" +
                                  q.substr(doppelpunkt + 1, laenge) + "1:y1:re";
      halb.send_to(asio::buffer(antwort), von, 0, f);
    }
  });
  struct Aus {
    std::atomic<bool>& aus;
    std::thread& t;
    ~Aus() {
      aus = true;
      t.join();
    }
  } aus_am_ende{aus, knoten};

  Einstellungen e;
  e.lauschen = "127.0.13.1:0";
  auto wurzel = Dht::starten(e);
  ASSERT_TRUE(wurzel) << wurzel.fehler().beschreibung();
  const std::string zu_wurzel = "127.0.13.1:" + std::to_string((*wurzel)->port());
  e.lauschen = "127.0.14.1:0";
  e.knoten = {zu_wurzel};
  e.neuversuch = 200ms;
  auto halter = Dht::starten(e);
  ASSERT_TRUE(halter) << halter.fehler().beschreibung();
  e.lauschen = "127.0.16.1:0";
  e.knoten = {"127.0.15.1:" + std::to_string(halb.local_endpoint().port()), zu_wurzel};
  auto sucher = Dht::starten(e);
  ASSERT_TRUE(sucher) << sucher.fehler().beschreibung();

  auto warten = [](auto bedingung) {
    const auto ende = std::chrono::steady_clock::now() + GEDULD;
    while (!bedingung() && std::chrono::steady_clock::now() < ende) std::this_thread::sleep_for(10ms);
    return bedingung();
  };
  auto id = Identitaet::neu();
  std::vector<std::shared_ptr<std::promise<std::optional<Fund>>>> gefunden;
  auto suchen = [&] {
    gefunden.push_back(std::make_shared<std::promise<std::optional<Fund>>>());
    (*sucher)->suchen(id.oeffentlich(), [p = gefunden.back()](std::optional<Fund> f) { p->set_value(std::move(f)); },
                      true);
  };
  // The first walk waits for the half node; the second ends at once, with nothing.
  suchen();
  ASSERT_TRUE(warten([&] { return gets >= 1; }));
  suchen();
  ASSERT_TRUE(warten([&] { return gets >= 2; }));
  (*halter)->veroeffentlichen(id.saat(), [&id] { return eintrag(id, 7); });
  ASSERT_TRUE(warten([&] {
    auto st = (*halter)->stand(id.oeffentlich());
    return st && st->erfolge > 0;
  }));
  // A third walk brings the value, to every caller still waiting.
  suchen();
  for (auto& p : gefunden) {
    auto z = p->get_future();
    ASSERT_EQ(z.wait_for(GEDULD), std::future_status::ready);
    auto f = z.get();
    ASSERT_TRUE(f);
    auto e = quic::adresseintrag_lesen(f->wert);
    EXPECT_TRUE(e && e->id == id.oeffentlich());
  }
}

TEST(Dht, ZuGrosserWertWirdNichtGesetzt) {
  Einstellungen e;
  e.lauschen = "127.0.13.1:0";
  auto d = Dht::starten(e);
  ASSERT_TRUE(d) << d.fehler().beschreibung();
  auto id = Identitaet::neu();
  (*d)->veroeffentlichen(id.saat(), [] { return std::vector<std::uint8_t>(MAX_WERT_BYTES - 4 + 1, 'x'); });
  const auto ende = std::chrono::steady_clock::now() + GEDULD;
  std::optional<Stand> s;
  while (!(s = (*d)->stand(id.oeffentlich()), s && s->fehler) && std::chrono::steady_clock::now() < ende)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s && s->fehler);
  EXPECT_EQ(s->fehler->text(), "DHT-Wert zu groß");
  EXPECT_EQ(s->folge, 0);
}

// Without any call the value goes out again on the schedule, each time with
// a greater sequence number.
TEST(Dht, VeroeffentlichtNachPlanWieder) {
  Einstellungen e;
  e.lauschen = "127.0.9.1:0";
  auto ziel = Dht::starten(e);
  ASSERT_TRUE(ziel) << ziel.fehler().beschreibung();
  e.lauschen = "127.0.10.1:0";
  e.knoten = {"127.0.9.1:" + std::to_string((*ziel)->port())};
  e.auffrischen = 200ms;
  auto quelle = Dht::starten(e);
  ASSERT_TRUE(quelle) << quelle.fehler().beschreibung();

  auto id = Identitaet::neu();
  (*quelle)->veroeffentlichen(id.saat(), [&id] { return eintrag(id, 7); });
  std::int64_t folge = 0;
  const auto ende = std::chrono::steady_clock::now() + GEDULD;
  std::uint64_t gesehen = 0;
  while (gesehen < 3 && std::chrono::steady_clock::now() < ende) {
    auto s = (*quelle)->stand(id.oeffentlich());
    if (s && s->fertige_puts > gesehen) {
      EXPECT_GT(s->folge, folge);
      folge = s->folge;
      gesehen = s->fertige_puts;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(gesehen, 3u);
}

// Nodes from the environment serve when the settings name none.
TEST(Dht, KnotenAusDerUmgebung) {
  Einstellungen e;
  e.lauschen = "127.0.11.1:0";
  auto ziel = Dht::starten(e);
  ASSERT_TRUE(ziel) << ziel.fehler().beschreibung();
  std::string knoten = ",127.0.11.1:" + std::to_string((*ziel)->port()) + ",";
  setenv("FENNIK_DHT_KNOTEN", knoten.c_str(), 1);
  e.lauschen = "127.0.12.1:0";
  auto quelle = Dht::starten(e);
  setenv("FENNIK_DHT_KNOTEN", "kaputt", 1);
  auto kaputt = Dht::starten(e);
  unsetenv("FENNIK_DHT_KNOTEN");
  ASSERT_TRUE(quelle) << quelle.fehler().beschreibung();
  EXPECT_FALSE(kaputt);
  // The node joined through it: so it knows the node.
  const auto ende = std::chrono::steady_clock::now() + GEDULD;
  while ((*ziel)->knotenzahl() < 1 && std::chrono::steady_clock::now() < ende) std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*ziel)->knotenzahl(), 1);
}

// Settings that cannot work are refused at the start with a clear error.
TEST(Dht, UnbrauchbareEinstellungenKlarAbgelehnt) {
  struct Fall {
    const char* lauschen;
    std::vector<std::string> knoten;
    const char* text;
  };
  const std::vector<Fall> faelle = {
      {"192.0.2.1:0", {}, "DHT startet nicht"},  // not ours: binding fails, nothing is sent
      {"127.0.0.1:0", {"127.0.0.1"}, "DHT-Knoten ungültig"},
      {"127.0.0.1:0", {"127.0.0.1:70000"}, "DHT-Knoten ungültig"},
  };
  for (const auto& f : faelle) {
    Einstellungen e;
    e.lauschen = f.lauschen;
    e.knoten = f.knoten;
    auto d = Dht::starten(e);
    ASSERT_FALSE(d) << f.lauschen;
    EXPECT_EQ(d.fehler().text(), f.text);
  }
}

}  // namespace
}  // namespace fennik::plattform::dht

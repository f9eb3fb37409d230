// The client against a server played by the test, by explicit time.

#include "plattform/turn/klient.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fennik::plattform::turn {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// These addresses come from ranges reserved for documentation. Nothing reaches a network, since
// datagrams are passed between client and server as byte vectors.
const udp::endpoint SERVER(make_address("192.0.2.1"), 3478);
// Same IP as the server but another port. That is a valid relay, whereas the server's own IP and
// port together are refused.
const udp::endpoint RELAY(make_address("192.0.2.1"), 50000);
const udp::endpoint WIR(make_address("198.51.100.4"), 40000);
const udp::endpoint PEER(make_address("203.0.113.9"), 4433);
constexpr const char* REALM = "fennik.test";

// Name and password must match those from which Server derives its key, or no signed message would
// verify on either side.
KlientEinstellungen einstellungen(udp::endpoint server = SERVER) {
  KlientEinstellungen e;
  e.server = server;
  e.zugang = {"nutzer", "geheim"};
  return e;
}

// The server's side: reads what the client sent and answers it.
struct Server {
  std::string realm = REALM;
  // Derived once, from the default realm. A test that changes realm or password must set this
  // again, or the client will discard the signed answers.
  std::array<std::uint8_t, 16> schluessel = langzeitschluessel("nutzer", REALM, "geheim");
  std::string nonce = "n1";
  udp::endpoint relay = RELAY;
  // Put into every answer (after what it says itself).
  std::vector<std::pair<std::uint16_t, Bytes>> zusatz;

  static Gelesen gelesen(const Bytes& b) {
    auto g = lesen(b);
    EXPECT_TRUE(g);
    return *g;
  }
  // Builds an answer to a given request. Method and transaction are copied from the request so
  // that the client can match the two; the caller's attributes come first, then zusatz, and the
  // signature is made over the finished message.
  Bytes antwort(const Bytes& anfrage, Klasse k, const std::function<void(Nachricht&)>& fuellen,
                bool mit_schluessel = true) const {
    auto g = gelesen(anfrage);
    Nachricht n;
    n.klasse = k;
    n.methode = g.methode;
    n.transaktion = g.transaktion;
    fuellen(n);
    for (const auto& [typ, wert] : zusatz) n.anhaengen(typ, wert);
    return mit_schluessel ? kodieren(n, schluessel, true) : kodieren(n, {}, true);
  }
  // The code is split into its hundreds and the rest, as STUN encodes it: 437 becomes the bytes 4
  // and 37, followed by a short reason text.
  static void fehlercode(Nachricht& n, int code) {
    const std::uint8_t w[] = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100),
                              'n', 'e', 'i', 'n'};
    n.anhaengen(attribut::ERROR_CODE, w);
  }
  // Unsigned, because at the first 401 the client does not yet know the realm from which the key
  // is derived. With code 438 the same answer announces a new nonce.
  Bytes nicht_angemeldet(const Bytes& anfrage, int code = 401) const {
    return antwort(
        anfrage, Klasse::Fehler,
        [&](Nachricht& n) {
          fehlercode(n, code);
          n.anhaengen(attribut::REALM, realm);
          n.anhaengen(attribut::NONCE, nonce);
        },
        false);
  }
  Bytes zugeteilt(const Bytes& anfrage, std::uint32_t lebensdauer = 600) const {
    return antwort(anfrage, Klasse::Erfolg, [&](Nachricht& n) {
      n.anhaengen_adresse(attribut::XOR_RELAYED_ADDRESS, relay);
      n.anhaengen_adresse(attribut::XOR_MAPPED_ADDRESS, WIR);
      n.anhaengen_u32(attribut::LIFETIME, lebensdauer);
    });
  }
  // The lifetime is left out for answers that have none, such as the one to a permission request.
  Bytes erfolg(const Bytes& anfrage, std::optional<std::uint32_t> lebensdauer = {}) const {
    return antwort(anfrage, Klasse::Erfolg, [&](Nachricht& n) {
      if (lebensdauer) n.anhaengen_u32(attribut::LIFETIME, *lebensdauer);
    });
  }
  Bytes fehler(const Bytes& anfrage, int code) const {
    return antwort(anfrage, Klasse::Fehler, [&](Nachricht& n) { fehlercode(n, code); });
  }
};

// One datagram out, or a failure.
Bytes eines(Klient& k) {
  // Taking the output empties the queue, so a later call sees only what was sent since. With a
  // wrong count the failure is recorded and the test goes on with the first datagram or with empty
  // bytes.
  auto aus = k.ausgang_nehmen();
  EXPECT_EQ(aus.size(), 1u);
  return aus.empty() ? Bytes{} : aus.front();
}

// Couples one client with one played server. No clock is read: each call gets a time reckoned from
// t0, which lets tests cover minutes or an hour at once.
struct Lauf {
  explicit Lauf(udp::endpoint server = SERVER) : k(einstellungen(server)) {}
  Klient k;
  Server s;
  Zeit t0 = Zeit{} + 1000s;

  // Allocates through the 401 round; returns the event of the allocation.
  void zuteilen(std::uint32_t lebensdauer = 600) {
    k.starten(t0);
    auto erste = eines(k);
    // The first request must go out without credentials, since realm and nonce are learned only
    // from the 401.
    EXPECT_FALSE(Server::gelesen(erste).finden(attribut::USERNAME));
    k.empfangen(s.nicht_angemeldet(erste), t0);
    auto zweite = eines(k);
    auto g = Server::gelesen(zweite);
    EXPECT_EQ(g.text(attribut::USERNAME), "nutzer");
    EXPECT_EQ(g.text(attribut::NONCE), s.nonce);
    EXPECT_TRUE(integritaet_pruefen(zweite, g, s.schluessel));
    k.empfangen(s.zugeteilt(zweite, lebensdauer), t0);
    // In a helper, ASSERT leaves only the helper; the calling test would run on, though it is
    // already marked as failed. The whole exchange takes place at t0, so lifetimes count from
    // there.
    ASSERT_EQ(k.zustand(), Klient::Zustand::Zugeteilt);
  }
};

// Indications are encoded without a key, so the client can judge them only by their content, not
// by a signature.
Bytes data_hinweis(const udp::endpoint& von, const Bytes& nutzlast,
                   const std::vector<std::pair<std::uint16_t, Bytes>>& zusatz = {}) {
  Nachricht d;
  d.klasse = Klasse::Hinweis;
  d.methode = methode::DATA;
  d.anhaengen_adresse(attribut::XOR_PEER_ADDRESS, von);
  d.anhaengen(attribut::DATA, nutzlast);
  for (const auto& [typ, wert] : zusatz) d.anhaengen(typ, wert);
  return kodieren(d);
}

TEST(TurnKlient, ZuteilungMitNonceRunde) {
  Lauf l;
  l.zuteilen();
  EXPECT_EQ(l.k.relay(), RELAY);
  EXPECT_EQ(l.k.abgebildet(), WIR);
  auto e = l.k.ereignisse_nehmen();
  // A single event although two requests were needed: the 401 in between is part of the normal
  // course and is not reported.
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Klient::Zugeteilt>(e[0]));
  EXPECT_EQ(std::get<Klient::Zugeteilt>(e[0]).relay, RELAY);
  EXPECT_EQ(std::get<Klient::Zugeteilt>(e[0]).lebensdauer, 600s);
}

// An answer without our key (or with another) is nobody's answer.
TEST(TurnKlient, AntwortOhneGueltigenSchluesselZaehltNicht) {
  // The same request gets three answers in turn: signed with a foreign key, unsigned, and genuine.
  // The first two must not use up the transaction, or the genuine one would no longer be accepted.
  Lauf l;
  l.k.starten(l.t0);
  l.k.empfangen(l.s.nicht_angemeldet(eines(l.k)), l.t0);
  auto anfrage = eines(l.k);
  Server fremd;
  fremd.schluessel = langzeitschluessel("nutzer", REALM, "anders");
  l.k.empfangen(fremd.zugeteilt(anfrage), l.t0);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zuteilen);
  auto ohne = l.s.antwort(anfrage, Klasse::Erfolg, [](Nachricht& n) { n.anhaengen_u32(attribut::LIFETIME, 600); }, false);
  l.k.empfangen(ohne, l.t0);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zuteilen);
  l.k.empfangen(l.s.zugeteilt(anfrage), l.t0);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zugeteilt);
}

// A success to the first Allocate (sent before we have the key) cannot carry
// our key: it is nobody's answer, and the real 401 still counts.
TEST(TurnKlient, ErfolgOhneSchluesselAufErsteAnfrageZaehltNicht) {
  // The request is answered twice, first by the forged success and then by the 401. The client
  // must keep waiting after the first answer and must not report an event for it.
  Lauf l;
  l.k.starten(l.t0);
  auto erste = eines(l.k);
  l.k.empfangen(l.s.antwort(
                    erste, Klasse::Erfolg,
                    [&](Nachricht& n) {
                      n.anhaengen_adresse(attribut::XOR_RELAYED_ADDRESS, RELAY);
                      n.anhaengen_u32(attribut::LIFETIME, 600);
                    },
                    false),
                l.t0);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zuteilen);
  EXPECT_TRUE(l.k.ereignisse_nehmen().empty());
  l.k.empfangen(l.s.nicht_angemeldet(erste), l.t0);
  l.k.empfangen(l.s.zugeteilt(eines(l.k)), l.t0);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zugeteilt);
}

// What a hostile or broken server may answer to the allocation, each with
// our key on it: the client takes no such allocation and says why.
TEST(TurnKlient, FeindlicheZuteilungen) {
  const udp::endpoint LOOPBACK_SERVER(make_address("127.0.0.1"), 3478);
  // One character of two bytes. Repeated 127 times it gives 254 bytes, which tells a limit on
  // characters from one on bytes.
  const std::string e_acute = "\xc3\xa9";
  auto wiederholt = [](const std::string& s, int n) {
    std::string aus;
    for (int i = 0; i < n; ++i) aus += s;
    return aus;
  };
  // Each case changes the played server before the client starts. The client's own server address
  // matters as well, because a loopback relay is acceptable only from a server that is itself on
  // loopback.
  struct Fall {
    const char* name;
    std::function<void(Server&)> server;
    udp::endpoint klient_server = SERVER;
    const char* grund = nullptr;  // nullptr: allocated
  };
  const char* RELAY_UNBRAUCHBAR = "TURN-Server gibt unbrauchbare Relay-Adresse";
  auto relay = [](const char* ip, std::uint16_t port = 50000) {
    return [=](Server& s) { s.relay = udp::endpoint(make_address(ip), port); };
  };
  // Attribute types below 0x8000 must be understood by the receiver and those from there on may be
  // ignored: 0x7F31 spoils the answer, 0x8F31 does not. For realm and nonce 127 characters are the
  // last accepted length. A private relay address is allowed, since the server may stand in the
  // same network.
  const std::vector<Fall> faelle = {
      {"Relay 0.0.0.0", relay("0.0.0.0"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay ::", relay("::"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay Loopback von fernem Server", relay("127.0.0.1"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay ::1 von fernem Server", relay("::1"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay v4-mapped Loopback", relay("::ffff:127.0.0.1"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay Multicast", relay("224.0.0.251"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay Multicast v6", relay("ff02::1"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay Broadcast", relay("255.255.255.255"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay link-local", relay("169.254.7.7"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay link-local v6", relay("fe80::1"), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay Port 0", relay("192.0.2.1", 0), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay ist der Server selbst", relay("192.0.2.1", 3478), SERVER, RELAY_UNBRAUCHBAR},
      {"Relay ist der Loopback-Server selbst", relay("127.0.0.1", 3478), LOOPBACK_SERVER, RELAY_UNBRAUCHBAR},
      {"Relay Loopback vom Loopback-Server", relay("127.0.0.1"), LOOPBACK_SERVER, nullptr},
      {"Relay privat", relay("10.0.0.7"), SERVER, nullptr},
      {"unbekanntes Pflichtattribut",
       [](Server& s) { s.zusatz.push_back({0x7F31, Bytes{1, 2, 3, 4}}); }, SERVER,
       "TURN-Antwort mit unbekanntem Pflichtattribut"},
      {"Pflichtattribut 0x0000", [](Server& s) { s.zusatz.push_back({0x0000, Bytes{}}); }, SERVER,
       "TURN-Antwort mit unbekanntem Pflichtattribut"},
      {"unbekanntes freiwilliges Attribut", [](Server& s) { s.zusatz.push_back({0x8F31, Bytes{1}}); }, SERVER,
       nullptr},
      {"bekanntes Pflichtattribut (RESERVATION-TOKEN)",
       [](Server& s) { s.zusatz.push_back({0x0022, Bytes(8, 1)}); }, SERVER, nullptr},
      {"Realm mit 128 Zeichen", [&](Server& s) { s.realm = std::string(128, 'r'); }, SERVER,
       "TURN-Realm oder -Nonce zu lang"},
      {"Nonce mit 128 Zeichen", [&](Server& s) { s.nonce = std::string(128, 'n'); }, SERVER,
       "TURN-Realm oder -Nonce zu lang"},
      // One lead byte and 763 continuation bytes: few characters, too many bytes.
      {"Nonce mit 764 Bytes", [&](Server& s) { s.nonce = "\xc3" + std::string(763, '\x80'); }, SERVER,
       "TURN-Realm oder -Nonce zu lang"},
      {"Realm mit 127 Zeichen in 254 Bytes",
       [&](Server& s) { s.realm = wiederholt(e_acute, 127); }, SERVER, nullptr},
      {"Nonce mit 127 Zeichen", [&](Server& s) { s.nonce = std::string(127, 'n'); }, SERVER, nullptr},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Lauf l(f.klient_server);
    f.server(l.s);
    // The key depends on the realm, which the case may just have changed. With the old key a good
    // answer would be dropped, and the realm of 127 characters could not lead to an allocation.
    l.s.schluessel = langzeitschluessel("nutzer", l.s.realm, "geheim");
    l.k.starten(l.t0);
    l.k.empfangen(l.s.nicht_angemeldet(eines(l.k)), l.t0);
    // A realm or nonce that is too long already fails at the 401. The client is then in its pause
    // and has sent no second request that could be answered.
    if (l.k.zustand() == Klient::Zustand::Zuteilen) {
      auto anfrage = eines(l.k);
      l.k.empfangen(l.s.zugeteilt(anfrage), l.t0);
    }
    auto e = l.k.ereignisse_nehmen();
    // Holds for both outcomes: either the allocation or its loss is reported, and exactly once.
    ASSERT_EQ(e.size(), 1u);
    if (!f.grund) {
      EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zugeteilt);
      ASSERT_TRUE(std::holds_alternative<Klient::Zugeteilt>(e[0]));
      EXPECT_EQ(std::get<Klient::Zugeteilt>(e[0]).relay, l.s.relay);
      continue;
    }
    EXPECT_EQ(l.k.zustand(), Klient::Zustand::Pause);
    EXPECT_FALSE(l.k.relay());
    ASSERT_TRUE(std::holds_alternative<Klient::Verloren>(e[0]));
    EXPECT_EQ(std::get<Klient::Verloren>(e[0]).grund.text(), f.grund);
    Bytes ziel;
    // Without an allocation there is no relay to send through, so packing must refuse.
    EXPECT_FALSE(l.k.einpacken(PEER, Bytes{1}, ziel));
  }
}

// Data indications that no peer can honestly have sent are dropped.
TEST(TurnKlient, FeindlicheDatenHinweise) {
  const udp::endpoint LOOPBACK_SERVER(make_address("127.0.0.1"), 3478);
  const Bytes nutzlast = {1, 2, 3};
  struct Fall {
    const char* name;
    udp::endpoint klient_server;
    udp::endpoint von;
    std::vector<std::pair<std::uint16_t, Bytes>> zusatz;
    bool angenommen;
  };
  // Loopback is refused in several spellings, including the IPv4-mapped one, but allowed when the
  // server is on loopback too. Unknown attributes follow the same rule as in answers: a mandatory
  // one spoils the indication, an optional one does not.
  const std::vector<Fall> faelle = {
      {"Peer", SERVER, PEER, {}, true},
      {"Peer v6", SERVER, udp::endpoint(make_address("2001:db8::9"), 4433), {}, true},
      {"Peer Loopback", SERVER, udp::endpoint(make_address("127.0.0.1"), 4433), {}, false},
      {"Peer Loopback 127.5.5.5", SERVER, udp::endpoint(make_address("127.5.5.5"), 4433), {}, false},
      {"Peer ::1", SERVER, udp::endpoint(make_address("::1"), 4433), {}, false},
      {"Peer v4-mapped Loopback", SERVER, udp::endpoint(make_address("::ffff:127.0.0.1"), 4433), {}, false},
      {"Peer 0.0.0.0", SERVER, udp::endpoint(make_address("0.0.0.0"), 4433), {}, false},
      {"Peer ::", SERVER, udp::endpoint(make_address("::"), 4433), {}, false},
      {"Peer Multicast", SERVER, udp::endpoint(make_address("224.0.0.251"), 5353), {}, false},
      {"Peer Port 0", SERVER, udp::endpoint(PEER.address(), 0), {}, false},
      {"unbekanntes Pflichtattribut", SERVER, PEER, {{0x7F31, Bytes{1}}}, false},
      {"unbekanntes freiwilliges Attribut", SERVER, PEER, {{0x8F31, Bytes{1}}}, true},
      {"Loopback-Peer am Loopback-Server", LOOPBACK_SERVER, udp::endpoint(make_address("127.0.0.1"), 4433), {},
       true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Lauf l(f.klient_server);
    if (f.klient_server.address().is_loopback()) l.s.relay = udp::endpoint(make_address("127.0.0.1"), 50000);
    l.zuteilen();
    // Held in a variable because the payload is still read after empfangen has returned; a
    // temporary would be gone by then.
    const auto roh = data_hinweis(f.von, nutzlast, f.zusatz);
    auto daten = l.k.empfangen(roh, l.t0);  // a view into `roh`
    // No permission was asked for here, so the accepted cases also show that the client does not
    // tie incoming data to its own list of permissions.
    ASSERT_EQ(daten.has_value(), f.angenommen);
    if (daten) {
      EXPECT_EQ(daten->von, f.von);
      EXPECT_EQ(Bytes(daten->nutzlast.begin(), daten->nutzlast.end()), nutzlast);
    }
  }
}

// RFC 8489: sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, given up at 39.5 s;
// the next attempt follows after the pause.
TEST(TurnKlient, WiederholungenUndAufgeben) {
  Lauf l;
  l.k.starten(l.t0);
  auto erste = eines(l.k);
  // The gaps double from 0.5 s up to 16 s. After the last repeat the client waits only 8 s more,
  // which gives 31.5 + 8 = 39.5 s.
  const std::vector<std::chrono::milliseconds> sendungen = {500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
  for (auto t : sendungen) {
    EXPECT_EQ(l.k.naechste_frist(), l.t0 + t);
    // One millisecond early nothing may go out; this fixes the deadline from below, and the next
    // call fixes it from above.
    l.k.takt(l.t0 + t - 1ms);
    EXPECT_TRUE(l.k.ausgang_nehmen().empty());
    l.k.takt(l.t0 + t);
    // The repeat is the same byte for byte, transaction included, so a late answer to an earlier
    // copy still counts.
    EXPECT_EQ(eines(l.k), erste) << t.count();
  }
  EXPECT_EQ(l.k.naechste_frist(), l.t0 + 39500ms);
  l.k.takt(l.t0 + 39500ms);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Pause);
  auto e = l.k.ereignisse_nehmen();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Klient::Verloren>(e[0]));
  EXPECT_TRUE(std::get<Klient::Verloren>(e[0]).grund.hat_ioart(IoArt::Zeitablauf));
  EXPECT_TRUE(l.k.ausgang_nehmen().empty());
  // The pause is 30 s. The client then begins again by itself, without another call to starten.
  l.k.takt(l.t0 + 39500ms + 30s);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zuteilen);
  EXPECT_EQ(Server::gelesen(eines(l.k)).methode, methode::ALLOCATE);
}

TEST(TurnKlient, FalschesPasswortIstEndgueltig) {
  Lauf l;
  l.k.starten(l.t0);
  l.k.empfangen(l.s.nicht_angemeldet(eines(l.k)), l.t0);
  // The same 401 now answers a request that carried name and password, so it no longer means "log
  // in first" but "refused".
  l.k.empfangen(l.s.nicht_angemeldet(eines(l.k)), l.t0);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Abgelehnt);
  auto e = l.k.ereignisse_nehmen();
  ASSERT_EQ(e.size(), 1u);
  const auto& grund = std::get<Klient::Verloren>(e[0]).grund;
  EXPECT_EQ(grund.text(), "TURN-Zugang abgelehnt");
  EXPECT_TRUE(grund.hat_ioart(IoArt::KeinZugriff));
  // Without a deadline the caller has nothing to wait for. Even an hour later the client must not
  // try the rejected password again.
  EXPECT_FALSE(l.k.naechste_frist());
  l.k.takt(l.t0 + 1h);
  EXPECT_TRUE(l.k.ausgang_nehmen().empty());
}

TEST(TurnKlient, VeralteteNonceWirdErsetzt) {
  Lauf l;
  l.zuteilen();
  l.k.takt(l.t0 + 540s);
  auto refresh = eines(l.k);
  l.s.nonce = "n2";
  // The 438 only says that the nonce is too old. The allocation stays, and the refresh goes out
  // again at once with the new nonce and the same key, as the realm has not changed.
  l.k.empfangen(l.s.nicht_angemeldet(refresh, 438), l.t0 + 540s);
  auto wieder = eines(l.k);
  auto g = Server::gelesen(wieder);
  EXPECT_EQ(g.methode, methode::REFRESH);
  EXPECT_EQ(g.text(attribut::NONCE), "n2");
  EXPECT_TRUE(integritaet_pruefen(wieder, g, l.s.schluessel));
}

// Refreshed a minute before the end; an allocation that ran out is made anew.
TEST(TurnKlient, AuffrischenUndAblauf) {
  Lauf l;
  l.zuteilen();
  // Drops the event of the allocation, so that the checks below see only later ones.
  l.k.ereignisse_nehmen();
  EXPECT_EQ(l.k.naechste_frist(), l.t0 + 540s);
  l.k.takt(l.t0 + 540s);
  auto refresh = eines(l.k);
  auto g = Server::gelesen(refresh);
  EXPECT_EQ(g.methode, methode::REFRESH);
  EXPECT_EQ(g.u32(attribut::LIFETIME), 600u);
  l.k.empfangen(l.s.erfolg(refresh, 600), l.t0 + 540s);
  // The new lifetime counts from the refresh: 540 + 600 - 60 = 1080 s.
  EXPECT_EQ(l.k.naechste_frist(), l.t0 + 1080s);

  // This time nobody answers: the repeats run out, a new refresh goes, and
  // at the end the allocation counts as lost and a new one is asked for.
  l.k.takt(l.t0 + 1080s);
  // Steps through the last minute so that each deadline in it is met. The refresh begun at 1080 s
  // gives up after 39.5 s, at 1119.5 s, and the loop stops just short of the end at 1140 s.
  for (auto t = l.t0 + 1080s; t < l.t0 + 1140s; t += 100ms) l.k.takt(t);
  l.k.ausgang_nehmen();
  // A failed refresh alone is no loss: until the lifetime has run out, nothing is reported.
  EXPECT_TRUE(l.k.ereignisse_nehmen().empty());
  l.k.takt(l.t0 + 1140s);
  auto e = l.k.ereignisse_nehmen();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<Klient::Verloren>(e[0]).grund.text(), "TURN-Zuteilung abgelaufen");
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zuteilen);
  EXPECT_FALSE(l.k.relay());
  auto neu = l.k.ausgang_nehmen();
  // More than one datagram may be waiting here, so the test looks at the last one instead of
  // demanding a single one.
  ASSERT_FALSE(neu.empty());
  EXPECT_EQ(Server::gelesen(neu.back()).methode, methode::ALLOCATE);
}

TEST(TurnKlient, ZuteilungVerlorenBeimAuffrischen) {
  Lauf l;
  l.zuteilen(100);
  l.k.ereignisse_nehmen();
  // With 100 s the refresh is due after half the lifetime. A minute before the end, as with 600 s,
  // would be at 40 s.
  EXPECT_EQ(l.k.naechste_frist(), l.t0 + 50s);
  l.k.takt(l.t0 + 50s);
  // To a refresh, 437 means that the server no longer knows the allocation. The client asks for a
  // new one at once, without the pause that follows a failed attempt.
  l.k.empfangen(l.s.fehler(eines(l.k), 437), l.t0 + 50s);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zuteilen);
  EXPECT_EQ(Server::gelesen(eines(l.k)).methode, methode::ALLOCATE);
}

// A left-over allocation of the same socket is given back, then made anew.
TEST(TurnKlient, AlteZuteilungWirdFreigegeben) {
  Lauf l;
  l.k.starten(l.t0);
  l.k.empfangen(l.s.nicht_angemeldet(eines(l.k)), l.t0);
  // To an Allocate, 437 means the opposite: the server still holds an allocation for this socket,
  // and it has to go first.
  l.k.empfangen(l.s.fehler(eines(l.k), 437), l.t0);
  auto loeschen = eines(l.k);
  auto g = Server::gelesen(loeschen);
  EXPECT_EQ(g.methode, methode::REFRESH);
  // A refresh with lifetime 0 deletes the allocation. The success that follows carries no
  // lifetime, and the client must accept it all the same.
  EXPECT_EQ(g.u32(attribut::LIFETIME), 0u);
  l.k.empfangen(l.s.erfolg(loeschen), l.t0);
  auto allocate = eines(l.k);
  EXPECT_EQ(Server::gelesen(allocate).methode, methode::ALLOCATE);
  l.k.empfangen(l.s.zugeteilt(allocate), l.t0);
  EXPECT_EQ(l.k.zustand(), Klient::Zustand::Zugeteilt);
}

TEST(TurnKlient, ErlaubnisseWerdenAngelegtUndErneuert) {
  Lauf l;
  // Asked for before the allocation: sent once it stands.
  l.k.erlauben(make_address("::ffff:203.0.113.9"), l.t0);
  l.k.erlauben(make_address("203.0.113.10"), l.t0);
  l.zuteilen();
  auto aus = l.k.ausgang_nehmen();
  ASSERT_EQ(aus.size(), 2u);
  // Sorted by peer, so the test does not depend on the order in which the two requests leave.
  std::map<asio::ip::address, Bytes> nach_peer;
  for (auto& b : aus) {
    auto g = Server::gelesen(b);
    EXPECT_EQ(g.methode, methode::CREATE_PERMISSION);
    nach_peer[g.adresse(attribut::XOR_PEER_ADDRESS)->address()] = b;
  }
  // The first peer was given in IPv4-mapped form and appears here as plain IPv4, so both spellings
  // stand for one permission.
  ASSERT_EQ(nach_peer.count(make_address("203.0.113.9")), 1u);
  l.k.empfangen(l.s.erfolg(nach_peer[make_address("203.0.113.9")]), l.t0);
  l.k.empfangen(l.s.fehler(nach_peer[make_address("203.0.113.10")], 403), l.t0);
  auto e = l.k.ereignisse_nehmen();
  // The first event is the allocation, which was not fetched before. A granted permission reports
  // nothing; only the refusal does.
  ASSERT_EQ(e.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Klient::ErlaubnisAbgelehnt>(e[1]));
  EXPECT_EQ(std::get<Klient::ErlaubnisAbgelehnt>(e[1]).peer, make_address("203.0.113.10"));

  // Just one request goes out: the granted permission is renewed after 240 s, the refused one is
  // not asked for again. The refresh of the allocation is not due until 540 s, so it cannot mix
  // in.
  l.k.takt(l.t0 + 240s);
  auto erneut = eines(l.k);
  EXPECT_EQ(Server::gelesen(erneut).adresse(attribut::XOR_PEER_ADDRESS)->address(), make_address("203.0.113.9"));
}

TEST(TurnKlient, DatenHinUndHer) {
  Lauf l;
  Bytes ziel;
  // Before the allocation stands, packing reports failure instead of queueing the data.
  EXPECT_FALSE(l.k.einpacken(PEER, Bytes{1}, ziel));
  l.zuteilen();
  const Bytes nutzlast = {9, 8, 7};
  ASSERT_TRUE(l.k.einpacken(udp::endpoint(make_address("::ffff:203.0.113.9"), 4433), nutzlast, ziel));
  auto g = Server::gelesen(ziel);
  EXPECT_EQ(g.klasse, Klasse::Hinweis);
  EXPECT_EQ(g.methode, methode::SEND);
  // The mapped address given above must go on the wire as plain IPv4, just as with permissions.
  EXPECT_EQ(g.adresse(attribut::XOR_PEER_ADDRESS), PEER);
  // Callers can use ZUSATZ_V4 as an upper bound for what packing adds to the payload for an IPv4
  // peer.
  EXPECT_LE(ziel.size(), nutzlast.size() + Klient::ZUSATZ_V4);

  const auto roh = data_hinweis(PEER, nutzlast);
  auto daten = l.k.empfangen(roh, l.t0);  // a view into `roh`
  ASSERT_TRUE(daten);
  EXPECT_EQ(daten->von, PEER);
  EXPECT_EQ(Bytes(daten->nutzlast.begin(), daten->nutzlast.end()), nutzlast);
  // A STUN message begins with two zero bits, but both are set in 0xc0, so the client can tell
  // from the first byte.
  EXPECT_FALSE(l.k.empfangen(Bytes{0xc0, 0, 0, 1}, l.t0));  // no STUN: dropped
}

}  // namespace
}  // namespace fennik::plattform::turn

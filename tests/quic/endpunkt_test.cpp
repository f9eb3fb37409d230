// Two real endpoints on loopback: identity, protocol ids, close codes, ends.

#include <chrono>
#include <optional>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "hilfe.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/quic/kern.h"

namespace fennik::plattform::quic::test {
namespace {

using asio::awaitable;
using asio::any_io_executor;
using namespace asio::experimental::awaitable_operators;

// Fills the whole seed with one byte value, so equal arguments give equal keys and tests can
// compare identities across endpoints.
Saat saat_aus(std::uint8_t b) {
  Saat s;
  s.fill(b);
  return s;
}

// Accepts the next connection on `e` whose handshake completes. A dial may
// try several addresses at once, and the losers' handshakes fail here.
awaitable<Ergebnis<Verbindung>> eine_annehmen(Endpunkt e) {
  // Returns the first connection whose handshake succeeds and drops failed ones without reporting
  // them. There is no time limit here: if no usable connection comes, the loop ends only when the
  // endpoint stops handing out attempts, which gives the error.
  for (;;) {
    auto ein = co_await e.annehmen();
    if (!ein) co_return Fehler::text("keine");
    auto v = co_await ein->annehmen();
    if (v) co_return v;
  }
}

TEST(Identitaet, GleicheSaatGleicheKennungOhneSaatNeue) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto a = Endpunkt::binden(ex, saat_aus(7), {});
    auto b = Endpunkt::binden(ex, saat_aus(7), {});
    auto c = Endpunkt::binden(ex, std::nullopt, {});
    auto d = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(a && b && c && d);
    EXPECT_EQ(a->id(), b->id());
    // The key must be the one derived straight from the seed, not merely equal between two
    // endpoints.
    EXPECT_EQ(a->id(), Identitaet::aus_saat(saat_aus(7)).oeffentlich());
    EXPECT_NE(c->id(), d->id());
    EXPECT_NE(a->id(), c->id());
    co_await a->schliessen();
    co_await b->schliessen();
    co_await c->schliessen();
    co_await d->schliessen();
  });
}

TEST(Identitaet, KennungLesen) {
  auto gut = Identitaet::aus_saat(saat_aus(3)).oeffentlich();
  std::string klein = schluessel_hex(gut);
  std::string gross = klein;
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (auto& c : gross) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Fall {
    std::string text;
    bool ok;
  };
  // A key is 64 hex digits in either case. The cut and the extended text miss that by one
  // character, with 63 and 65; the one starting with g has the right length, so it has to be
  // refused for the digit itself.
  std::vector<Fall> faelle = {
      {klein, true},
      {gross, true},
      {klein.substr(0, 63), false},
      {klein + "0", false},
      {"g" + klein.substr(1), false},
      {std::string(64, '0'), false},  // small-order point
      {std::string(64, 'f'), false},  // not canonical
      {"", false},
  };
  for (auto& f : faelle) {
    auto r = Endpunkt::kennung_lesen(f.text);
    EXPECT_EQ(r.ok(), f.ok) << f.text;
    if (r.ok()) {
      EXPECT_EQ(*r, gut);
    }
  }
}

TEST(Endpunkt, WaehlenMitHinweisGegenseitigeIdentitaet) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    // The dialler offers only ALPN_A, which is second in this list, so the agreed protocol has to
    // come from the overlap and not from the server's first entry.
    auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_C, ALPN_A});
    auto client = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(server && client);
    co_await server->online();
    co_await client->online();
    auto hin_server = hinweis(*server);
    auto dial = co_await client->verbinden(server->id(), hin_server, ALPN_A);
    // Dial and accept run one after the other in this coroutine, so the dial has to complete
    // before the server's owner asks for the connection. If it waited for that, the test would
    // hang here.
    CO_ASSERT(dial.ok());
    auto an = co_await eine_annehmen(*server);
    CO_ASSERT(an.ok());
    EXPECT_EQ(dial->gegenstelle(), server->id());
    EXPECT_EQ(an->gegenstelle(), client->id());
    EXPECT_EQ(dial->alpn(), ALPN_A);
    EXPECT_EQ(an->alpn(), ALPN_A);
    EXPECT_FALSE(dial->schliessgrund().has_value());

    // One exchange each way on one stream.
    auto s = co_await dial->strom_oeffnen();
    CO_ASSERT(s.ok());
    auto anfrage = muster(1000);
    { auto r_ = co_await s->senden.alles_schreiben(anfrage); CO_ASSERT(r_.ok()); }
    // A QUIC peer learns of a stream from the first frame sent on it, so the write has to come
    // before this wait; opening the stream alone would not end it.
    auto t = co_await an->strom_annehmen();
    CO_ASSERT(t.ok());
    std::vector<std::uint8_t> gelesen(1000);
    { auto r_ = co_await t->empfangen.genau_lesen(gelesen); CO_ASSERT(r_.ok()); }
    EXPECT_EQ(gelesen, anfrage);
    { auto r_ = co_await t->senden.alles_schreiben(std::span(anfrage).first(10)); CO_ASSERT(r_.ok()); }
    // Ends this direction, which the reader sees as a read of 0 bytes. Without it the loop below
    // would wait for more.
    CO_ASSERT(t->senden.beenden().ok());
    // Twice the size of the reply, so there is room left for every read and the loop stops at the
    // end of the stream, not at a full buffer. A reply arriving as 4 and 6 bytes gives gesamt 4,
    // then 10, then a read of 0.
    std::vector<std::uint8_t> antwort(20);
    auto n = co_await s->empfangen.etwas_lesen(antwort);
    CO_ASSERT(n.ok());
    std::size_t gesamt = *n;
    while (true) {
      auto m = co_await s->empfangen.etwas_lesen(std::span(antwort).subspan(gesamt));
      CO_ASSERT(m.ok());
      if (*m == 0) break;
      gesamt += *m;
    }
    EXPECT_EQ(gesamt, 10u);
    co_await client->schliessen();
    co_await server->schliessen();
  });
}

TEST(Endpunkt, FalscherHinweisWirdDurchGefundeneAdresseErsetzt) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
    auto client = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(server && client);
    co_await server->online();
    // A hint where nobody answers: a port that was just free.
    std::uint16_t leer_port;
    {
      // Port 0 lets the system pick a free port. The socket closes at the end of this block, which
      // leaves the number without a listener.
      asio::ip::udp::socket s(ex, {asio::ip::address_v4::loopback(), 0});
      leer_port = s.local_endpoint().port();
    }
    std::vector<asio::ip::udp::endpoint> falsch{{asio::ip::address_v4::loopback(), leer_port}};
    // The hint holds nothing but the dead address, so success means the client reached the server
    // through an address it found by other means.
    auto dial = co_await client->verbinden(server->id(), falsch, ALPN_A);
    CO_ASSERT(dial.ok());
    EXPECT_EQ(dial->gegenstelle(), server->id());
    co_await client->schliessen();
    co_await server->schliessen();
  });
}

TEST(Endpunkt, FalscherSchluesselWirdAbgelehnt) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
    auto client = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(server && client);
    // Dialled key K, answered by an endpoint holding another key.
    auto anderer = Identitaet::neu().oeffentlich();
    auto hin_server = hinweis(*server);
    // The address is right and the key is wrong: the server answers but cannot prove the dialled
    // key, so the dial has to fail and name the key as the reason.
    auto dial = co_await client->verbinden(anderer, hin_server, ALPN_A);
    CO_ASSERT(!dial.ok());
    EXPECT_NE(dial.fehler().beschreibung().find("Schlüssel"), std::string::npos) << dial.fehler().beschreibung();
    // The right key still works afterwards.
    auto gut = co_await client->verbinden(server->id(), hin_server, ALPN_A);
    // Same client and same hint as in the failed dial, which must leave nothing behind that blocks
    // the next one.
    EXPECT_TRUE(gut.ok());
    co_await client->schliessen();
    co_await server->schliessen();
  });
}

TEST(Endpunkt, ProtokollAusserhalbDerListeAbgelehnt) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto code = Endpunkt::binden(ex, std::nullopt, {ALPN_C});
    // An empty list accepts no protocol at all; it does not stand for accepting every one.
    auto leer = Endpunkt::binden(ex, std::nullopt, {});
    auto client = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(code && leer && client);
    auto hin_code = hinweis(*code);
    auto falsch = co_await client->verbinden(code->id(), hin_code, ALPN_A);
    EXPECT_FALSE(falsch.ok());
    auto hin_leer = hinweis(*leer);
    auto zu_leer = co_await client->verbinden(leer->id(), hin_leer, ALPN_C);
    EXPECT_FALSE(zu_leer.ok());
    // The endpoint with the empty list still dials out.
    auto raus = co_await leer->verbinden(code->id(), hin_code, ALPN_C);
    CO_ASSERT(raus.ok());
    // The refused attempt never reached the owner: the first one accepted is the good one.
    auto an = co_await eine_annehmen(*code);
    CO_ASSERT(an.ok());
    EXPECT_EQ(an->gegenstelle(), leer->id());
    EXPECT_EQ(an->alpn(), ALPN_C);
    co_await client->schliessen();
    co_await leer->schliessen();
    co_await code->schliessen();
  });
}

TEST(Verbindung, SchliesscodeUndGrundBeimPartner) {
  struct Fall {
    std::uint64_t code;
    std::string grund;
  };
  // Code 0 is tried as well, since it has to arrive as a real reason with its text and not pass
  // for a missing one.
  for (auto fall : {Fall{0, "ende"}, Fall{2, "abbruch"}}) {
    ausfuehren([fall](any_io_executor ex) -> awaitable<void> {
      auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
      auto client = Endpunkt::binden(ex, std::nullopt, {});
      CO_ASSERT(server && client);
      auto hin_server = hinweis(*server);
      auto dial = co_await client->verbinden(server->id(), hin_server, ALPN_A);
      CO_ASSERT(dial.ok());
      auto an = co_await eine_annehmen(*server);
      CO_ASSERT(an.ok());
      // Written and finished right before the close: still delivered.
      auto s = co_await dial->strom_oeffnen();
      CO_ASSERT(s.ok());
      // Far more than fits in one datagram, so the close below cannot simply travel along with all
      // of the data; it has to let the stream drain first.
      auto daten = muster(300000);
      { auto r_ = co_await s->senden.alles_schreiben(daten); CO_ASSERT(r_.ok()); }
      CO_ASSERT(s->senden.beenden().ok());
      dial->schliessen(fall.code, fall.grund);
      dial->schliessen(99, "nochmal");  // no further effect

      auto t = co_await an->strom_annehmen();
      CO_ASSERT(t.ok());
      std::vector<std::uint8_t> gelesen(daten.size());
      { auto r_ = co_await t->empfangen.genau_lesen(gelesen); CO_ASSERT(r_.ok()); }
      EXPECT_EQ(gelesen, daten);
      // The reason is read after this wait, because a connection that is still open has none.
      co_await an->geschlossen();
      auto g = an->schliessgrund();
      CO_ASSERT(g.has_value());
      EXPECT_TRUE(g->vom_partner());
      EXPECT_EQ(g->code, fall.code);
      EXPECT_EQ(g->text, fall.grund);
      // One close looks different from each side: the peer's reason is vom_partner, this side's is
      // Lokal, both with the first code. A 99 here would mean that the second call had replaced
      // it.
      auto eigen = dial->schliessgrund();
      CO_ASSERT(eigen.has_value());
      EXPECT_EQ(eigen->art, SchliessGrund::Art::Lokal);
      EXPECT_EQ(eigen->code, fall.code);
      // Operations on a closed connection report it as lost.
      auto neu = co_await an->strom_oeffnen();
      CO_ASSERT(!neu.ok());
      EXPECT_TRUE(neu.fehler().hat_ioart(IoArt::VerbindungVerloren));
      co_await client->schliessen();
      co_await server->schliessen();
    });
  }
}

TEST(Verbindung, VerschwundenerPartnerIstVerlorenKeinAnwendungsende) {
  // The peer's endpoint is closed, or its last handle dropped.
  for (bool nur_fallen_lassen : {false, true}) {
    ausfuehren([nur_fallen_lassen](any_io_executor ex) -> awaitable<void> {
      auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
      // Held in an optional so that the handle can be destroyed midway. dial and s stay alive past
      // that point, so the test also demands that handles to a connection and its stream do not
      // keep the endpoint going.
      std::optional<Endpunkt> client = *Endpunkt::binden(ex, std::nullopt, {});
      CO_ASSERT(server.ok());
      auto hin_server = hinweis(*server);
      auto dial = co_await client->verbinden(server->id(), hin_server, ALPN_A);
      CO_ASSERT(dial.ok());
      auto an = co_await eine_annehmen(*server);
      CO_ASSERT(an.ok());
      auto s = co_await dial->strom_oeffnen();
      CO_ASSERT(s.ok());
      { auto stueck = muster(10); auto r_ = co_await s->senden.alles_schreiben(stueck); CO_ASSERT(r_.ok()); }
      auto t = co_await an->strom_annehmen();
      CO_ASSERT(t.ok());
      std::vector<std::uint8_t> zehn(10);
      { auto r_ = co_await t->empfangen.genau_lesen(zehn); CO_ASSERT(r_.ok()); }

      if (nur_fallen_lassen) {
        client.reset();
      } else {
        co_await client->schliessen();
      }
      std::vector<std::uint8_t> mehr(1);
      // The ten bytes sent have been read by now, so nothing buffered can satisfy this read; it
      // has to wait until the connection is lost.
      auto r = co_await t->empfangen.etwas_lesen(mehr);
      CO_ASSERT(!r.ok());
      EXPECT_TRUE(r.fehler().hat_ioart(IoArt::VerbindungVerloren)) << r.fehler().beschreibung();
      auto g = an->schliessgrund();
      CO_ASSERT(g.has_value());
      // A vanished endpoint must not look like a close by the application, which would carry a
      // code and count as vom_partner.
      EXPECT_FALSE(g->vom_partner());
      // Our own side of a closed endpoint: connection lost too.
      if (!nur_fallen_lassen) {
        // The closing side gets the same kind of error as its peer but a reason of its own,
        // EndpunktWeg, which keeps it apart from the Lokal close of a single connection.
        auto stueck = muster(1);
        auto w = co_await s->senden.alles_schreiben(stueck);
        CO_ASSERT(!w.ok());
        EXPECT_TRUE(w.fehler().hat_ioart(IoArt::VerbindungVerloren));
        EXPECT_EQ(dial->schliessgrund()->art, SchliessGrund::Art::EndpunktWeg);
      }
      co_await server->schliessen();
    });
  }
}

// While the other end waits to read: the whole machine stalls (both
// endpoints' network sides), longer than the liveness limit, then this end
// writes what the other waits for.
awaitable<Ergebnis<>> nach_stillstand_schreiben(Endpunkt a, Endpunkt b, SendeHaelfte& senden) {
  // Each sleep occupies its endpoint's strand, so nothing else on that strand runs for 5 seconds.
  // The sleeps are posted and not awaited, which lets this coroutine go on to its own timer.
  for (auto* e : {&a, &b})
    asio::post(intern::Einblick::kern(*e)->strang, [] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
  // This timer runs on the coroutine's executor and not on the occupied strands, and it outlasts a
  // single sleep by one second.
  asio::steady_timer spaeter(co_await asio::this_coro::executor, std::chrono::seconds(6));
  co_await spaeter.async_wait(asio::use_awaitable);
  const auto stueck = muster(10);
  co_return co_await senden.alles_schreiben(stueck);
}

// A read waits for the peer, so the connection has work: a peer gone
// without a word ends it as lost long before the two-minute idle timeout,
// while a stall of the machine ends nothing.
struct Stille {
  const char* name;
  bool partner_verstummt;  // else: the machine stalls for a while
};

TEST(Verbindung, MitOffenerArbeitZaehltNurEchteStille) {
  for (const Stille fall : {Stille{"PartnerVerstummt", true}, Stille{"EigenerStillstand", false}}) {
    SCOPED_TRACE(fall.name);
    ausfuehren([fall](any_io_executor ex) -> awaitable<void> {
      auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
      auto client = Endpunkt::binden(ex, std::nullopt, {});
      CO_ASSERT(server.ok() && client.ok());
      auto dial = co_await client->verbinden(server->id(), hinweis(*server), ALPN_A);
      CO_ASSERT(dial.ok());
      auto an = co_await eine_annehmen(*server);
      CO_ASSERT(an.ok());
      auto s = co_await dial->strom_oeffnen();
      CO_ASSERT(s.ok());
      { auto stueck = muster(1); auto r_ = co_await s->senden.alles_schreiben(stueck); CO_ASSERT(r_.ok()); }
      auto t = co_await an->strom_annehmen();
      CO_ASSERT(t.ok());
      std::vector<std::uint8_t> eins(1);
      { auto r_ = co_await t->empfangen.genau_lesen(eins); CO_ASSERT(r_.ok()); }

      // These ten bytes are due from the server on the same stream and nobody has sent them yet,
      // so the read below stays pending and gives the connection open work.
      std::vector<std::uint8_t> zehn(10);
      // Far below the idle timeout, which would end it as lost too.
      auto lesen = laufzeit::mit_frist(std::chrono::seconds(40), s->empfangen.genau_lesen(zehn));
      if (fall.partner_verstummt) {
        // An awaitable starts only when it is awaited, so the peer is already silent when the read
        // begins. The loss has to be noticed within the 40 seconds, or the time limit would end
        // the read instead.
        intern::Einblick::kern(*server)->verstummen();
        auto r = co_await std::move(lesen);
        CO_ASSERT(!r.ok());
        EXPECT_TRUE(r.fehler().hat_ioart(IoArt::VerbindungVerloren)) << r.fehler().beschreibung();
      } else {
        // Both sides run at once and both are waited for, so the read is pending during the stall
        // and the late write can satisfy it. Awaiting the read first would leave it without its
        // bytes, since the write would not have started.
        auto [r, w] = co_await (std::move(lesen) && nach_stillstand_schreiben(*client, *server, t->senden));
        EXPECT_TRUE(w.ok()) << w.fehler().beschreibung();
        EXPECT_TRUE(r.ok()) << r.fehler().beschreibung();
        EXPECT_FALSE(dial->schliessgrund());
      }
      co_await client->schliessen();
      co_await server->schliessen();
    });
  }
}

TEST(Endpunkt, SchliessenMitOffenenVerbindungenIstSchnell) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
    auto client = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(server && client);
    // Keeping the handles means that the five connections are still held on both sides when the
    // endpoints close, instead of being let go at the end of each pass.
    std::vector<Verbindung> offen;
    std::vector<Strom> stroeme;
    for (int i = 0; i < 5; ++i) {
      auto hin_server = hinweis(*server);
      auto dial = co_await client->verbinden(server->id(), hin_server, ALPN_A);
      CO_ASSERT(dial.ok());
      auto an = co_await eine_annehmen(*server);
      CO_ASSERT(an.ok());
      auto s = co_await dial->strom_oeffnen();
      CO_ASSERT(s.ok());
      // Unacknowledged data in flight must not hold the close up.
      { auto stueck = muster(100000); auto r_ = co_await s->senden.alles_schreiben(stueck); CO_ASSERT(r_.ok()); }
      // Nobody reads the 100000 bytes and the stream is not finished, so each connection enters
      // the close with work left over.
      stroeme.push_back(std::move(*s));
      offen.push_back(*dial);
      offen.push_back(*an);
    }
    // The clock covers both closes in turn, so a wait for each connection's outstanding data would
    // add up here.
    auto beginn = std::chrono::steady_clock::now();
    co_await server->schliessen();
    co_await client->schliessen();
    // Generous bound; the requirement is 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(5));
    // A closed endpoint has to hand out an empty value instead of waiting for a connection that
    // cannot come. eine_annehmen depends on this to leave its loop.
    auto ende = co_await server->annehmen();
    EXPECT_FALSE(ende.has_value());
  });
}

}  // namespace
}  // namespace fennik::plattform::quic::test

// Streams between two real endpoints on loopback.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "../geduld.h"
#include "hilfe.h"
#include "plattform/quic/kern.h"
#include "tests/quic/einblick.h"

namespace fennik::plattform::quic::test {
namespace {

using asio::any_io_executor;
using asio::awaitable;

awaitable<void> schliessen(Paar& p) {
  co_await p.client.schliessen();
  co_await p.server.schliessen();
}

// Reads to the end of the stream.
awaitable<Ergebnis<std::vector<std::uint8_t>>> alles_lesen(EmpfangsHaelfte& e) {
  std::vector<std::uint8_t> alles;
  std::vector<std::uint8_t> stueck(65536);
  for (;;) {
    auto n = co_await e.etwas_lesen(stueck);
    if (!n) co_return n.fehler();
    if (*n == 0) co_return alles;
    alles.insert(alles.end(), stueck.begin(), stueck.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

awaitable<void> echo(Strom s) {
  auto daten = co_await alles_lesen(s.empfangen);
  if (!daten) co_return;
  auto r = co_await s.senden.alles_schreiben(*daten);
  if (r) (void)s.senden.beenden();
}

// Server side: echo every stream back, each in its own task.
awaitable<void> echo_dienst(Verbindung v) {
  for (;;) {
    auto s = co_await v.strom_annehmen();
    if (!s) co_return;
    auto hier = co_await asio::this_coro::executor;
    asio::co_spawn(hier, echo(std::move(*s)), asio::detached);
  }
}

// A stream from `hin` to `her` whose first n bytes were read.
struct OffenerStrom {
  Strom hin, her;
};

awaitable<std::optional<OffenerStrom>> offener_strom(Paar& p, std::size_t n) {
  auto s = co_await p.hin.strom_oeffnen();
  if (!s) co_return std::nullopt;
  const auto daten = muster(n);
  if (!(co_await s->senden.alles_schreiben(daten)).ok()) co_return std::nullopt;
  auto t = co_await p.her.strom_annehmen();
  if (!t) co_return std::nullopt;
  std::vector<std::uint8_t> gelesen(n);
  if (!(co_await t->empfangen.genau_lesen(gelesen)).ok() || gelesen != daten) co_return std::nullopt;
  co_return OffenerStrom{std::move(*s), std::move(*t)};
}

struct Zaehler {
  std::atomic<int> gut{0};
  std::atomic<int> offen{0};
  std::shared_ptr<laufzeit::Platz> fertig;
};

awaitable<void> ein_echo(Verbindung v, int i, std::shared_ptr<Zaehler> z) {
  auto s = co_await v.strom_oeffnen();
  if (s) {
    auto daten = muster(static_cast<std::size_t>(1 + i * 997 % 70000), static_cast<std::uint8_t>(i));
    auto w = co_await s->senden.alles_schreiben(daten);
    if (w && s->senden.beenden().ok()) {
      auto zurueck = co_await alles_lesen(s->empfangen);
      if (zurueck && *zurueck == daten) ++z->gut;
    }
  }
  if (--z->offen == 0) z->fertig->wecken();
}

TEST(Strom, VieleGleichzeitigMitEcho) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    constexpr int ANZAHL = 300;  // more than the initial stream limit
    asio::co_spawn(ex, echo_dienst(p->her), asio::detached);
    auto z = std::make_shared<Zaehler>();
    z->offen = ANZAHL;
    z->fertig = std::make_shared<laufzeit::Platz>();
    for (int i = 0; i < ANZAHL; ++i) asio::co_spawn(ex, ein_echo(p->hin, i, z), asio::detached);
    co_await laufzeit::parken(z->fertig);
    EXPECT_EQ(z->gut.load(), ANZAHL);
    co_await schliessen(*p);
  });
}

TEST(Strom, GenauLesenEndeUndKeinVorauslesen) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    auto s = co_await p->hin.strom_oeffnen();
    CO_ASSERT(s.ok());
    // A 4-byte header, a body, raw bytes behind it, then the end.
    std::vector<std::uint8_t> kopf = {0, 0, 1, 44};
    auto koerper = muster(300);
    auto roh = muster(5000, 9);
    { auto r_ = co_await s->senden.alles_schreiben(kopf); CO_ASSERT(r_.ok()); }
    { auto r_ = co_await s->senden.alles_schreiben(koerper); CO_ASSERT(r_.ok()); }
    { auto r_ = co_await s->senden.alles_schreiben(roh); CO_ASSERT(r_.ok()); }
    CO_ASSERT(s->senden.beenden().ok());
    // Writing after the end is refused.
    auto danach = co_await s->senden.alles_schreiben(kopf);
    CO_ASSERT(!danach.ok());
    EXPECT_TRUE(danach.fehler().hat_ioart(IoArt::NullGeschrieben));

    auto t = co_await p->her.strom_annehmen();
    CO_ASSERT(t.ok());
    std::vector<std::uint8_t> k(4), b(300), r(5000), zuviel(1);
    { auto r_ = co_await t->empfangen.genau_lesen(k); CO_ASSERT(r_.ok()); }
    EXPECT_EQ(k, kopf);
    { auto r_ = co_await t->empfangen.genau_lesen(b); CO_ASSERT(r_.ok()); }
    EXPECT_EQ(b, koerper);
    { auto r_ = co_await t->empfangen.genau_lesen(r); CO_ASSERT(r_.ok()); }
    EXPECT_EQ(r, roh);
    auto ende = co_await t->empfangen.etwas_lesen(zuviel);
    CO_ASSERT(ende.ok());
    EXPECT_EQ(*ende, 0u);
    auto genau = co_await t->empfangen.genau_lesen(zuviel);
    CO_ASSERT(!genau.ok());
    EXPECT_TRUE(genau.fehler().hat_ioart(IoArt::Dateiende));

    // A stream that ends inside an exact read.
    auto s2 = co_await p->hin.strom_oeffnen();
    CO_ASSERT(s2.ok());
    { auto r_ = co_await s2->senden.alles_schreiben(std::span(kopf).first(2)); CO_ASSERT(r_.ok()); }
    CO_ASSERT(s2->senden.beenden().ok());
    auto t2 = co_await p->her.strom_annehmen();
    CO_ASSERT(t2.ok());
    auto kurz = co_await t2->empfangen.genau_lesen(k);
    CO_ASSERT(!kurz.ok());
    EXPECT_TRUE(kurz.fehler().hat_ioart(IoArt::Dateiende));
    co_await schliessen(*p);
  });
}

TEST(Strom, FreigegebeneSendehaelfteSetztZurueck) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    auto o = co_await offener_strom(*p, 100);
    CO_ASSERT(o.has_value());
    auto* s = &o->hin;
    auto* t = &o->her;
    auto hundert = muster(100);
    { auto weg = std::move(s->senden); }  // released without finishing
    std::vector<std::uint8_t> mehr(1);
    auto r = co_await t->empfangen.etwas_lesen(mehr);
    CO_ASSERT(!r.ok());
    EXPECT_TRUE(r.fehler().hat_ioart(IoArt::Zurueckgesetzt)) << r.fehler().beschreibung();
    // The other direction of the stream and the connection live on.
    { auto r_ = co_await t->senden.alles_schreiben(hundert); CO_ASSERT(r_.ok()); }
    { auto r_ = co_await s->empfangen.genau_lesen(hundert); CO_ASSERT(r_.ok()); }
    EXPECT_FALSE(p->hin.schliessgrund().has_value());

    // A reader that gives up stops the writer.
    auto s2 = co_await p->hin.strom_oeffnen();
    CO_ASSERT(s2.ok());
    { auto stueck = muster(10); auto r_ = co_await s2->senden.alles_schreiben(stueck); CO_ASSERT(r_.ok()); }
    auto t2 = co_await p->her.strom_annehmen();
    CO_ASSERT(t2.ok());
    { auto weg = std::move(t2->empfangen); }
    Ergebnis<> w;
    auto grosser = muster(1 << 20);
    for (int i = 0; i < 64 && w.ok(); ++i) w = co_await s2->senden.alles_schreiben(grosser);
    CO_ASSERT(!w.ok());
    EXPECT_TRUE(w.fehler().hat_ioart(IoArt::Zurueckgesetzt)) << w.fehler().beschreibung();
    co_await schliessen(*p);
  });
}

TEST(Strom, VierundsechzigMiBUndEtwasOhneStocken) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    const std::size_t groesse = (64u << 20) + 12345;
    auto daten = muster(groesse, 5);
    auto s = co_await p->hin.strom_oeffnen();
    CO_ASSERT(s.ok());
    auto schreiben = [&]() -> awaitable<bool> {
      auto w = co_await s->senden.alles_schreiben(daten);
      co_return w.ok() && s->senden.beenden().ok();
    };
    // The reader asks for the whole frame at once, the way the frame layer does.
    std::vector<std::uint8_t> ziel(groesse);
    auto lesen = [&]() -> awaitable<bool> {
      auto t = co_await p->her.strom_annehmen();
      if (!t) co_return false;
      auto r = co_await t->empfangen.genau_lesen(ziel);
      if (!r.ok()) co_return false;
      // Up to the end: a reader gone before it stops the stream, and the
      // writer's end would race that stop.
      std::uint8_t rest = 0;
      auto ende = co_await t->empfangen.etwas_lesen(std::span(&rest, 1));
      co_return ende.ok() && *ende == 0;
    };
    auto [geschrieben, gelesen] = co_await (schreiben() && lesen());
    EXPECT_TRUE(geschrieben);
    EXPECT_TRUE(gelesen);
    EXPECT_TRUE(ziel == daten);
    co_await schliessen(*p);
  });
}

// Blocks handed over without a copy, read into buffers far larger than the
// stream's first window: each read fills its buffer, and one that cannot
// fill ends with the stream, its end or its reset, and never waits on.
TEST(Strom, VollLesenFuelltGrosseBloeckeBisZumEnde) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    // A read that waits for good fails the test instead of hanging it.
    asio::steady_timer wache(ex, fennik::test::GEDULD);
    wache.async_wait([v = p->hin](std::error_code ec) mutable {
      if (!ec) v.schliessen(0, "zu lange");
    });
    constexpr std::size_t BLOCK = 256 * 1024, BLOECKE = 12, REST = 1000;
    const auto daten = muster(BLOECKE * BLOCK + REST, 7);
    auto s = co_await p->hin.strom_oeffnen();
    CO_ASSERT(s.ok());
    auto schreiben = [&]() -> awaitable<bool> {
      for (std::size_t i = 0; i < BLOECKE + 1; i += 3) {
        std::vector<std::vector<std::uint8_t>> bloecke;
        for (std::size_t j = i; j < std::min(i + 3, BLOECKE + 1); ++j) {
          // A lent block may hold old bytes: it is filled anew.
          auto b = s->senden.block_leihen();
          const std::size_t ab = j * BLOCK, bis = std::min(daten.size(), ab + BLOCK);
          b.assign(daten.begin() + static_cast<std::ptrdiff_t>(ab), daten.begin() + static_cast<std::ptrdiff_t>(bis));
          bloecke.push_back(std::move(b));
        }
        auto w = co_await s->senden.bloecke_schreiben(bloecke);
        if (!w) co_return false;
        for (const auto& b : bloecke)
          if (!b.empty()) co_return false;
      }
      co_return s->senden.beenden().ok();
    };
    std::vector<std::uint8_t> gelesen;
    std::vector<std::size_t> laengen;
    auto lesen = [&]() -> awaitable<bool> {
      auto t = co_await p->her.strom_annehmen();
      if (!t) co_return false;
      std::vector<std::uint8_t> ziel(4 * BLOCK);
      for (;;) {
        auto n = co_await t->empfangen.voll_lesen(ziel);
        if (!n) co_return false;
        laengen.push_back(*n);
        if (*n == 0) co_return true;
        gelesen.insert(gelesen.end(), ziel.begin(), ziel.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    auto [geschrieben, bis_zum_ende] = co_await (schreiben() && lesen());
    CO_ASSERT(geschrieben && bis_zum_ende);
    EXPECT_TRUE(gelesen == daten);
    EXPECT_EQ(laengen, (std::vector<std::size_t>{4 * BLOCK, 4 * BLOCK, 4 * BLOCK, REST, 0}));

    // A reset while the buffer is far from full ends the read.
    auto s2 = co_await p->hin.strom_oeffnen();
    CO_ASSERT(s2.ok());
    const auto wenig = muster(5000, 3);
    { auto r_ = co_await s2->senden.alles_schreiben(wenig); CO_ASSERT(r_.ok()); }
    auto t2 = co_await p->her.strom_annehmen();
    CO_ASSERT(t2.ok());
    std::vector<std::uint8_t> vorn(1);
    { auto r_ = co_await t2->empfangen.genau_lesen(vorn); CO_ASSERT(r_.ok()); }
    s2->senden.zuruecksetzen(5);
    std::vector<std::uint8_t> ziel(4 * BLOCK);
    std::size_t davor = 1;
    for (;;) {
      auto n = co_await t2->empfangen.voll_lesen(ziel);
      if (!n) {
        EXPECT_TRUE(n.fehler().hat_ioart(IoArt::Zurueckgesetzt));
        break;
      }
      CO_ASSERT(*n > 0 && davor + *n <= wenig.size());
      EXPECT_TRUE(std::equal(ziel.begin(), ziel.begin() + static_cast<std::ptrdiff_t>(*n),
                             wenig.begin() + static_cast<std::ptrdiff_t>(davor)));
      davor += *n;
    }
    wache.cancel();
    co_await schliessen(*p);
  });
}

// Streams written at once and read one after another, last first: the
// unread ones must not hold up the one being read.
awaitable<void> ganz_schreiben(SendeHaelfte* h, const std::vector<std::uint8_t>* daten) {
  auto w = co_await h->alles_schreiben(*daten);
  if (w) (void)h->beenden();
}

TEST(Strom, UngeleseneStroemeHaltenAndereNichtAuf) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    constexpr int ANZAHL = 5;
    std::vector<std::vector<std::uint8_t>> daten;
    std::vector<Strom> raus;
    for (int i = 0; i < ANZAHL; ++i) {
      daten.push_back(muster((3u << 20) + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i + 1)));
      auto s = co_await p->hin.strom_oeffnen();
      CO_ASSERT(s.ok());
      raus.push_back(std::move(*s));
    }
    for (int i = 0; i < ANZAHL; ++i) asio::co_spawn(ex, ganz_schreiben(&raus[i].senden, &daten[i]), asio::detached);
    std::vector<Strom> rein;
    for (int i = 0; i < ANZAHL; ++i) {
      auto t = co_await p->her.strom_annehmen();
      CO_ASSERT(t.ok());
      rein.push_back(std::move(*t));
    }
    for (int i = ANZAHL - 1; i >= 0; --i) {
      auto gelesen = co_await alles_lesen(rein[i].empfangen);
      CO_ASSERT(gelesen.ok());
      // Streams arrive in the order they were written first.
      auto it = std::find(daten.begin(), daten.end(), *gelesen);
      EXPECT_TRUE(it != daten.end()) << "Strom " << i;
    }
    co_await schliessen(*p);
  });
}

TEST(Strom, AbgebrochenesLesenLaesstDenStromHeil) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    auto o = co_await offener_strom(*p, 1);
    CO_ASSERT(o.has_value());
    auto* s = &o->hin;
    auto* t = &o->her;
    std::vector<std::uint8_t> drei(3);
    // A time limit around a read that gets nothing, the way callers put theirs.
    asio::steady_timer frist(ex, std::chrono::milliseconds(20));
    auto r = co_await (t->empfangen.genau_lesen(drei) || frist.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // Nothing was taken from the stream: the next read gets the next bytes.
    auto daten = muster(3, 4);
    { auto r_ = co_await s->senden.alles_schreiben(daten); CO_ASSERT(r_.ok()); }
    { auto r_ = co_await t->empfangen.genau_lesen(drei); CO_ASSERT(r_.ok()); }
    EXPECT_EQ(drei, daten);
    // The same for the half's own limit on silence, which fails the read
    // with Zeitablauf; zero waits on.
    t->empfangen.stille_setzen(std::chrono::milliseconds(50));
    auto stumm = co_await t->empfangen.genau_lesen(drei);
    CO_ASSERT(!stumm.ok());
    EXPECT_TRUE(stumm.fehler().hat_ioart(IoArt::Zeitablauf));
    daten = muster(3, 7);
    { auto r_ = co_await s->senden.alles_schreiben(daten); CO_ASSERT(r_.ok()); }
    { auto r_ = co_await t->empfangen.genau_lesen(drei); CO_ASSERT(r_.ok()); }
    EXPECT_EQ(drei, daten);
    t->empfangen.stille_setzen({});
    asio::steady_timer frist4(ex, std::chrono::milliseconds(50));
    auto ohne = co_await (t->empfangen.genau_lesen(drei) || frist4.async_wait(asio::use_awaitable));
    EXPECT_EQ(ohne.index(), 1u);
    // The same for waiting on a stream or a connection that does not come.
    asio::steady_timer frist2(ex, std::chrono::milliseconds(20));
    auto a = co_await (p->her.strom_annehmen() || frist2.async_wait(asio::use_awaitable));
    EXPECT_EQ(a.index(), 1u);
    auto still = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
    CO_ASSERT(still.ok());
    asio::steady_timer frist3(ex, std::chrono::milliseconds(20));
    auto e = co_await (still->annehmen() || frist3.async_wait(asio::use_awaitable));
    EXPECT_EQ(e.index(), 1u);
    co_await still->schliessen();
    co_await schliessen(*p);
  });
}

// A waiting read takes arriving bytes straight into its buffer. Cancelled
// after they arrived but before it ran again, it gives them back: the next
// read gets them. The read waits on a run time of its own that is held up
// meanwhile, so that the bytes land first and the cancellation comes next.
TEST(Strom, AbgebrochenesLesenGibtAngekommenesZurueck) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto p = co_await paar(ex);
    CO_ASSERT(p.has_value());
    auto o = co_await offener_strom(*p, 1);
    CO_ASSERT(o.has_value());
    auto& [hin, her] = *o;
    std::shared_ptr<intern::StromKern> sk;
    fennik::test::je_verbindung(p->server, [&](intern::VerbKern& v) {
      auto it = v.stroeme.find(her.empfangen.id());
      if (it != v.stroeme.end()) sk = it->second;
      return sk != nullptr;
    });
    CO_ASSERT(sk != nullptr);
    auto unter_riegel = [&](auto&& f) {
      intern::Riegel l(*sk->v);
      return f();
    };
    asio::steady_timer uhr(ex);
    auto warten_auf = [&](auto&& bedingung) -> awaitable<bool> {
      for (int i = 0; i < 60000; ++i) {
        if (bedingung()) co_return true;
        uhr.expires_after(std::chrono::milliseconds(1));
        co_await uhr.async_wait(asio::use_awaitable);
      }
      co_return false;
    };

    asio::io_context leser_ctx;
    auto arbeit = asio::make_work_guard(leser_ctx);
    std::thread leser_faden([&] { leser_ctx.run(); });
    std::vector<std::uint8_t> ziel(16);
    asio::cancellation_signal abbruch;
    std::atomic<bool> fertig{false}, angehalten{false}, weiter{false};
    std::optional<Ergebnis<std::size_t>> ergebnis;
    auto lesen = [&]() -> awaitable<void> { ergebnis = co_await her.empfangen.etwas_lesen(ziel); };
    asio::co_spawn(leser_ctx, lesen(), asio::bind_cancellation_slot(abbruch.slot(), [&](std::exception_ptr) {
                     fertig = true;
                   }));
    // Once the read waits with its buffer lent, its run time stops until
    // the bytes are in the buffer, then cancels it before it can run.
    std::function<void()> anhalten = [&] {
      if (unter_riegel([&] { return sk->leser_ziel.empty(); })) {
        asio::post(leser_ctx, anhalten);
        return;
      }
      angehalten = true;
      while (!weiter) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      abbruch.emit(asio::cancellation_type::all);
    };
    asio::post(leser_ctx, anhalten);
    const bool hat_angehalten = co_await warten_auf([&] { return angehalten.load(); });
    const auto daten = muster(3, 9);
    auto geschrieben = co_await hin.senden.alles_schreiben(daten);
    const bool angekommen = co_await warten_auf([&] { return unter_riegel([&] { return sk->leser_hat == 3; }); });
    weiter = true;
    const bool beendet = co_await warten_auf([&] { return fertig.load(); });
    arbeit.reset();
    if (!beendet) leser_ctx.stop();
    leser_faden.join();
    CO_ASSERT(hat_angehalten && geschrieben.ok() && angekommen && beendet && ergebnis.has_value());
    CO_ASSERT(!ergebnis->ok());
    EXPECT_TRUE(ergebnis->fehler().hat_ioart(IoArt::Abgebrochen));

    std::vector<std::uint8_t> drei(3);
    her.empfangen.stille_setzen(std::chrono::seconds(30));  // lost bytes fail here, not hang
    { auto r_ = co_await her.empfangen.genau_lesen(drei); CO_ASSERT(r_.ok()); }
    EXPECT_EQ(drei, daten);
    co_await schliessen(*p);
  });
}

// Callers of one partner never wait for another partner's connection: with
// the lock of one connection held elsewhere, the other one opens a stream,
// writes and finishes; once the lock is free, the bytes come back.
TEST(Strom, GesperrteVerbindungHaeltAndereNichtAuf) {
  ausfuehren([](any_io_executor ex) -> awaitable<void> {
    auto server = Endpunkt::binden(ex, std::nullopt, {ALPN_A});
    auto eins = Endpunkt::binden(ex, std::nullopt, {});
    auto zwei = Endpunkt::binden(ex, std::nullopt, {});
    CO_ASSERT(server.ok() && eins.ok() && zwei.ok());
    // A dial may leave a second, abandoned attempt behind: skip those.
    auto annehmen = [&]() -> awaitable<std::optional<Verbindung>> {
      for (;;) {
        auto ein = co_await server->annehmen();
        if (!ein) co_return std::nullopt;
        auto w = co_await ein->annehmen();
        if (w) co_return *w;
      }
    };
    auto v1 = co_await eins->verbinden(server->id(), hinweis(*server), ALPN_A);
    CO_ASSERT(v1.ok());
    auto w1 = co_await annehmen();
    auto v2 = co_await zwei->verbinden(server->id(), hinweis(*server), ALPN_A);
    CO_ASSERT(v2.ok());
    auto w2 = co_await annehmen();
    CO_ASSERT(w1 && w2);
    if (w1->gegenstelle() != eins->id()) std::swap(w1, w2);
    CO_ASSERT(w1->gegenstelle() == eins->id() && w2->gegenstelle() == zwei->id());

    // The server's connection to the first partner, locked on a thread of its own.
    std::shared_ptr<intern::VerbKern> erste;
    {
      auto k = intern::Einblick::kern(*server);
      std::lock_guard l(k->m);
      for (auto& v : k->alle)
        if (v->gegenstelle == eins->id()) erste = v;
    }
    CO_ASSERT(erste != nullptr);
    std::atomic<bool> gesperrt{false}, freigeben{false};
    std::thread halter([&] {
      std::lock_guard l(erste->m);
      gesperrt = true;
      while (!freigeben) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    asio::steady_timer uhr(ex);
    for (int i = 0; i < 60000 && !gesperrt; ++i) {
      uhr.expires_after(std::chrono::milliseconds(1));
      co_await uhr.async_wait(asio::use_awaitable);
    }

    const auto daten = muster(100000, 7);
    auto s = co_await w2->strom_oeffnen();
    auto geschrieben = s ? co_await s->senden.alles_schreiben(daten) : Ergebnis<>{s.fehler()};
    auto beendet = s ? s->senden.beenden() : Ergebnis<>{s.fehler()};
    freigeben = true;
    halter.join();
    CO_ASSERT(s.ok() && geschrieben.ok() && beendet.ok());

    auto t = co_await v2->strom_annehmen();
    CO_ASSERT(t.ok());
    auto gelesen = co_await alles_lesen(t->empfangen);
    CO_ASSERT(gelesen.ok());
    EXPECT_EQ(*gelesen, daten);
    co_await eins->schliessen();
    co_await zwei->schliessen();
    co_await server->schliessen();
  });
}

}  // namespace
}  // namespace fennik::plattform::quic::test

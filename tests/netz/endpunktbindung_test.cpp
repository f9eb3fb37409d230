/*
 * Binds endpoints on loopback and checks how ids follow from keys, which protocols an incoming
 * dial may use, and that an endpoint keeps serving while the task that bound it is blocked. The
 * fixture runs coroutines to completion on its own runtime and keeps a handle to the endpoints it
 * hands out, so that teardown can close them before the runtime goes.
 */
#include "netz/endpunktbindung.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "paar.h"

namespace fennik::netz::test {
namespace {

class Binden : public ::testing::Test {
 protected:
  void SetUp() override { laufzeit.starten(); }
  template <class T>
  T ausfuehren(asio::awaitable<T> a) {
    return laufzeit.blockierend_ausfuehren(std::move(a));
  }
  Endpunkt binden(std::optional<Geheimschluessel> k, std::vector<std::string_view> alpn) {
    auto e = ausfuehren(endpunkt_binden(std::move(k), alpn));
    EXPECT_TRUE(e);
    offen.push_back(*e);
    return *e;
  }
  void TearDown() override {
    for (auto& e : offen) ausfuehren(e.schliessen());
  }
  // Declared before offen, so it is destroyed after it: the last endpoint handles go while the
  // runtime still exists.
  plattform::laufzeit::Laufzeit laufzeit{3, 1};
  std::vector<Endpunkt> offen;
};

TEST_F(Binden, GleicherSchluesselGleicheKennung) {
  const auto k = Geheimschluessel::neu();
  EXPECT_EQ(binden(k, {ALPN_CODE}).id(), binden(k, {ALPN_CODE}).id());
  EXPECT_EQ(binden(k, {}).id(), k.oeffentlich());
  // Without a key, two binds must come out as two different identities.
  EXPECT_NE(binden(std::nullopt, {}).id(), binden(std::nullopt, {}).id());
}

TEST_F(Binden, NurDieEigenenProtokolleWerdenAngenommen) {
  struct Fall {
    std::vector<std::string_view> liste;
    std::string_view gewaehlt;
    bool angenommen;
  };
  const Fall faelle[] = {
      {{ALPN_CODE}, ALPN_ABGLEICH, false},
      {{ALPN_ABGLEICH}, ALPN_CODE, false},
      {{ALPN_ABGLEICH}, ALPN_ABGLEICH, true},
      {{}, ALPN_CODE, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.gewaehlt);
    auto ziel = binden(std::nullopt, f.liste);
    // An endpoint that accepts nothing can still dial.
    auto waehler = binden(std::nullopt, {});
    auto v = ausfuehren(waehler.verbinden(ziel.id(), hinweis(ziel), f.gewaehlt));
    EXPECT_EQ(static_cast<bool>(v), f.angenommen);
    if (v) {
      EXPECT_EQ(v->alpn(), f.gewaehlt);
    }
  }
}

struct Binder {
  std::promise<Endpunkt> gebunden;
  std::atomic<bool> verbunden{false};
  std::promise<bool> befreit;
};

asio::awaitable<void> binden_und_beschaeftigt_bleiben(Binder* b) {
  const std::vector<std::string_view> alpn{ALPN_CODE};
  auto e = co_await endpunkt_binden(std::nullopt, alpn);
  if (!e) {
    // Set before gebunden: the exception there makes the test leave early, and b lives on the
    // test's stack.
    b->befreit.set_value(false);
    b->gebunden.set_exception(std::make_exception_ptr(std::runtime_error("binden")));
    co_return;
  }
  b->gebunden.set_value(*e);
  // Blocks this task's strand, as a long settings save or folder walk would.
  const auto bis = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The limit of 60 seconds keeps a dial that never completes from holding this thread forever;
  // befreit then carries false and the test fails.
  while (!b->verbunden && std::chrono::steady_clock::now() < bis)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  b->befreit.set_value(b->verbunden.load());
}

// The endpoint's socket loop never waits for the task that bound it: that
// task stays busy until a dial to its endpoint has gone through.
TEST_F(Binden, EndpunktWartetNichtAufDenBinder) {
  Binder b;
  laufzeit.aufgabe_starten(binden_und_beschaeftigt_bleiben(&b));
  auto ziel = b.gebunden.get_future().get();
  offen.push_back(ziel);
  auto waehler = binden(std::nullopt, {});
  auto v = ausfuehren(waehler.verbinden(ziel.id(), hinweis(ziel), ALPN_CODE));
  // Set even when the dial failed, so that the busy task ends at once.
  b.verbunden = true;
  EXPECT_TRUE(v);
  EXPECT_TRUE(b.befreit.get_future().get());
}

}  // namespace
}  // namespace fennik::netz::test

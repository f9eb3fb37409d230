// Endpoints on two computers behind NAT routers, in a namespace world made
// here: records by key in a DHT of the public net, traffic through the
// coturn there when no direct path exists.

#include "plattform/laufzeit/frist.h"
#include "plattform/quic/adresseintrag.h"
#include "weit.h"

namespace fennik::plattform::quic::test {
namespace {

// The world's names and helpers (Nat, Welt, Rechner, the fixture).
using namespace weit;

TEST_F(Weit, PerSchluesselAusDemDhtDurchDasRelaisHinterDemZufallsNat) {
  bauen();
  if (!welt) return;
  // Computer 0 is behind the random-port NAT.
  per_schluessel_verbinden(turn_zugang());
  if (HasFatalFailure()) return;
  EXPECT_EQ(raus.gegenstelle(), dort->e->id());
  // Both ends see the other's relayed address: the path runs through the relay.
  EXPECT_EQ(fern_zu(*hinten->e, dort->e->id()), relay_von(*dort->e));
  EXPECT_EQ(fern_zu(*dort->e, hinten->e->id()), relay_von(*hinten->e));

  uebertragen(*hinten, *dort, raus, rein, (64u << 20) + 4321, 7);
}

TEST_F(Weit, GefaelschterDhtEintragWirdIgnoriert) {
  bauen();
  if (!welt) return;
  auto hinten = rechner(0, {}, {turn_zugang()});
  auto fremd = rechner(1, {ALPN}, {turn_zugang()});
  ASSERT_TRUE(hinten && fremd);
  ASSERT_TRUE(im_dht(*fremd));

  // Under key K, validly put there: the record of another key, signed by it.
  auto k = Identitaet::neu();
  auto kern = intern::Einblick::kern(*fremd->e);
  const auto fremder_eintrag =
      adresseintrag_kodieren(adresseintrag_signieren(kern->ich, {*relay_von(*fremd->e)}, jetzt_ms()));
  {
    const auto& unter = k;
    const auto& wert = fremder_eintrag;
    fremd->dht->veroeffentlichen(unter.saat(), [w = wert] { return w; });
    ASSERT_TRUE(abwarten([&] {
      auto s = fremd->dht->stand(unter.oeffentlich());
      return s && s->erfolge > 0;
    }));
    // The DHT hands it out under that key ...
    std::promise<std::optional<dht::Fund>> gefunden;
    hinten->dht->suchen(unter.oeffentlich(), [&](std::optional<dht::Fund> f) { gefunden.set_value(std::move(f)); });
    auto f = gefunden.get_future().get();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->wert, wert);
    // ... but the endpoint takes no address from it.
    auto v = auf(*hinten->lauf, hinten->e->verbinden(unter.oeffentlich(), {}, ALPN));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.fehler().ioart(), IoArt::NichtGefunden) << v.fehler().text();
  }
}

TEST_F(Weit, ZuteilungUndErlaubnisWerdenInLangerRuheErneuert) {
  // Lifetimes of a few seconds on the server; the idle connection outlasts several.
  bauen({"max-allocate-lifetime=3", "permission-lifetime=3"});
  if (!welt) return;
  auto kurz = turn_zugang();
  kurz.erlaubnis_auffrischen = 1500ms;
  per_schluessel_verbinden(kurz);
  if (HasFatalFailure()) return;
  const auto relay_hinten = relay_von(*hinten->e), relay_dort = relay_von(*dort->e);

  // Idle for four lifetimes: unrenewed, allocation and permission would be gone.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(relay_von(*hinten->e), relay_hinten);
  EXPECT_EQ(relay_von(*dort->e), relay_dort);
  uebertragen(*hinten, *dort, raus, rein, 300000, 1);
  uebertragen(*dort, *hinten, rein, raus, 300000, 2);
  EXPECT_FALSE(raus.schliessgrund());
}

TEST_F(Weit, OhneRelaisUndOhneDirektenWegDerFehlerVonHeute) {
  bauen();
  if (!welt) return;
  auto hinten = rechner(0, {}, {turn_zugang()});
  auto dort = rechner(1, {ALPN}, {turn_zugang()});
  ASSERT_TRUE(hinten && dort);
  ASSERT_TRUE(im_dht(*dort));
  welt->turn_beenden();
  // As a partner greeting dials: by key alone, for at most 20 seconds. The
  // record still names the relayed address, but nothing carries any more.
  auto v = auf(*hinten->lauf, laufzeit::mit_frist(20s, hinten->e->verbinden(dort->e->id(), {}, ALPN)));
  ASSERT_FALSE(v);
  // The dial's own: no handshake finished on any address (or the limit ran out).
  EXPECT_TRUE(v.fehler().hat_ioart(IoArt::VerbindungVerloren) || v.fehler().hat_ioart(IoArt::Zeitablauf))
      << v.fehler().beschreibung();
}

}  // namespace
}  // namespace fennik::plattform::quic::test

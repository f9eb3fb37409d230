// Two real services greet each other on loopback; a raw client speaks the
// partner protocol by hand where a case needs a message no service sends.

#include "dienst/ansprechen.h"
#include "dienst/gruss.h"
#include "hilfe.h"
#include "proto/rahmen.h"

namespace fennik::dienst::test {
namespace {

using proto::Anliegen;
using proto::Grund;
using proto::Nachricht;

// 24 lowercase hex digits, the form an invitation needs in order to be entered; one with the id
// "ABC" is ignored.
const std::string ORDNER = "0123456789abcdef01234567";

// Starts the runtime but neither service. Each test first fills in keys and settings and then
// starts the sides it needs, in the order that decides who greets whom.
class Gruss : public ::testing::Test {
 protected:
  void SetUp() override { laufzeit.starten(); }

  // A and B know each other as partners before either starts.
  void koppeln() {
    // Both keys must exist before either entry is made, as each side stores the id of the other.
    // The stored names differ from "Anna" and "Bert", so a test can see a greeting replace them.
    a_id = a.schluessel_setzen();
    b_id = b.schluessel_setzen();
    a.einstellungen_aendern([&](Speicher& s) { s.partner.push_back(Partner{b_id, "B alt", std::nullopt}); });
    b.einstellungen_aendern([&](Speicher& s) { s.partner.push_back(Partner{a_id, "A alt", std::nullopt}); });
  }

  // Blocks the test thread until the talk is over. The result has three outcomes: an error, a
  // reason when the partner refused, or an empty optional when it accepted, which the tests check
  // with EXPECT_FALSE(*r).
  Ergebnis<std::optional<Grund>> ansprechen(Rechner& von, const std::string& an, Anliegen anliegen) {
    return laufzeit.blockierend_ausfuehren(partner_ansprechen(von.dienst, an, std::move(anliegen)));
  }

  // Dials `ziel` with its own key `schluessel`, sends `gruss`, reads the answer.
  Ergebnis<Nachricht> roh(const netz::Geheimschluessel& schluessel, Rechner& ziel, Nachricht gruss) {
    return laufzeit.blockierend_ausfuehren(roh_co(schluessel, ziel.dienst->endpunkt.id(), std::move(gruss)));
  }
  // Takes its arguments by value, so the coroutine frame owns them across each suspension; a
  // reference to a temporary of the caller could dangle.
  static asio::awaitable<Ergebnis<Nachricht>> roh_co(netz::Geheimschluessel schluessel, netz::Schluessel ziel,
                                                     Nachricht gruss) {
    const std::vector<std::string_view> keine;
    auto e = co_await netz::endpunkt_binden(schluessel, keine);
    if (!e) co_return std::move(e).fehler();
    std::vector<asio::ip::udp::endpoint> hinweise;
    auto v = co_await e->verbinden(ziel, std::move(hinweise), netz::ALPN_ABGLEICH);
    if (!v) co_return std::move(v).fehler();
    auto s = co_await v->strom_oeffnen();
    if (!s) co_return std::move(s).fehler();
    if (auto r = co_await proto::nachricht_schreiben(s->senden, gruss); !r) co_return std::move(r).fehler();
    auto antwort = co_await proto::nachricht_lesen(s->empfangen);
    // Closed only after the answer is read, because closing the connection cuts off its streams.
    // It also lets the other side give up the permit for the folder.
    v->schliessen(0, "ende");
    co_await e->schliessen();
    co_return antwort;
  }

  // Declared before the two Rechner, which refer to it, and therefore destroyed after them.
  plattform::laufzeit::Laufzeit laufzeit{4, 2};
  Rechner a{laufzeit, "Anna"};
  Rechner b{laufzeit, "Bert"};
  std::string a_id, b_id;
};

// Version 1 is the one the service accepts; the table in Ablehnungen sends 0 and 2 to be refused.
Nachricht gruss(Anliegen anliegen, std::uint32_t version = 1) {
  Nachricht::Gruss g;
  g.version = version;
  g.name = "Roh";
  g.anliegen = std::move(anliegen);
  return g;
}

TEST_F(Gruss, PartnerSehenSichGegenseitig) {
  koppeln();
  // A goes first, so that it can already answer when B makes its first round.
  a.starten();
  b.starten();
  // B's first round greets A: both sides record the contact.
  ASSERT_TRUE(warten_bis([&] { return online_pruefen(*a.dienst, b_id) && online_pruefen(*b.dienst, a_id); }));
  // The contact time goes in first; the name and the save follow it.
  ASSERT_TRUE(warten_bis([&] {
    return partnername_lesen(*a.dienst, b_id) == "Bert" && partnername_lesen(*b.dienst, a_id) == "Anna";
  }));
  // Polled, because the save happens after the change in memory.
  ASSERT_TRUE(warten_bis([&] { return a.gespeichert().partner.at(0).zuletzt.has_value(); }));
}

TEST_F(Gruss, EinladungWirdZugestelltUndEingetragen) {
  koppeln();
  TempOrdner geteilt;
  a.einstellungen_aendern([&](Speicher& s) {
    // B stands in both lists: delivery must clear einladen and leave partner alone. The control
    // character in the name must be gone when the invitation reaches B.
    s.ordner.push_back(OrdnerEinst{ORDNER, "Fotos\x01", geteilt.pfad(), {b_id}, false, {b_id}});
  });
  // The reverse of the previous test: here A has something to deliver, so B has to be up first.
  b.starten();
  a.starten();
  ASSERT_TRUE(warten_bis([&] { return !einstellungen_lesen(*b.dienst).einladungen.empty(); }));
  const auto einladungen = einstellungen_lesen(*b.dienst).einladungen;
  ASSERT_EQ(einladungen.size(), 1u);
  EXPECT_EQ(einladungen[0], (Einladung{ORDNER, "Fotos", a_id}));
  ASSERT_TRUE(warten_bis([&] { return !b.melder->hinweise().empty(); }));
  EXPECT_EQ(b.melder->hinweise().at(0), (Hinweis{Hinweis::Einladung{"Anna", "Fotos"}}));
  // Delivered: A no longer has to tell B.
  ASSERT_TRUE(warten_bis([&] { return a.gespeichert().ordner.at(0).einladen.empty(); }));
  EXPECT_EQ(einstellungen_lesen(*a.dienst).ordner.at(0).partner, std::vector<std::string>{b_id});
}

TEST_F(Gruss, AbsageUndEntkopplung) {
  koppeln();
  TempOrdner geteilt;
  a.einstellungen_aendern([&](Speicher& s) {
    // The second partner "x" shows that a refusal removes the sender and nobody else.
    s.ordner.push_back(OrdnerEinst{ORDNER, "Fotos", geteilt.pfad(), {b_id, "x"}, false, {}});
    s.einladungen.push_back(Einladung{std::string(24, 'c'), "Ihr Ordner", b_id});
  });
  a.starten();
  b.starten();

  auto r = ansprechen(b, a_id, Anliegen::Absage{ORDNER});
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_FALSE(*r);
  // Read without waiting, so the change has to be saved before the answer goes out. The uncoupling
  // further down gives no such promise and is polled.
  EXPECT_EQ(a.gespeichert().ordner.at(0).partner, std::vector<std::string>{"x"});

  r = ansprechen(b, a_id, Anliegen::Entkoppelt{});
  ASSERT_TRUE(r) << r.fehler().beschreibung();
  EXPECT_FALSE(*r);
  // The removal follows the answer: wait for it to reach the file.
  ASSERT_TRUE(warten_bis([&] { return a.gespeichert().partner.empty(); }));
  const auto s = a.gespeichert();
  EXPECT_TRUE(s.partner.empty());
  EXPECT_TRUE(s.einladungen.empty());
  ASSERT_EQ(s.ordner.size(), 1u);  // the folder stays
  ASSERT_TRUE(warten_bis([&] { return !a.melder->hinweise().empty(); }));
  // The hint says "Bert", not the stored "B alt", so the name from the greeting was taken over
  // before the partner was removed.
  EXPECT_EQ(a.melder->hinweise().back(), (Hinweis{Hinweis::Entkoppelt{"Bert"}}));
}

// Sends one hand-made greeting per case and checks the reason given. All cases go to the same
// running service, so the folders are set up once, before it starts.
TEST_F(Gruss, Ablehnungen) {
  // A knows the raw client as a partner, with a folder in several states.
  const auto partner = netz::Geheimschluessel::neu();
  const auto partner_id = plattform::quic::schluessel_hex(partner.oeffentlich());
  TempOrdner da, pausiert;
  // 23 letters and one digit make 24 hex digits, so these ids are well formed and a refusal has to
  // come from the state of the folder.
  const std::string weg = std::string(23, 'e') + "1", nur_eingeladen = std::string(23, 'e') + "2",
                    ist_pausiert = std::string(23, 'e') + "3";
  a.einstellungen_aendern([&](Speicher& s) {
    s.partner.push_back(Partner{partner_id, "Roh", std::nullopt});
    s.ordner.push_back(OrdnerEinst{ORDNER, "Da", da.pfad(), {partner_id}, false, {partner_id}});
    s.ordner.push_back(OrdnerEinst{weg, "Weg", da.pfad() / "fehlt", {partner_id}, false, {}});
    s.ordner.push_back(OrdnerEinst{nur_eingeladen, "Eingeladen", da.pfad(), {}, false, {partner_id}});
    s.ordner.push_back(OrdnerEinst{ist_pausiert, "Pause", pausiert.pfad(), {partner_id}, true, {}});
  });
  a.starten();

  struct Fall {
    const char* name;
    bool fremd;
    std::uint32_t version;
    std::string ordner;
    std::optional<Grund> grund;  // none: willkommen
  };
  // The second row fixes the order of the checks: a stranger with a wrong version hears that it is
  // not coupled and learns nothing about versions. A folder whose root is missing is reported as
  // paused. The accepted case comes last, since its effects are checked after the loop.
  const Fall faelle[] = {
      {"fremder Schluessel", true, 1, ORDNER, Grund::NichtGekoppelt},
      {"fremd und falsche Version", true, 2, ORDNER, Grund::NichtGekoppelt},
      {"Version 0", false, 0, ORDNER, Grund::Version},
      {"Version 2", false, 2, ORDNER, Grund::Version},
      {"unbekannter Ordner", false, 1, std::string(24, 'f'), Grund::OrdnerUnbekannt},
      {"nur eingeladen", false, 1, nur_eingeladen, Grund::OrdnerUnbekannt},
      {"pausiert", false, 1, ist_pausiert, Grund::Pausiert},
      {"Wurzel fehlt", false, 1, weg, Grund::Pausiert},
      {"angenommen", false, 1, ORDNER, std::nullopt},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A new key is in no partner list, which makes the client a stranger.
    const auto schluessel = f.fremd ? netz::Geheimschluessel::neu() : partner;
    auto antwort = roh(schluessel, a, gruss(Anliegen::Abgleich{f.ordner}, f.version));
    ASSERT_TRUE(antwort) << antwort.fehler().beschreibung();
    if (f.grund) {
      // An ASSERT, because the next line follows the pointer that als returns for this kind of
      // message.
      ASSERT_TRUE(antwort->ist<Nachricht::Abgelehnt>());
      EXPECT_EQ(antwort->als<Nachricht::Abgelehnt>()->grund, *f.grund);
    } else {
      ASSERT_TRUE(antwort->ist<Nachricht::Willkommen>());
      EXPECT_EQ(antwort->als<Nachricht::Willkommen>()->name, "Anna");
    }
  }
  // The accepted sync took the partner off the folder's invitation list.
  EXPECT_TRUE(a.gespeichert().ordner.at(0).einladen.empty());

  // While a session of the folder runs, a second one is refused at once.
  auto arbeiter = arbeiter_finden(*a.dienst, ORDNER);
  ASSERT_TRUE(arbeiter);
  // The accepted greeting above holds the permit until its connection is
  // closed.
  std::optional<plattform::laufzeit::Sperre::Erlaubnis> erlaubnis;
  ASSERT_TRUE(warten_bis([&] {
    // versuchen does not wait and gives an empty optional while the permit is taken. Once
    // obtained, it stays in erlaubnis to the end of the test and stands in for a running session.
    erlaubnis = arbeiter->sitzungssperre.versuchen();
    return erlaubnis.has_value();
  }));
  auto besetzt = roh(partner, a, gruss(Anliegen::Abgleich{ORDNER}));
  ASSERT_TRUE(besetzt);
  ASSERT_TRUE(besetzt->ist<Nachricht::Abgelehnt>());
  EXPECT_EQ(besetzt->als<Nachricht::Abgelehnt>()->grund, Grund::Beschaeftigt);
}

// Four clients with one key send the same invitation at the same time. Checking for an existing
// entry and adding a new one must be a single step, or two of them could both find none.
TEST_F(Gruss, DoppelteEinladungGibtEinenEintrag) {
  const auto partner = netz::Geheimschluessel::neu();
  const auto partner_id = plattform::quic::schluessel_hex(partner.oeffentlich());
  a.einstellungen_aendern([&](Speicher& s) { s.partner.push_back(Partner{partner_id, "Roh", std::nullopt}); });
  a.starten();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { (void)roh(partner, a, gruss(Anliegen::Einladung{ORDNER, "Doppelt"})); });
  // All greetings must be over before the entries are counted.
  for (auto& t : threads) t.join();
  // An id of the wrong form is ignored but still welcomed.
  auto falsch = roh(partner, a, gruss(Anliegen::Einladung{"ABC", "Falsch"}));
  ASSERT_TRUE(falsch);
  EXPECT_TRUE(falsch->ist<Nachricht::Willkommen>());
  // Five invitations were sent, four alike and one malformed, and they leave one entry and one
  // hint.
  EXPECT_EQ(einstellungen_lesen(*a.dienst).einladungen.size(), 1u);
  EXPECT_EQ(a.melder->hinweise().size(), 1u);
}

// Text that is not a key must come back as an error from ansprechen, not as a partner's refusal,
// and must count as offline.
TEST_F(Gruss, UngueltigeKennungWirdNichtGewaehlt) {
  a.starten();
  auto r = ansprechen(a, "kein schluessel", Anliegen::Gruss{});
  EXPECT_FALSE(r);
  EXPECT_FALSE(online_pruefen(*a.dienst, "kein schluessel"));
}

}  // namespace
}  // namespace fennik::dienst::test

// Two real services pair over loopback: the offer, the typed code, both
// confirmations and what each side stores and reports.

#include <array>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "dienst/ansprechen.h"
#include "kopplung/abschluss.h"
#include "dienst/zustandszugriffe.h"
#include "code/codeschluessel.h"
#include "kopplung/angebot.h"
#include "kopplung/eingabe.h"
#include "koppelhilfe.h"
#include "plattform/laufzeit/frist.h"
#include "proto/rahmen.h"

namespace fennik::kopplung::test {
namespace {

using dienst::Partner;
using dienst::Speicher;
using proto::Nachricht;

class Kopplung : public ::testing::Test {
 protected:
  void SetUp() override { laufzeit.starten(); }

  // The limits of the network steps as long as the test's own waits: a busy
  // machine must not end an attempt. A case sets the timer it is about.
  static KoppelFristen geduldig() {
    KoppelFristen f;
    f.online = f.strom = f.hallo = f.waehlen = f.angebot = fennik::test::GEDULD;
    return f;
  }

  std::string anbieten(Seite& s, KoppelFristen fristen = geduldig()) {
    auto r = laufzeit.blockierend_ausfuehren(
        kopplung_anbieten(s.melder, s.platz, s.rechner.dienst, s.versuch, fristen));
    EXPECT_TRUE(r) << r.fehler().beschreibung();
    return r ? *r : std::string();
  }
  bool eingeben(Seite& s, std::string_view code, KoppelFristen fristen = geduldig()) {
    return kopplung_eingeben(s.melder, s.platz, s.rechner.dienst, code, fristen);
  }
  bool gefragt(Seite& s) { return s.melder->warten_auf("frage").has_value(); }

  // Dials the offer of `code` from a throw-away endpoint with a hallo of
  // its own and gives back the answer; with `danach`, also what the stream
  // gave after it (0: its clean end).
  Ergebnis<Nachricht> roh_waehlen(const std::string& code, Nachricht hallo,
                                  std::optional<Ergebnis<std::size_t>>* danach = nullptr) {
    return laufzeit.blockierend_ausfuehren(roh_co(*code::code_lesen(code), std::move(hallo), danach));
  }
  static asio::awaitable<Ergebnis<Nachricht>> roh_co(code::Verbindungscode code, Nachricht hallo,
                                                     std::optional<Ergebnis<std::size_t>>* danach) {
    const std::vector<std::string_view> keine;
    auto e = co_await netz::endpunkt_binden(std::nullopt, keine);
    if (!e) co_return std::move(e).fehler();
    std::vector<asio::ip::udp::endpoint> hinweise;
    const auto ziel = code::code_id_ableiten(code.kennung);
    auto v = co_await e->verbinden(ziel, std::move(hinweise), netz::ALPN_CODE);
    if (!v) co_return std::move(v).fehler();
    auto s = co_await v->strom_oeffnen();
    if (!s) co_return std::move(s).fehler();
    auto geschrieben = co_await proto::nachricht_schreiben(s->senden, hallo);
    if (!geschrieben) co_return std::move(geschrieben).fehler();
    auto antwort = co_await proto::nachricht_lesen(s->empfangen);
    if (danach && antwort) {
      std::array<std::uint8_t, 1> rest{};
      danach->emplace(co_await plattform::laufzeit::mit_frist(fennik::test::GEDULD, s->empfangen.etwas_lesen(rest)));
    }
    co_await e->schliessen();
    co_return antwort;
  }

  plattform::laufzeit::Laufzeit laufzeit{4, 2};
  Seite a{laufzeit, "Anna"};
  Seite b{laufzeit, "Bert"};
};

// The same code with other check digits.
std::string falsche_pruefung(const std::string& code) {
  auto c = *code::code_lesen(code);
  c.pruefung = c.pruefung == "000" ? "001" : "000";
  return code::code_anzeigen(c);
}

TEST_F(Kopplung, BeideSagenJa) {
  a.rechner.starten();
  b.rechner.starten();
  a.melder->sichtbar = false;  // hidden to the tray: the question comes as a notification too
  a.melder->englisch_an = true;

  const auto code = anbieten(a);
  ASSERT_TRUE(code::code_lesen(code));
  EXPECT_EQ(code.size(), 11u);
  ASSERT_TRUE(eingeben(b, code));

  auto frage_a = a.melder->warten_auf("frage");
  auto frage_b = b.melder->warten_auf("frage");
  ASSERT_TRUE(frage_a && frage_b);
  EXPECT_EQ(*frage_a, (nlohmann::json{{"art", "frage"}, {"name", "Bert"}}));
  EXPECT_EQ((*frage_b)["name"], "Anna");
  EXPECT_EQ(a.melder->nachrichten(),
            (std::vector<std::pair<std::string, std::string>>{{"Confirm connection", "Connect with Bert?"}}));
  EXPECT_TRUE(b.melder->nachrichten().empty());

  antwort_geben(*b.platz, true);
  antwort_geben(*a.platz, true);
  ASSERT_EQ(a.melder->ende(), "fertig");
  ASSERT_EQ(b.melder->ende(), "fertig");
  EXPECT_EQ(a.melder->ereignisse().back(), (nlohmann::json{{"art", "fertig"}, {"name", "Bert"}}));
  EXPECT_EQ(b.melder->ereignisse().back()["name"], "Anna");

  // Each knows the other by its service id: the offerer from the handshake,
  // the dialer from the offer.
  for (auto [hier, dort, name] : {std::tuple{&a, &b, "Bert"}, std::tuple{&b, &a, "Anna"}}) {
    const auto gespeichert = hier->rechner.gespeichert().partner;
    ASSERT_EQ(gespeichert.size(), 1u);
    EXPECT_EQ(gespeichert[0].id, dort->rechner.id());
    EXPECT_EQ(gespeichert[0].name, name);
    EXPECT_EQ(gespeichert[0].zuletzt, hier->rechner.uhr.zeit->load());
    EXPECT_TRUE(dienst::online_pruefen(*hier->rechner.dienst, dort->rechner.id()));
  }
  EXPECT_GT(a.rechner.melder->aenderungen.load(), 0);

  // The service core now greets the new partner on both sides.
  for (auto [hier, dort] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    proto::Anliegen gruss = proto::Anliegen::Gruss{};
    auto r = laufzeit.blockierend_ausfuehren(
        dienst::partner_ansprechen(hier->rechner.dienst, dort->rechner.id(), std::move(gruss)));
    ASSERT_TRUE(r) << r.fehler().beschreibung();
    EXPECT_FALSE(*r) << "abgelehnt";
  }
}

TEST_F(Kopplung, WiederkoppelnBehaeltOrdnerUndZeit) {
  const auto a_id = a.rechner.schluessel_setzen();
  const auto b_id = b.rechner.schluessel_setzen();
  dienst::test::TempOrdner geteilt;
  const std::string ordner_id = "0123456789abcdef01234567";
  a.rechner.einstellungen_aendern([&](Speicher& s) {
    s.partner.push_back(Partner{b_id, "B alt", 1234});
    // Paused: the folder's own sync attempts would record contacts of their own.
    s.ordner.push_back(dienst::OrdnerEinst{ordner_id, "Fotos", geteilt.pfad(), {b_id}, true, {b_id}});
  });
  b.rechner.starten();
  a.rechner.starten();
  // A's partner loop greets B at once and records the contact; after that
  // the last contact must survive the pairing, which happens later.
  ASSERT_TRUE(warten_bis([&] {
    return dienst::einstellungen_lesen(*a.rechner.dienst).partner.at(0).zuletzt != 1234;
  }));
  const auto zuletzt = dienst::einstellungen_lesen(*a.rechner.dienst).partner.at(0).zuletzt;
  a.rechner.uhr.vor(7000);

  const auto code = anbieten(b);
  ASSERT_TRUE(eingeben(a, code));
  ASSERT_TRUE(gefragt(a) && gefragt(b));
  antwort_geben(*a.platz, true);
  antwort_geben(*b.platz, true);
  ASSERT_EQ(a.melder->ende(), "fertig");
  ASSERT_EQ(b.melder->ende(), "fertig");

  const auto s = a.rechner.gespeichert();
  ASSERT_EQ(s.partner.size(), 1u);
  EXPECT_EQ(s.partner[0], (Partner{b_id, "Bert", zuletzt}));
  {
    std::lock_guard sperre(a.rechner.dienst->kontakte_sperre);
    EXPECT_EQ(a.rechner.dienst->kontakte.at(b_id), a.rechner.uhr.zeit->load());
  }
  ASSERT_EQ(s.ordner.size(), 1u);
  EXPECT_EQ(s.ordner[0].partner, std::vector<std::string>{b_id});
  EXPECT_EQ(s.ordner[0].einladen, std::vector<std::string>{b_id});
  EXPECT_EQ(b.rechner.gespeichert().partner.at(0).id, a_id);
}

// Every way a confirmed or refused attempt can end, on both sides.
TEST_F(Kopplung, Antwortmatrix) {
  a.rechner.starten();
  b.rechner.starten();

  enum class Art { Antworten, Abbrechen, FalscheCodes, FalscheArt, Ablauf };
  struct Fall {
    const char* name;
    Art art;
    std::optional<bool> anbieter, waehler;  // the users' answers; none: no answer
    std::string anbieter_ende, waehler_ende;  // "fertig" or the reason; empty: the dialer is no service
  };
  const std::vector<Fall> faelle = {
      {"ja/ja", Art::Antworten, true, true, "fertig", "fertig"},
      {"ja/nein", Art::Antworten, true, false, "abgelehnt", "abgebrochen_hier"},
      {"nein/ja", Art::Antworten, false, true, "abgebrochen_hier", "abgelehnt"},
      {"keine Antwort", Art::Antworten, std::nullopt, true, "abgebrochen_hier", "abgelehnt"},
      {"Anbieter bricht ab", Art::Abbrechen, std::nullopt, true, "abgebrochen_hier", "verbindung"},
      {"drei falsche Codes", Art::FalscheCodes, {}, {}, "zu_viele_versuche", "falscher_code"},
      {"Code zum Senden", Art::FalscheArt, {}, {}, "abgebrochen_hier", ""},
      {"abgelaufen", Art::Ablauf, {}, {}, "abgelaufen", "nicht_gefunden"},
  };

  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    a.melder->leeren();
    b.melder->leeren();
    const auto partner_vorher = a.rechner.gespeichert().partner;

    KoppelFristen fristen = geduldig();
    if (fall.art == Art::Antworten && !fall.anbieter) fristen.antwort = std::chrono::seconds(5);
    if (fall.art == Art::Ablauf) fristen.gueltigkeit = std::chrono::seconds(1);
    const auto code = anbieten(a, fristen);

    switch (fall.art) {
      case Art::Antworten:
      case Art::Abbrechen: {
        ASSERT_TRUE(eingeben(b, code));
        ASSERT_TRUE(gefragt(a) && gefragt(b));
        // A yes goes first, so the no that follows always meets a waiting peer.
        if (fall.waehler == true) antwort_geben(*b.platz, true);
        if (fall.anbieter) antwort_geben(*a.platz, *fall.anbieter);
        if (fall.waehler == false) antwort_geben(*b.platz, false);
        if (fall.art == Art::Abbrechen) versuch_abbrechen(*a.versuch);
        break;
      }
      case Art::FalscheCodes:
        for (std::size_t i = 0; i < 3; ++i) {
          ASSERT_TRUE(eingeben(b, falsche_pruefung(code)));
          ASSERT_EQ(b.melder->ende(i), "falscher_code");
        }
        break;
      case Art::FalscheArt: {
        Nachricht::Hallo hallo;
        hallo.art = proto::HalloArt::Senden;
        hallo.pruefung = code::code_lesen(code)->pruefung;
        hallo.name = "Empfänger";
        auto antwort = roh_waehlen(code, hallo);
        ASSERT_TRUE(antwort) << antwort.fehler().beschreibung();
        EXPECT_EQ(*antwort, Nachricht(Nachricht::Abgelehnt{proto::Grund::FalscheArt}));
        // Not counted, and the offer waits on.
        EXPECT_TRUE(a.melder->ereignisse().empty());
        versuch_abbrechen(*a.versuch);
        break;
      }
      case Art::Ablauf: {
        // Meanwhile a code that nobody offers is typed.
        auto niemand = *code::code_lesen(code);
        niemand.kennung = niemand.kennung == "000000" ? "000001" : "000000";
        KoppelFristen kurz = geduldig();
        kurz.waehlen = std::chrono::seconds(2);
        ASSERT_TRUE(eingeben(b, code::code_anzeigen(niemand), kurz));
        break;
      }
    }

    EXPECT_EQ(a.melder->ende(), fall.anbieter_ende);
    if (!fall.waehler_ende.empty()) {
      EXPECT_EQ(b.melder->ende(), fall.waehler_ende);
    }
    if (fall.anbieter_ende != "fertig") {
      EXPECT_EQ(a.rechner.gespeichert().partner, partner_vorher) << "a failed attempt stores nothing";
    }
  }
}

// Each refusal of the offer arrives whole: the stream ends after it instead
// of being reset, which would drop a refusal still in flight.
TEST_F(Kopplung, AblehnungEndetDenStromSauber) {
  a.rechner.starten();
  const auto code = anbieten(a);
  const auto richtig = code::code_lesen(code)->pruefung;
  const auto falsch = code::code_lesen(falsche_pruefung(code))->pruefung;
  const struct {
    const char* name;
    Nachricht::Hallo hallo;
    proto::Grund grund;
  } faelle[] = {
      {"Version", {2, proto::HalloArt::Koppeln, falsch, "B", false}, proto::Grund::Version},
      {"falscher Code", {1, proto::HalloArt::Koppeln, falsch, "B", false}, proto::Grund::FalscherCode},
      {"falsche Art", {1, proto::HalloArt::Senden, richtig, "B", false}, proto::Grund::FalscheArt},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    std::optional<Ergebnis<std::size_t>> danach;
    auto antwort = roh_waehlen(code, fall.hallo, &danach);
    ASSERT_TRUE(antwort) << antwort.fehler().beschreibung();
    EXPECT_EQ(*antwort, Nachricht(Nachricht::Abgelehnt{fall.grund}));
    ASSERT_TRUE(danach && *danach) << (danach ? danach->fehler().beschreibung() : "nicht gelesen");
    EXPECT_EQ(**danach, 0u);
  }
  // One wrong code of three: the offer waits on.
  EXPECT_TRUE(a.melder->ereignisse().empty());
  versuch_abbrechen(*a.versuch);
  EXPECT_EQ(a.melder->ende(), "abgebrochen_hier");
}

TEST_F(Kopplung, EigenerCodeKoppeltNicht) {
  a.rechner.starten();
  EXPECT_FALSE(eingeben(a, "12345678"));

  const auto code = anbieten(a);
  ASSERT_TRUE(eingeben(a, code));
  EXPECT_EQ(a.melder->ende(), "sonst");
  // The offer still waits; nobody was asked, nothing stored.
  versuch_abbrechen(*a.versuch);
  EXPECT_EQ(a.melder->ende(1), "abgebrochen_hier");
  for (const auto& e : a.melder->ereignisse()) EXPECT_NE(e.value("art", ""), "frage");
  EXPECT_TRUE(a.rechner.gespeichert().partner.empty());
}

// An offerer whose id is no key: the dialer gives up before anyone is asked.
asio::awaitable<void> falsch_anbieten(netz::Endpunkt endpunkt) {
  auto eingehend = co_await endpunkt.annehmen();
  if (!eingehend) co_return;
  auto v = co_await eingehend->annehmen();
  if (!v) co_return;
  auto s = co_await v->strom_annehmen();
  if (!s) co_return;
  auto hallo = co_await proto::nachricht_lesen(s->empfangen);
  if (!hallo || !hallo->ist<Nachricht::Hallo>()) co_return;
  const Nachricht angebot = Nachricht::KoppelAngebot{"Falsch", "kein schluessel"};
  (void)co_await proto::nachricht_schreiben(s->senden, angebot);
  co_await v->geschlossen();
}

TEST_F(Kopplung, UngueltigeKennungImAngebot) {
  b.rechner.starten();
  const auto code = code::code_erzeugen();
  const netz::Geheimschluessel schluessel(code::codeschluessel_ableiten(code.kennung).saat());
  const std::vector<std::string_view> protokolle{netz::ALPN_CODE};
  auto endpunkt = laufzeit.blockierend_ausfuehren(netz::endpunkt_binden(schluessel, protokolle));
  ASSERT_TRUE(endpunkt);
  laufzeit.blockierend_ausfuehren(endpunkt->online());
  auto anbieter = asio::co_spawn(laufzeit.ausfuehrer(), falsch_anbieten(*endpunkt), asio::use_future);

  ASSERT_TRUE(eingeben(b, code::code_anzeigen(code)));
  EXPECT_EQ(b.melder->ende(), "sonst");
  EXPECT_EQ(b.melder->ereignisse().size(), 1u) << "nobody is asked";
  anbieter.get();
  laufzeit.blockierend_ausfuehren(endpunkt->schliessen());
}

// Two offers made at once: the one that is not in the slot ends at once.
TEST_F(Kopplung, VerdraengtesAngebotEndet) {
  a.rechner.starten();
  auto erstes = std::async(std::launch::async, [&] { return anbieten(a); });
  auto zweites = std::async(std::launch::async, [&] { return anbieten(a); });
  const auto code1 = erstes.get(), code2 = zweites.get();
  EXPECT_NE(code1, code2);
  EXPECT_EQ(a.melder->ende(0), "abgebrochen_hier");
  versuch_abbrechen(*a.versuch);
  EXPECT_EQ(a.melder->ende(1), "abgebrochen_hier");
}

TEST_F(Kopplung, FehlschlagBeruehrtNichts) {
  a.rechner.starten();
  const auto vorher = a.rechner.gespeichert();
  kopplung_abschliessen(*a.melder, *a.rechner.dienst, EndeGrund::Abgelaufen);
  EXPECT_EQ(a.melder->ereignisse(), (std::vector<nlohmann::json>{{{"art", "ende"}, {"grund", "abgelaufen"}}}));
  EXPECT_EQ(a.rechner.gespeichert(), vorher);
  std::lock_guard sperre(a.rechner.dienst->kontakte_sperre);
  EXPECT_TRUE(a.rechner.dienst->kontakte.empty());
}

}  // namespace
}  // namespace fennik::kopplung::test

// The greeting on a code endpoint between real endpoints on loopback: an
// offer endpoint bound with the code's key, and dialers that send what a
// case asks for.

#include "code/handschlag.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "../geduld.h"
#include "code/codeschluessel.h"
#include "code/verbindungscode.h"
#include "plattform/laufzeit/frist.h"
#include "plattform/laufzeit/laufzeit.h"
#include "proto/rahmen.h"

namespace fennik::code {
namespace {

using namespace asio::experimental::awaitable_operators;
using fennik::test::GEDULD;
using plattform::laufzeit::mit_frist;
using proto::Grund;
using proto::HalloArt;
using proto::Nachricht;

// A busy machine must not end a step; the pause after a refusal is the real one.
constexpr AnnahmeFristen GEDULDIG{GEDULD, GEDULD, ANNAHME_FRISTEN.ablehnung_pause};

// What the offer side saw of one caller.
struct Gesehen {
  Begruessung::Art art = Begruessung::Art::Weiter;
  std::string name;  // of a hallo that passed
};

// What a raw dialer got: the answer, and what its stream gave after it.
struct Gehoert {
  Ergebnis<Nachricht> antwort = Fehler::text("nichts");
  Ergebnis<std::size_t> danach = Fehler::text("nichts");  // 0: the clean end
};

class Handschlag : public ::testing::Test {
 protected:
  void SetUp() override {
    laufzeit.starten();
    auto ep = laufzeit.blockierend_ausfuehren(anbieter_binden(code));
    ASSERT_TRUE(ep) << ep.fehler().beschreibung();
    anbieter = std::move(*ep);
  }
  void TearDown() override {
    if (anbieter) laufzeit.blockierend_ausfuehren(anbieter->schliessen());
  }

  static asio::awaitable<Ergebnis<netz::Endpunkt>> anbieter_binden(Verbindungscode c) {
    const netz::Geheimschluessel schluessel(codeschluessel_ableiten(c.kennung).saat());
    const std::vector<std::string_view> protokolle{netz::ALPN_CODE};
    auto ep = co_await netz::endpunkt_binden(schluessel, protokolle);
    if (!ep) co_return ep;
    (void)co_await mit_frist(GEDULD, ep->online());
    co_return ep;
  }

  // The next caller whose handshake completes; a dialer may try several
  // paths at once, and the attempts that lose fail their handshake here.
  static asio::awaitable<std::optional<netz::Verbindung>> anrufer_annehmen(netz::Endpunkt ep) {
    for (;;) {
      auto eingang = co_await mit_frist(GEDULD, ep.annehmen());
      if (!eingang || !*eingang) {
        ADD_FAILURE() << "nobody called";
        co_return std::nullopt;
      }
      auto verbindung = co_await (**eingang).annehmen();
      if (verbindung) co_return std::move(*verbindung);
    }
  }

  // One caller on the offer endpoint; a caller that passed gets `antwort`,
  // finished, and is held until it closes.
  static asio::awaitable<Gesehen> anbieten(netz::Endpunkt ep, std::string pruefung, HalloArt art,
                                           Nachricht antwort) {
    auto verbindung = co_await anrufer_annehmen(ep);
    if (!verbindung) co_return Gesehen{};
    auto b = co_await hallo_pruefen(*verbindung, std::move(pruefung), art, GEDULDIG);
    Gesehen gesehen{b.art, b.anrufer ? b.anrufer->hallo.name : std::string()};
    if (b.art == Begruessung::Art::Bestanden) {
      (void)co_await proto::nachricht_schreiben(b.anrufer->steuer.senden, antwort);
      (void)b.anrufer->steuer.senden.beenden();
      auto zu = co_await mit_frist(GEDULD, verbindung->geschlossen());
      EXPECT_TRUE(zu) << "the caller never closed";
    }
    co_return gesehen;
  }

  // Sends `erstes` as the first frame, reads the answer, then reads on.
  static asio::awaitable<Gehoert> roh_waehlen(netz::Schluessel ziel, std::uint16_t port, std::string erstes) {
    Gehoert gehoert;
    const std::vector<std::string_view> keine;
    auto ep = co_await netz::endpunkt_binden(std::nullopt, keine);
    if (!ep) co_return gehoert;
    std::vector<asio::ip::udp::endpoint> hinweis{{asio::ip::address_v4::loopback(), port}};
    auto v = co_await mit_frist(GEDULD, ep->verbinden(ziel, std::move(hinweis), netz::ALPN_CODE));
    if (v) {
      auto s = co_await v->strom_oeffnen();
      if (s) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(erstes.data());
        auto geschrieben = co_await s->senden.alles_schreiben(std::span(bytes, erstes.size()));
        if (geschrieben) {
          gehoert.antwort = co_await mit_frist(GEDULD, proto::nachricht_lesen(s->empfangen));
          std::array<std::uint8_t, 1> rest{};
          if (gehoert.antwort) gehoert.danach = co_await mit_frist(GEDULD, s->empfangen.etwas_lesen(rest));
        }
      }
    }
    co_await ep->schliessen();
    co_return gehoert;
  }

  static std::string rahmen(const Nachricht& n) { return *proto::rahmen_bilden(n); }

  Nachricht::Hallo gruss(std::uint32_t version, HalloArt art, bool richtig) const {
    return Nachricht::Hallo{version, art, richtig ? code.pruefung : falsch(), "Gast", false};
  }
  std::string falsch() const { return code.pruefung == "000" ? "001" : "000"; }

  plattform::laufzeit::Laufzeit laufzeit{4, 2};
  const Verbindungscode code = code_erzeugen();
  std::optional<netz::Endpunkt> anbieter;
};

// Every answer of the offer side, for both kinds of offer: the checks in
// their order, a refusal that ends its stream cleanly, and silence for what
// is no hallo or too long for one.
TEST_F(Handschlag, PruefungenInIhrerReihenfolge) {
  using A = Begruessung::Art;
  struct Fall {
    const char* name;
    HalloArt angebot;
    std::string erstes;                // the first frame as bytes
    A gesehen;
    std::optional<Grund> abgelehnt;    // none: no refusal
    bool antwort;                      // the caller that passed gets the answer
  };
  const Nachricht antwort = Nachricht::Annahme{true};
  Nachricht::Hallo lang = gruss(1, HalloArt::Koppeln, true);
  lang.name.assign(proto::KURZ_MAX, 'x');
  const std::vector<Fall> faelle = {
      {"Version vor falschem Code", HalloArt::Koppeln, rahmen(gruss(2, HalloArt::Koppeln, false)), A::Weiter,
       Grund::Version, false},
      {"falscher Code", HalloArt::Koppeln, rahmen(gruss(1, HalloArt::Koppeln, false)), A::FalscherCode,
       Grund::FalscherCode, false},
      {"falscher Code vor falscher Art", HalloArt::Senden, rahmen(gruss(1, HalloArt::Koppeln, false)),
       A::FalscherCode, Grund::FalscherCode, false},
      {"Senden bei einer Kopplung", HalloArt::Koppeln, rahmen(gruss(1, HalloArt::Senden, true)), A::Weiter,
       Grund::FalscheArt, false},
      {"Koppeln bei einer Sendung", HalloArt::Senden, rahmen(gruss(1, HalloArt::Koppeln, true)), A::Weiter,
       Grund::FalscheArt, false},
      {"bestanden", HalloArt::Senden, rahmen(gruss(1, HalloArt::Senden, true)), A::Bestanden, std::nullopt, true},
      {"kein hallo", HalloArt::Koppeln, rahmen(Nachricht::Annahme{true}), A::Weiter, std::nullopt, false},
      {"hallo zu lang", HalloArt::Koppeln, rahmen(lang), A::Weiter, std::nullopt, false},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    auto beide = [&]() -> asio::awaitable<std::tuple<Gesehen, Gehoert>> {
      co_return co_await (anbieten(*anbieter, code.pruefung, fall.angebot, antwort) &&
                          roh_waehlen(anbieter->id(), anbieter->port(), fall.erstes));
    };
    auto [gesehen, gehoert] = laufzeit.blockierend_ausfuehren(beide());
    EXPECT_EQ(gesehen.art, fall.gesehen);
    if (fall.abgelehnt) {
      ASSERT_TRUE(gehoert.antwort) << gehoert.antwort.fehler().beschreibung();
      EXPECT_EQ(*gehoert.antwort, Nachricht(Nachricht::Abgelehnt{*fall.abgelehnt}));
      // Finished, not reset: a reset would drop a refusal still in flight.
      ASSERT_TRUE(gehoert.danach) << gehoert.danach.fehler().beschreibung();
      EXPECT_EQ(*gehoert.danach, 0u);
    } else if (fall.antwort) {
      ASSERT_TRUE(gehoert.antwort) << gehoert.antwort.fehler().beschreibung();
      EXPECT_EQ(*gehoert.antwort, antwort);
      EXPECT_EQ(gesehen.name, "Gast");
    } else {
      EXPECT_FALSE(gehoert.antwort) << "answered a caller that sent no hallo";
    }
  }
}

// The dialling side: the answer that passed, a refusal as its end reason, no
// answer, nobody there.
TEST_F(Handschlag, WaehlenGibtAntwortOderGrund) {
  enum class Anbieter { Antwortet, Schweigt, Keiner };
  struct Fall {
    const char* name;
    Anbieter anbieter;
    bool richtig;
    std::optional<EndeGrund> grund;  // none: the answer comes back
  };
  const Nachricht antwort = Nachricht::KoppelAngebot{"Anbieter", std::string(64, 'a')};
  const std::vector<Fall> faelle = {
      {"bestanden", Anbieter::Antwortet, true, std::nullopt},
      {"abgelehnt", Anbieter::Antwortet, false, EndeGrund::FalscherCode},
      {"keine Antwort", Anbieter::Schweigt, true, EndeGrund::Verbindung},
      {"niemand", Anbieter::Keiner, true, EndeGrund::NichtGefunden},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.name);
    Verbindungscode ziel_code = code;
    if (fall.anbieter == Anbieter::Keiner) ziel_code.kennung = code.kennung == "000000" ? "000001" : "000000";
    // Nobody there is found by no time limit but the dial's own.
    const WaehlFristen fristen{fall.anbieter == Anbieter::Keiner ? std::chrono::seconds(2) : GEDULD, GEDULD};

    auto waehlen = [&]() -> asio::awaitable<std::variant<Anruf, EndeGrund>> {
      const std::vector<std::string_view> keine;
      auto ep = co_await netz::endpunkt_binden(std::nullopt, keine);
      if (!ep) co_return EndeGrund::Sonst;
      auto r = co_await code_waehlen(*ep, code_id_ableiten(ziel_code.kennung),
                                     gruss(1, HalloArt::Koppeln, fall.richtig), proto::KURZ_MAX, fristen);
      if (auto* anruf = std::get_if<Anruf>(&r)) anruf->verbindung.schliessen(0, "ende");
      co_await ep->schliessen();
      co_return r;
    };
    // The silent offer side takes the stream and lets it go without a word.
    auto schweigen = [&]() -> asio::awaitable<Gesehen> {
      auto verbindung = co_await anrufer_annehmen(*anbieter);
      if (!verbindung) co_return Gesehen{};
      auto steuer = co_await mit_frist(GEDULD, verbindung->strom_annehmen());
      EXPECT_TRUE(steuer) << steuer.fehler().beschreibung();
      verbindung->schliessen(0, "ende");
      co_return Gesehen{};
    };
    auto lauf = [&]() -> asio::awaitable<std::variant<Anruf, EndeGrund>> {
      switch (fall.anbieter) {
        case Anbieter::Antwortet: {
          auto [gesehen, r] = co_await (anbieten(*anbieter, code.pruefung, HalloArt::Koppeln, antwort) && waehlen());
          co_return std::move(r);
        }
        case Anbieter::Schweigt: {
          auto [gesehen, r] = co_await (schweigen() && waehlen());
          co_return std::move(r);
        }
        case Anbieter::Keiner:
          break;
      }
      co_return co_await waehlen();
    };
    auto r = laufzeit.blockierend_ausfuehren(lauf());
    if (fall.grund) {
      ASSERT_TRUE(std::holds_alternative<EndeGrund>(r));
      EXPECT_EQ(endegrund_benennen(std::get<EndeGrund>(r)), endegrund_benennen(*fall.grund));
    } else {
      ASSERT_TRUE(std::holds_alternative<Anruf>(r))
          << endegrund_benennen(std::get<EndeGrund>(r));
      EXPECT_EQ(std::get<Anruf>(r).antwort, antwort);
    }
  }
}

}  // namespace
}  // namespace fennik::code

#include "schnell/fortschritt.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "proto/json.h"

namespace fennik::schnell {
namespace {

using namespace std::chrono_literals;

const Uhr::time_point t0{1000s};

// One call of fortschritt_berechnen: when, bytes done, bytes in all, and what
// it must give.
struct Schritt {
  Uhr::duration nach;  // since t0
  std::uint64_t fertig;
  std::uint64_t gesamt;
  std::optional<Schaetzung> erwartet;
};

void durchspielen(Messung m, const std::vector<Schritt>& schritte, const char* name) {
  for (std::size_t i = 0; i < schritte.size(); ++i) {
    const auto& s = schritte[i];
    EXPECT_EQ(fortschritt_berechnen(m, s.fertig, s.gesamt, t0 + s.nach), s.erwartet) << name << ", Schritt " << i;
  }
}

TEST(Fortschritt, RateUndRestzeit) {
  constexpr auto keine = std::nullopt;
  const std::uint64_t G = 10'000'000;
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 1'000'000, G, Schaetzung{1'000'000, 9}},
                {2s, 4'000'000, G, Schaetzung{1'600'000, 4}}},  // 0.7 * 1e6 + 0.3 * 3e6; ceil(6e6 / 1.6e6)
               "Glaettung");
  durchspielen(Messung::beginnen(0, t0),
               {{249ms, 500, G, keine},  // too soon, and nothing is taken over
                {250ms, 500, G, Schaetzung{2000, 5000}}},
               "250 ms");
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 1'000'000, G, Schaetzung{1'000'000, 9}},
                {1s + 100ms, 2'000'000, G, keine},
                {2s, 1'000'000, G, Schaetzung{700'000, 13}}},  // no new bytes: 0.7 r
               "Stillstand");
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 0, G, Schaetzung{0, keine}},         // a first sample of 0 is still "no sample"
                {2s, 3'000'000, G, Schaetzung{3'000'000, 3}}},  // so this one is taken as it comes
               "erste Probe null");
  durchspielen(Messung::beginnen(8'700'000, t0),
               {{1s, 9'000'000, G, Schaetzung{300'000, 4}}},  // ceil(3.33…)
               "fortgesetzt");
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 1, G, Schaetzung{1, keine}},  // exactly 1 B/s: no estimate
                {2s, 3, G, Schaetzung{1, keine}}},  // 1.3 B/s: 2136 h, beyond REST_MAX
               "langsam");
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 2, 2 + 2 * REST_MAX, Schaetzung{2, REST_MAX}}},  // 2 B/s, exactly REST_MAX left
               "Grenze");
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 2, 3 + 2 * REST_MAX, Schaetzung{2, keine}}},  // one second more
               "ueber der Grenze");
  durchspielen(Messung::beginnen(0, t0),
               {{2s, 3, 100, Schaetzung{1, 65}}},  // 1.5 B/s gives a rest
               "anderthalb");
  durchspielen(Messung::beginnen(500, t0),
               {{1s, 400, G, Schaetzung{0, keine}},  // fewer bytes than before count as none
                {500ms, 900, G, keine}},            // the clock going back is 0 elapsed
               "rueckwaerts");
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 2'000, 1'000, Schaetzung{2'000, 0}}},  // more done than in all: nothing left
               "ueberzaehlig");
}

// A stall: the rate decays while bytes moved less than STILLSTAND ago, then
// there is none and no time left; the next bytes are a fresh first sample.
TEST(Fortschritt, StillstandHatKeineRate) {
  constexpr auto keine = std::nullopt;
  const std::uint64_t G = 10'000'000;
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 1'000'000, G, Schaetzung{1'000'000, 9}},
                {2s, 1'000'000, G, Schaetzung{700'000, 13}},
                {3s, 1'000'000, G, Schaetzung{489'999, 19}},
                {3999ms, 1'000'000, G, Schaetzung{342'999, 27}},  // 2999 ms still
                {4s, 1'000'000, G, keine},                        // too soon for a sample
                {4250ms, 1'000'000, G, Schaetzung{0, keine}},     // 3250 ms still
                {5s, 1'000'000, G, Schaetzung{0, keine}},
                {6s, 3'000'000, G, Schaetzung{0, keine}},         // the first bytes after it
                {7s, 4'000'000, G, Schaetzung{1'000'000, 6}}},    // taken as it comes
               "Stillstand");
  // Counted from the start: a transfer that never moved has no rate either.
  durchspielen(Messung::beginnen(0, t0),
               {{3s, 0, G, Schaetzung{0, keine}},
                {4s, 500'000, G, Schaetzung{0, keine}},
                {5s, 1'000'000, G, Schaetzung{500'000, 18}}},
               "nie bewegt");
  // Bytes that come only now and then (the receiver samples on arrival):
  // the sample after a long gap gives no rate instead of a tiny one.
  durchspielen(Messung::beginnen(0, t0),
               {{1s, 1'000'000, G, Schaetzung{1'000'000, 9}},
                {30s, 2'000'000, G, Schaetzung{0, keine}},
                {31s, 3'000'000, G, Schaetzung{1'000'000, 7}}},
               "Luecke");
}

TEST(Fortschritt, MessungWirdNurBeiProbeFortgeschrieben) {
  auto m = Messung::beginnen(0, t0);
  ASSERT_FALSE(fortschritt_berechnen(m, 10, 100, t0 + 100ms));
  EXPECT_EQ(m.fertig_zuletzt, 0u);
  EXPECT_EQ(m.zeit_zuletzt, t0);
  ASSERT_TRUE(fortschritt_berechnen(m, 10, 100, t0 + 500ms));
  EXPECT_EQ(m.fertig_zuletzt, 10u);
  EXPECT_EQ(m.zeit_zuletzt, t0 + 500ms);
  EXPECT_DOUBLE_EQ(m.rate, 20.0);
}

TEST(Fortschritt, Saettigung) {
  auto m = Messung::beginnen(0, t0);
  const auto riesig = std::numeric_limits<std::uint64_t>::max();
  // 2^64 - 1 bytes in 250 ms is beyond 2^64 per second.
  EXPECT_EQ(fortschritt_berechnen(m, riesig, riesig, t0 + 250ms), (Schaetzung{riesig, 0}));
}

// a (100 B), b (empty), c (50 B), d (10 B).
std::vector<pfad::Angebotsdatei> vier_dateien() {
  std::vector<pfad::Angebotsdatei> dateien(4);
  const std::pair<const char*, std::uint64_t> namen[] = {{"a", 100}, {"b", 0}, {"c", 50}, {"d", 10}};
  for (std::size_t i = 0; i < 4; ++i) {
    dateien[i].pfad = namen[i].first;
    dateien[i].groesse = namen[i].second;
  }
  return dateien;
}

TEST(Fortschritt, GesendetZaehlen) {
  const auto dateien = vier_dateien();
  struct Fall {
    std::vector<std::uint64_t> zaehler;
    Zaehlstand erwartet;
  };
  const Fall faelle[] = {
      {{0, 0, 0, 0}, {0, 1}},           // the empty file is done from the start
      {{100, 0, 20, 10}, {130, 3}},
      {{250, 0, 50, 10}, {160, 4}},     // a counter beyond its file adds only the file
      {{40, 0}, {40, 1}},               // only files with a counter count
      {{100, 0, 50, 10, 99}, {160, 4}}, // and only counters with a file
      {{}, {0, 0}},
  };
  for (const auto& f : faelle) EXPECT_EQ(gesendet_zaehlen(dateien, f.zaehler), f.erwartet);
}

TEST(Fortschritt, GeliefertZaehltAngefragteUndNichtLesbare) {
  using L = Lieferung;
  const auto dateien = vier_dateien();
  struct Fall {
    std::vector<Lieferung> ausgang;
    Lieferstand erwartet;
  } const faelle[] = {
      {{L::Angefragt, L::Angefragt, L::Angefragt, L::Angefragt}, {160, 4, 0}},
      {{L::Angefragt, L::Offen, L::NichtLesbar, L::Offen}, {100, 1, 1}},
      {{L::Offen, L::Angefragt, L::Offen, L::NichtLesbar, L::Angefragt}, {0, 1, 1}},  // only with a file
      {{}, {0, 0, 0}},
  };
  for (const auto& f : faelle) EXPECT_EQ(geliefert_zaehlen(dateien, f.ausgang), f.erwartet);
}

TEST(Fortschritt, JsonFuerDieSeite) {
  std::string aus;
  fortschritt_schreiben(aus, {5, 10, 1, 2, "Fotos/\"a\".jpg", 300, std::nullopt});
  EXPECT_EQ(aus,
            R"({"fertig":5,"gesamt":10,"dateien_fertig":1,"dateien_gesamt":2,"datei":"Fotos/\"a\".jpg","rate":300,"rest":null})");
  aus.clear();
  fortschritt_schreiben(aus, {0, 0, 0, 0, "", 0, 7});
  EXPECT_EQ(aus, R"({"fertig":0,"gesamt":0,"dateien_fertig":0,"dateien_gesamt":0,"datei":"","rate":0,"rest":7})");
  EXPECT_TRUE(proto::json::lesen(aus));
}

}  // namespace
}  // namespace fennik::schnell

/*
 * Checks that the hasher gives one digest per input and mode, however the input is fed in. The
 * empty text is pinned to a fixed value, the other tests compare two ways to the same digest.
 */
#include "plattform/blake3/hasher.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fennik::plattform::blake3 {
namespace {

TEST(Blake3, LeererText) {
  EXPECT_EQ(pruefsumme_hex(hash_berechnen(std::string_view{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Pieces that straddle block and chunk borders (64 and 1024 bytes) and the
// SIMD batches must give the digest of the whole.
TEST(Blake3, StueckweiseGleichGanz) {
  std::vector<std::uint8_t> daten(70'000);
  // The period 251 is prime, so 64-byte blocks and 1024-byte chunks don't repeat the same bytes at
  // once, and mixing up neighbours would show in the digest.
  for (std::size_t i = 0; i < daten.size(); ++i) daten[i] = static_cast<std::uint8_t>(i % 251);
  const auto ganz = hash_berechnen(daten);

  for (std::size_t stueck : {1u, 63u, 1000u, 1025u, 16385u}) {
    Hasher h;
    for (std::size_t pos = 0; pos < daten.size(); pos += stueck)
      h.aufnehmen(std::span(daten).subspan(pos, std::min(stueck, daten.size() - pos)));
    EXPECT_EQ(h.ergebnis(), ganz) << stueck;
  }
}

TEST(Blake3, AbleitungBleibtNachZuruecksetzen) {
  Hasher h = Hasher::ableitend("kontext");
  h.aufnehmen("material");
  const auto erst = h.ergebnis();
  // The reset must drop the input but keep the derivation context; falling back to plain hashing
  // would give the digest ruled out below.
  h.zuruecksetzen();
  h.aufnehmen("material");
  EXPECT_EQ(h.ergebnis(), erst);
  EXPECT_NE(erst, hash_berechnen("material"));

  std::array<std::uint8_t, 32> abgeleitet{};
  const std::string material = "material";
  schluessel_ableiten("kontext", std::span(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()),
                      abgeleitet);
  EXPECT_EQ(abgeleitet, erst);
}

}  // namespace
}  // namespace fennik::plattform::blake3

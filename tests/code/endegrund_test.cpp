/*
 * Pins the text name of each end reason and the translation of a peer's refusal into one.
 */
#include "code/endegrund.h"

#include <gtest/gtest.h>

namespace fennik::code {
namespace {

TEST(Endegrund, Namen) {
  const char* namen[] = {"abgelaufen",     "abgelehnt",     "abgebrochen_hier", "abgebrochen_dort", "zu_viele_versuche",
                         "nicht_gefunden", "falscher_code", "schon_vergeben",   "falsche_art",      "version",
                         "verbindung",     "platte_voll",   "kein_zugriff",     "sonst"};
  // The enum value is the index into the list, so reordering the reasons breaks this test, and a
  // new one needs its name at the matching place.
  for (int i = 0; i < ENDEGRUENDE; ++i) EXPECT_EQ(endegrund_benennen(static_cast<EndeGrund>(i)), namen[i]);
}

TEST(Endegrund, AusAblehnung) {
  using G = proto::Grund;
  // Six refusals keep their meaning as an end reason of the same name; the other six have no
  // counterpart here and must fall back to `Sonst`.
  const std::pair<G, EndeGrund> faelle[] = {
      {G::FalscherCode, EndeGrund::FalscherCode}, {G::ZuVieleVersuche, EndeGrund::ZuVieleVersuche},
      {G::SchonVergeben, EndeGrund::SchonVergeben}, {G::FalscheArt, EndeGrund::FalscheArt},
      {G::Version, EndeGrund::Version},           {G::Abgelehnt, EndeGrund::Abgelehnt},
      {G::NichtGekoppelt, EndeGrund::Sonst},      {G::OrdnerUnbekannt, EndeGrund::Sonst},
      {G::Pausiert, EndeGrund::Sonst},            {G::Beschaeftigt, EndeGrund::Sonst},
      {G::Gesperrt, EndeGrund::Sonst},            {G::Fehlt, EndeGrund::Sonst},
  };
  for (auto [g, e] : faelle) EXPECT_EQ(grund_uebersetzen(g), e) << proto::grund_text(g);
}

}  // namespace
}  // namespace fennik::code

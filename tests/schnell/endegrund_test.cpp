#include <gtest/gtest.h>

#include "plattform/fehler/fehler.h"
#include "schnell/empfangen.h"
#include "schnell/endegrund.h"

namespace fennik::schnell {
namespace {

TEST(Endegrund, Namen) {
  const char* namen[] = {"abgelaufen",     "abgelehnt",     "abgebrochen_hier", "abgebrochen_dort", "zu_viele_versuche",
                         "nicht_gefunden", "falscher_code", "schon_vergeben",   "falsche_art",      "version",
                         "verbindung",     "platte_voll",   "kein_zugriff",     "sonst"};
  for (int i = 0; i < ENDEGRUENDE; ++i) EXPECT_EQ(endegrund_benennen(static_cast<EndeGrund>(i)), namen[i]);
}

TEST(Endegrund, AusAblehnung) {
  using G = proto::Grund;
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

TEST(Endegrund, AusFehler) {
  const std::pair<Fehler, EndeGrund> faelle[] = {
      {Fehler::io(IoArt::KeinZugriff), EndeGrund::KeinZugriff},
      {Fehler::aus_errno(EROFS), EndeGrund::KeinZugriff},
      {Fehler::aus_errno(ENOSPC), EndeGrund::PlatteVoll},
      {Fehler::aus_errno(EDQUOT), EndeGrund::PlatteVoll},
      {Fehler::aus_errno(ENOENT), EndeGrund::Verbindung},
      {Fehler::io(IoArt::VerbindungVerloren), EndeGrund::Verbindung},
      {Fehler::text("Unerwartete Antwort"), EndeGrund::Verbindung},
  };
  for (const auto& [f, e] : faelle) EXPECT_EQ(endegrund_ermitteln(f), e) << f.beschreibung();
}

}  // namespace
}  // namespace fennik::schnell

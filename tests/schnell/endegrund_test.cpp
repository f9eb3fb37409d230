/*
 * Checks how endegrund_ermitteln maps an error to the reason a transfer ended: denied access and
 * EROFS give KeinZugriff, ENOSPC and EDQUOT give PlatteVoll, and the other errors tried, even
 * ENOENT, give Verbindung.
 */
#include <gtest/gtest.h>

#include "plattform/fehler/fehler.h"
#include "schnell/empfangen.h"

namespace fennik::schnell {
namespace {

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

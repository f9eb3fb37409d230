/*
 * Maps end reasons to page keys by array position and protocol refusals to end reasons by a
 * switch. Neither function allocates or keeps state.
 */
#include "code/endegrund.h"

#include <array>

namespace fennik::code {

std::string_view endegrund_benennen(EndeGrund grund) {
  // The entries must stand in the order of the enumerators, since the value is the index:
  // Abgelaufen (0) gives "abgelaufen", Sonst (13) gives "sonst". An entry too few would still
  // compile and leave an empty view at the end.
  static constexpr std::array<std::string_view, ENDEGRUENDE> NAMEN{
      "abgelaufen",     "abgelehnt",   "abgebrochen_hier", "abgebrochen_dort", "zu_viele_versuche",
      "nicht_gefunden", "falscher_code", "schon_vergeben", "falsche_art",      "version",
      "verbindung",     "platte_voll", "kein_zugriff",     "sonst"};
  return NAMEN[static_cast<std::size_t>(grund)];
}

EndeGrund grund_uebersetzen(proto::Grund grund) {
  switch (grund) {
    case proto::Grund::FalscherCode: return EndeGrund::FalscherCode;
    case proto::Grund::ZuVieleVersuche: return EndeGrund::ZuVieleVersuche;
    case proto::Grund::SchonVergeben: return EndeGrund::SchonVergeben;
    case proto::Grund::FalscheArt: return EndeGrund::FalscheArt;
    case proto::Grund::Version: return EndeGrund::Version;
    case proto::Grund::Abgelehnt: return EndeGrund::Abgelehnt;
    default: return EndeGrund::Sonst;
  }
}

}  // namespace fennik::code

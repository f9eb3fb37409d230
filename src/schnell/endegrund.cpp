/*
 * Turns an end reason into its text key by using the enum value as an index, so the list must keep
 * the enum's order; std::array would silently leave missing entries empty.
 */
#include "schnell/endegrund.h"

#include <array>

namespace fennik::schnell {

std::string_view endegrund_benennen(EndeGrund grund) {
  static constexpr std::array<std::string_view, ENDEGRUENDE> NAMEN{
      "abgelaufen",     "abgelehnt",   "abgebrochen_hier", "abgebrochen_dort", "zu_viele_versuche",
      "nicht_gefunden", "falscher_code", "schon_vergeben", "falsche_art",      "version",
      "verbindung",     "platte_voll", "kein_zugriff",     "sonst"};
  return NAMEN[static_cast<std::size_t>(grund)];
}

}  // namespace fennik::schnell

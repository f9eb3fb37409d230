/*
 * Finds an event's key by its variant index; the static_assert catches a differing count, not a
 * changed order.
 */
#include "schnell/sendeereignis.h"

namespace fennik::schnell {

std::string_view sendeereignis_art(const SendeEreignis& ereignis) {
  static constexpr std::string_view ARTEN[] = {"bereit", "schaut", "laeuft", "unterbrochen", "fertig", "ende"};
  static_assert(std::size(ARTEN) == std::variant_size_v<decltype(SendeEreignis::wert)>);
  return ARTEN[ereignis.wert.index()];
}

}  // namespace fennik::schnell

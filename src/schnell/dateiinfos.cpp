/*
 * Strips offered files to path and size, leaving out root, device and inode.
 */
#include "schnell/dateiinfos.h"

namespace fennik::schnell {

std::vector<proto::DateiInfo> dateiinfos_bilden(std::span<const pfad::Angebotsdatei> dateien) {
  std::vector<proto::DateiInfo> infos;
  infos.reserve(dateien.size());
  // Skipping one would shift every later file's number.
  for (const auto& d : dateien) infos.push_back({d.pfad, d.groesse});
  return infos;
}

}  // namespace fennik::schnell

#pragma once
// The offer's file list in its wire form: path and size of every offered
// file, in list order (the order gives the numbers receivers ask for).

#include <span>
#include <vector>

#include "pfad/dateiliste.h"
#include "proto/nachricht.h"

namespace fennik::schnell {

std::vector<proto::DateiInfo> dateiinfos_bilden(std::span<const pfad::Angebotsdatei> dateien);

}  // namespace fennik::schnell

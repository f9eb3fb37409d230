#pragma once
// The rescan of a shared folder applied to its worker: manifest, locked
// files, the missing flag, the counts.  Callers hold the folder's session
// permit, so no session changes the manifest while the scan works on its copy.
//
//   manifest_auffrischen  none: the folder is missing (or the scan did not
//                         complete); else whether files are new, changed or gone
//   neuscan_planen        wakes the folder's task once more after 2.5 s, for
//                         files that were too fresh to be hashed

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "dienst/arbeiter.h"

namespace fennik::ordner {

inline constexpr auto NEUSCAN_PAUSE = std::chrono::milliseconds(2500);

asio::awaitable<std::optional<bool>> manifest_auffrischen(std::shared_ptr<dienst::OrdnerArbeiter> arbeiter);

asio::awaitable<void> neuscan_planen(plattform::laufzeit::Wecker wecker);

}  // namespace fennik::ordner

#pragma once
// What tests read of an endpoint's connections. The list is taken under the
// endpoint's lock and each connection read under its own, as the endpoint
// itself does: never both at once, never the other way round.

#include <memory>
#include <mutex>
#include <vector>

#include "plattform/quic/endpunkt.h"
#include "plattform/quic/kern.h"

namespace fennik::test {

inline std::vector<std::shared_ptr<plattform::quic::intern::VerbKern>> verbindungen_von(
    const plattform::quic::Endpunkt& e) {
  auto k = plattform::quic::intern::Einblick::kern(e);
  std::lock_guard l(k->m);
  return {k->alle.begin(), k->alle.end()};
}

// `lesen(v)` for every connection of `e`, each under its own lock; stops at
// the first that returns true.
template <class F>
void je_verbindung(const plattform::quic::Endpunkt& e, F&& lesen) {
  for (const auto& v : verbindungen_von(e)) {
    plattform::quic::intern::Riegel l(*v);
    if (lesen(*v)) return;
  }
}

}  // namespace fennik::test

#pragma once
// What the three ways of asking the router share: the clock of their time
// limits, the lease as a request names it, and the texts of refusals that
// more than one of them reports.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace fennik::plattform::portweiterleitung {

using Uhr = std::chrono::steady_clock;

inline constexpr const char* KEIN_GATEWAY = "kein Gateway bekannt";
inline constexpr const char* VERWEIGERT = "Router verweigert die Weiterleitung";
inline constexpr const char* KEIN_PLATZ = "Router hat keine Weiterleitung frei";
inline constexpr const char* OHNE_AUSSEN = "Router ohne Verbindung nach außen";

// A lease of at least a second: zero would ask for a removal.
inline std::uint32_t anfrage_sekunden(std::chrono::seconds lebensdauer) {
  return static_cast<std::uint32_t>(std::max<std::int64_t>(lebensdauer.count(), 1));
}

}  // namespace fennik::plattform::portweiterleitung

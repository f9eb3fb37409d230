#pragma once
// The peak resident size of this process, for the tests that bound what a
// peer can make it hold: reset it, let the peer do its worst, read it.

#include <cstdint>
#include <fstream>
#include <string>

namespace fennik::test {

inline void spitze_zuruecksetzen() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes; 0 when the kernel does not say.
inline std::uint64_t spitze_bytes() {
  std::ifstream status("/proc/self/status");
  std::string zeile;
  while (std::getline(status, zeile))
    if (zeile.rfind("VmHWM:", 0) == 0) return std::stoull(zeile.substr(6)) * 1024;
  return 0;
}

}  // namespace fennik::test

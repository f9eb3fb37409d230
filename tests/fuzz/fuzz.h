#pragma once
// What the fuzz targets share: a broken property ends the run with its name.

#include <cstdio>
#include <cstdlib>

namespace fennik::fuzz {

[[noreturn]] inline void falsch(const char* was) {
  std::fprintf(stderr, "Eigenschaft verletzt: %s\n", was);
  std::abort();
}

inline void pruefen(bool ok, const char* was) {
  if (!ok) falsch(was);
}

}  // namespace fennik::fuzz

#pragma once
// A test that cannot run on this machine (no namespaces, a missing program)
// skips itself; where the run must not pass by skipping (CI sets
// FENNIK_NICHT_AUSLASSEN=1), the same spot fails with the same reason.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace fennik::test {
inline bool auslassen_verboten() {
  const char* w = std::getenv("FENNIK_NICHT_AUSLASSEN");
  return w && std::strcmp(w, "1") == 0;
}
}  // namespace fennik::test

// Use as GTEST_SKIP (it returns from the test or fixture function):
//   if (!welt) FENNIK_AUSLASSEN() << grund;
#define FENNIK_AUSLASSEN()                                                                              \
  return ::testing::internal::AssertHelper(::fennik::test::auslassen_verboten()                         \
                                               ? ::testing::TestPartResult::kFatalFailure              \
                                               : ::testing::TestPartResult::kSkip,                     \
                                           __FILE__, __LINE__,                                         \
                                           ::fennik::test::auslassen_verboten() ? "nicht ausgelassen" : "") = \
      ::testing::Message()

#include <cstdlib>

#include <gtest/gtest.h>

// Every test binary keeps discovery on loopback, also when run by hand.
int main(int argc, char** argv) {
  setenv("FENNIK_NUR_LOOPBACK", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include <cstdio>

// Until the desktop shell exists the program only tells its version.
int main() {
  std::printf("fennik %s\n", FENNIK_VERSION);
  return 0;
}

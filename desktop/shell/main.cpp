// Until the window exists, the program entry only tells its version.
#include <cstdio>

int main() {
  std::printf("Halvorstine 0.1.0\n");
  return 0;
}

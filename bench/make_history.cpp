// Writes a realistic history of the given number of records to a file, as
// the program saves messages.json (for the window benchmark).
//
// usage: halvorstine_make_history <records> <file>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/realistic_history.hpp"
#include "desktop/messaging/history.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <records> <file>\n", argv[0]);
    return 2;
  }
  const auto records = std::strtoull(argv[1], nullptr, 10);
  auto saved = halvorstine::messaging::save_history_file(argv[2], halvorstine::bench::realistic_history(records));
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }
  return 0;
}

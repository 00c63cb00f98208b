#pragma once
// Whole-file reads and writes for test fixtures, and a limit that makes
// this process's file writes fail.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/testing/resource_limits.hpp"

namespace halvorstine::messaging::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

using halvorstine::testing::FileSizeLimit;

}  // namespace halvorstine::messaging::test

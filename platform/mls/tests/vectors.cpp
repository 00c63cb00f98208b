/*
 * Finds, reads and filters the recorded test vectors and converts their hex fields. Both the
 * loader and the file listing ask one helper for the directory, so an environment setting moves
 * them together. Problems are reported as test failures in the calling test.
 */
#include "platform/mls/tests/vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto/codec.hpp"

namespace halvorstine::mls::testing {
namespace {
// An explicit directory from the environment wins without a check that it exists. Otherwise the
// first existing candidate is used, and if none exists the first candidate is returned so that the
// failure message can name a path.
std::filesystem::path vector_dir() {
  if (const char* env = std::getenv("HALVORSTINE_MLS_VECTORS")) return env;
  std::filesystem::path source = std::getenv("HALVORSTINE_SOURCE_DIR") ? std::getenv("HALVORSTINE_SOURCE_DIR") : ".";
  for (auto candidate : {source / ".." / "shared" / "testdata" / "mls-vectors",
                         source / ".." / ".." / "shared" / "testdata" / "mls-vectors",
                         std::filesystem::path("/work/shared/testdata/mls-vectors")}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return source / ".." / "shared" / "testdata" / "mls-vectors";
}
}  // namespace

std::vector<json::Json> load_vectors(const std::string& file) {
  auto path = vector_dir() / file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "vector file missing: " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = json::Json::parse(ss.str());
  std::vector<json::Json> out;
  for (auto& c : parsed) {
    if (!c.contains("cipher_suite") || c["cipher_suite"].get<int>() == 1) out.push_back(c);
  }
  // Callers loop over the cases, so an empty list would let their tests pass without checking
  // anything.
  EXPECT_FALSE(out.empty()) << "no cases in " << path;
  return out;
}

std::vector<std::string> vector_files(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields an empty list rather than
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(vector_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".json")) names.push_back(name);
  }
  // Directory iteration has no defined order; sorting keeps test runs repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Bytes hex(const json::Json& value) {
  auto b = crypto::hex_decode(value.get<std::string>());
  // EXPECT does not leave the function, so bad hex marks the test as failed and the caller goes on
  // with empty bytes.
  EXPECT_TRUE(b.has_value()) << "bad hex in vector";
  return b.value_or(Bytes{});
}

std::string hex_of(ByteView b) { return crypto::hex_encode(b); }

}  // namespace halvorstine::mls::testing

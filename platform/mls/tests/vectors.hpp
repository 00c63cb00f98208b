#pragma once
// Loading the interoperability vectors of the working group for the tests.
#include <string>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::mls::testing {

// The cases of one vector file for cipher suite 1 (files without a suite
// field give all their cases). Fails the calling test when the file is missing.
std::vector<json::Json> load_vectors(const std::string& file);
// The names of the vector files that start with `prefix`, sorted.
std::vector<std::string> vector_files(const std::string& prefix);
Bytes hex(const json::Json& value);
std::string hex_of(ByteView b);

}  // namespace halvorstine::mls::testing

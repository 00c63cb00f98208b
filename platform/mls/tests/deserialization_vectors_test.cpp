/*
 * Checks each length header both ways: its bytes decode to the recorded length, and that length
 * encodes back to the same bytes.
 */
#include <gtest/gtest.h>

#include "platform/mls/tests/vectors.hpp"
#include "platform/mls/tls_codec.hpp"

namespace halvorstine::mls {
namespace {

TEST(DeserializationVectors, LengthHeadersDecodeAndReencode) {
  for (const auto& c : testing::load_vectors("deserialization.json")) {
    auto header = testing::hex(c["vlbytes_header"]);
    TlsReader r(header);
    EXPECT_EQ(r.varint(), c["length"].get<std::uint64_t>());
    // done() requires the integer to use up the whole header.
    EXPECT_TRUE(r.ok() && r.done());
    TlsWriter w;
    w.varint(c["length"].get<std::uint64_t>());
    EXPECT_EQ(w.bytes(), header);
  }
}

}  // namespace
}  // namespace halvorstine::mls

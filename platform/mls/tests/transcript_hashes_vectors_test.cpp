/*
 * Replays recorded commits through the transcript hash chain. Each decoded commit must encode back
 * to its own bytes, turn the earlier interim hash into the confirmed hash, and then, with its
 * confirmation tag, give the next interim hash.
 */
#include <gtest/gtest.h>

#include "platform/mls/framing.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

TEST(TranscriptHashesVectors, HashesAndConfirmationTagMatch) {
  for (const auto& c : testing::load_vectors("transcript-hashes.json")) {
    auto ac = from_wire<AuthenticatedContent>(hex(c["authenticated_content"]), "authenticated content");
    ASSERT_TRUE(ac.ok()) << ac.error();
    ASSERT_EQ(ac->content.content_type, kContentCommit);
    EXPECT_EQ(to_wire(*ac), hex(c["authenticated_content"]));
    auto confirmed = confirmed_transcript_hash(hex(c["interim_transcript_hash_before"]), *ac);
    EXPECT_EQ(confirmed, hex(c["confirmed_transcript_hash_after"]));
    // The tag is a MAC over the new confirmed hash, so it ties the two hash steps together.
    EXPECT_EQ(suite_mac(hex(c["confirmation_key"]), confirmed), ac->auth.confirmation_tag);
    EXPECT_EQ(interim_transcript_hash(confirmed, ac->auth.confirmation_tag), hex(c["interim_transcript_hash_after"]));
  }
}

}  // namespace
}  // namespace halvorstine::mls

/*
 * Replays the published key schedule vectors. Each epoch builds a group context, derives all its
 * secrets from the previous init secret, the commit secret and the PSK secret, and compares them
 * with the file. The derived init secret then feeds the next epoch, so the epochs of a case must
 * run in order.
 */
#include <gtest/gtest.h>

#include "platform/mls/key_schedule.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

// Copies a secret into plain bytes so that EXPECT_EQ can compare it.
Bytes b(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

TEST(KeyScheduleVectors, EveryEpochMatches) {
  for (const auto& c : testing::load_vectors("key-schedule.json")) {
    Bytes init = hex(c["initial_init_secret"]);
    // Counted here from 0 for each case, and put into the context.
    std::uint64_t epoch = 0;
    for (const auto& e : c["epochs"]) {
      SCOPED_TRACE("epoch " + std::to_string(epoch));
      GroupContext ctx;
      ctx.group_id = hex(c["group_id"]);
      ctx.epoch = epoch;
      ctx.tree_hash = hex(e["tree_hash"]);
      ctx.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      // Checked before the secrets because the context goes into their derivation; a wrong
      // encoding here would explain mismatches further down.
      EXPECT_EQ(to_wire(ctx), hex(e["group_context"]));
      auto s = epoch_secrets(init, hex(e["commit_secret"]), hex(e["psk_secret"]), ctx);
      EXPECT_EQ(b(s.joiner_secret), hex(e["joiner_secret"]));
      EXPECT_EQ(b(s.welcome_secret), hex(e["welcome_secret"]));
      EXPECT_EQ(b(s.init_secret), hex(e["init_secret"]));
      EXPECT_EQ(b(s.sender_data_secret), hex(e["sender_data_secret"]));
      EXPECT_EQ(b(s.encryption_secret), hex(e["encryption_secret"]));
      EXPECT_EQ(b(s.exporter_secret), hex(e["exporter_secret"]));
      EXPECT_EQ(b(s.epoch_authenticator), hex(e["epoch_authenticator"]));
      EXPECT_EQ(b(s.external_secret), hex(e["external_secret"]));
      EXPECT_EQ(b(s.confirmation_key), hex(e["confirmation_key"]));
      EXPECT_EQ(b(s.membership_key), hex(e["membership_key"]));
      EXPECT_EQ(b(s.resumption_psk), hex(e["resumption_psk"]));
      EXPECT_EQ(external_public_key(s.external_secret.view()), hex(e["external_pub"]));
      const auto& x = e["exporter"];
      auto exported = exporter(s.exporter_secret.view(), x["label"].get<std::string>(), hex(x["context"]),
                               x["length"].get<std::size_t>());
      EXPECT_EQ(b(exported), hex(x["secret"]));
      // Carries over the computed value, not the one from the file, so the chain itself is tested.
      init = b(s.init_secret);
      ++epoch;
    }
  }
}

}  // namespace
}  // namespace halvorstine::mls

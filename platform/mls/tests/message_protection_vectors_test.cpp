/*
 * Checks message protection against the published vectors in both directions, for proposals,
 * commits and application data. A private message from the file is opened, its signature verified,
 * and the same content signed and protected again, then opened with another secret tree. Proposals
 * and commits go through the public form too, where a membership tag takes the place of
 * encryption. Opening a message uses up its key, so the order of calls and the choice of tree
 * matter throughout.
 */
#include <gtest/gtest.h>

#include "platform/mls/framing.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

struct Case {
  const char* name;
  std::uint8_t content_type;
  // False for application data, which MLS does not allow in a public message.
  bool has_public;
};

TEST(MessageProtectionVectors, DecryptVerifyAndRoundTrip) {
  const Case kinds[] = {{"proposal", kContentProposal, true},
                        {"commit", kContentCommit, true},
                        {"application", kContentApplication, false}};
  for (const auto& c : testing::load_vectors("message-protection.json")) {
    GroupContext ctx;
    ctx.group_id = hex(c["group_id"]);
    ctx.epoch = c["epoch"].get<std::uint64_t>();
    ctx.tree_hash = hex(c["tree_hash"]);
    ctx.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);
    const auto sd_secret = hex(c["sender_data_secret"]);
    const auto enc_secret = hex(c["encryption_secret"]);
    const auto pub = hex(c["signature_pub"]);
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.name);
      const auto expected_body = hex(c[k.name]);
      // The vectors hold application data as bare bytes, so it is written raw, while proposals and
      // commits go through their encoder.
      auto body_of = [&](const FramedContent& fc) {
        TlsWriter w;
        if (fc.content_type == kContentApplication) w.raw(fc.application_data);
        else encode_body(w, fc);
        return w.take();
      };

      auto msg = from_wire<MlsMessage>(hex(c[std::string(k.name) + "_priv"]), "message");
      ASSERT_TRUE(msg.ok()) << msg.error();
      ASSERT_EQ(msg->wire_format, kWirePrivateMessage);
      // Two leaves, and a new tree for each kind, so keys used up by one kind cannot disturb the
      // next.
      SecretTree tree(enc_secret, 2);
      auto ac = unprotect_private(msg->private_message, sd_secret, tree);
      ASSERT_TRUE(ac.ok()) << ac.error();
      EXPECT_EQ(ac->content.content_type, k.content_type);
      EXPECT_EQ(body_of(ac->content), expected_body);
      EXPECT_TRUE(verify_framed_content(pub, *ac, ctx));
      // The same generation cannot be opened twice.
      EXPECT_FALSE(unprotect_private(msg->private_message, sd_secret, tree).ok());

      // Protect the same content ourselves and open it with a fresh tree.
      AuthenticatedContent mine = *ac;
      // Only the signature is replaced; whatever else the authenticated part holds, such as a
      // commit's confirmation tag, stays as it was in the vector.
      mine.auth.signature = sign_framed_content(hex(c["signature_priv"]), kWirePrivateMessage, mine.content, ctx);
      // Sender and receiver each need their own tree, as sending and receiving both advance the
      // ratchets.
      SecretTree send_tree(enc_secret, 2), recv_tree(enc_secret, 2);
      auto pm = protect_private(mine, sd_secret, send_tree);
      ASSERT_TRUE(pm.ok()) << pm.error();
      auto back = unprotect_private(*pm, sd_secret, recv_tree);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(body_of(back->content), expected_body);
      EXPECT_TRUE(verify_framed_content(pub, *back, ctx));
      auto tampered = *pm;
      tampered.ciphertext[0] ^= 1;
      // A tree that has opened nothing, so the refusal can come only from the flipped bit and not
      // from a used key.
      SecretTree recv2(enc_secret, 2);
      EXPECT_FALSE(unprotect_private(tampered, sd_secret, recv2).ok());

      if (!k.has_public) continue;
      auto pmsg = from_wire<MlsMessage>(hex(c[std::string(k.name) + "_pub"]), "message");
      ASSERT_TRUE(pmsg.ok()) << pmsg.error();
      ASSERT_EQ(pmsg->wire_format, kWirePublicMessage);
      const auto& p = pmsg->public_message;
      EXPECT_TRUE(verify_membership_tag(p, hex(c["membership_key"]), ctx));
      EXPECT_TRUE(verify_framed_content(pub, authenticated_content_of(p), ctx));
      EXPECT_EQ(body_of(p.content), expected_body);
      auto wrong = ctx;
      // The tag covers the group context, so the same message checked one epoch later must fail.
      wrong.epoch += 1;
      EXPECT_FALSE(verify_membership_tag(p, hex(c["membership_key"]), wrong));
      AuthenticatedContent as_public = authenticated_content_of(p);
      // The wire format is part of what gets signed, so this signature is made for the public form
      // and the one in `mine` would not do.
      as_public.auth.signature = sign_framed_content(hex(c["signature_priv"]), kWirePublicMessage, p.content, ctx);
      auto ours = protect_public(as_public, hex(c["membership_key"]), ctx);
      EXPECT_TRUE(verify_membership_tag(ours, hex(c["membership_key"]), ctx));
      EXPECT_TRUE(verify_framed_content(pub, authenticated_content_of(ours), ctx));
    }
  }
}

}  // namespace
}  // namespace halvorstine::mls

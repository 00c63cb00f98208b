/*
 * Follows a new member's way into a group from a recorded welcome. The member finds the entry
 * addressed to its key package, opens it with its init key to get the joiner secret, and from that
 * derives the key that opens the group info. The signer's signature and the confirmation tag then
 * show that the group info and the derived epoch secrets belong together.
 */
#include <gtest/gtest.h>

#include "platform/crypto/aead.hpp"
#include "platform/mls/key_schedule.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

TEST(WelcomeVectors, GroupSecretsAndGroupInfoOpenAndVerify) {
  for (const auto& c : testing::load_vectors("welcome.json")) {
    auto kp = from_wire<MlsMessage>(hex(c["key_package"]), "key package");
    ASSERT_TRUE(kp.ok() && kp->wire_format == kWireKeyPackage);
    auto w = from_wire<MlsMessage>(hex(c["welcome"]), "welcome");
    ASSERT_TRUE(w.ok() && w->wire_format == kWireWelcome);
    EXPECT_EQ(to_wire(*w), hex(c["welcome"]));
    // A welcome can carry secrets for several new members; the reference of the key package picks
    // out this member's entry.
    const auto ref = kp->key_package.ref();
    const EncryptedGroupSecrets* mine = nullptr;
    for (const auto& s : w->welcome.secrets)
      if (s.new_member == ref) mine = &s;
    ASSERT_NE(mine, nullptr);
    // The encrypted group info serves as the context of this decryption, so the secrets open only
    // together with the group info they were sent with.
    auto gs_bytes = decrypt_with_label(hex(c["init_priv"]), "Welcome", w->welcome.encrypted_group_info,
                                       mine->encrypted_group_secrets.kem_output, mine->encrypted_group_secrets.ciphertext);
    ASSERT_TRUE(gs_bytes.ok()) << gs_bytes.error();
    auto gs = from_wire<GroupSecrets>(gs_bytes->view(), "group secrets");
    ASSERT_TRUE(gs.ok()) << gs.error();
    // The derivations below assume that no PSK is in use, so a case that names one must stop here.
    ASSERT_TRUE(gs->psks.empty());
    const Bytes psk = zero_bytes(kHashBytes);
    auto welcome_secret = welcome_secret_of(gs->joiner_secret.view(), psk);
    auto gi_bytes = crypto::aes128gcm_open(welcome_key(welcome_secret.view()).view(),
                                           welcome_nonce(welcome_secret.view()).view(), w->welcome.encrypted_group_info, {});
    ASSERT_TRUE(gi_bytes.has_value());
    auto gi = from_wire<GroupInfo>(gi_bytes->view(), "group info");
    ASSERT_TRUE(gi.ok()) << gi.error();
    EXPECT_TRUE(verify_with_label(hex(c["signer_pub"]), "GroupInfoTBS", gi->to_be_signed(), gi->signature));
    // The epoch secrets depend on the group context as well as the joiner secret, so they can be
    // derived only after the group info has been opened.
    auto secrets = epoch_secrets_from_joiner(gs->joiner_secret.view(), psk, gi->group_context);
    // A matching tag shows that this member reached the same confirmation key as the committer.
    EXPECT_EQ(suite_mac(secrets.confirmation_key.view(), gi->group_context.confirmed_transcript_hash),
              gi->confirmation_tag);
    // Any other init key cannot open the secrets.
    auto wrong = decrypt_with_label(Bytes(32, 1), "Welcome", w->welcome.encrypted_group_info,
                                    mine->encrypted_group_secrets.kem_output, mine->encrypted_group_secrets.ciphertext);
    EXPECT_FALSE(wrong.ok());
  }
}

}  // namespace
}  // namespace halvorstine::mls

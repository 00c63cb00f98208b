/*
 * Each vector case is run through the suite's labelled operations, with inputs and expected
 * outputs decoded from hex. The hash and the three derivations must reproduce the recorded bytes
 * exactly. Signing and encryption are checked in two steps: the recorded result must be accepted
 * first, then a freshly made one has to pass through the same verify or decrypt call.
 */
#include <gtest/gtest.h>

#include "platform/mls/crypto_suite.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;
using testing::load_vectors;

TEST(CryptoBasicsVectors, LabelledOperationsMatch) {
  for (const auto& c : load_vectors("crypto-basics.json")) {
    const auto& rh = c["ref_hash"];
    EXPECT_EQ(ref_hash(rh["label"].get<std::string>(), hex(rh["value"])), hex(rh["out"]));

    const auto& ewl = c["expand_with_label"];
    auto e = expand_with_label(hex(ewl["secret"]), ewl["label"].get<std::string>(), hex(ewl["context"]),
                               ewl["length"].get<std::size_t>());
    // The derived secret is copied out of its view so that it compares as plain bytes.
    EXPECT_EQ(Bytes(e.view().begin(), e.view().end()), hex(ewl["out"]));

    const auto& ds = c["derive_secret"];
    auto d = derive_secret(hex(ds["secret"]), ds["label"].get<std::string>());
    EXPECT_EQ(Bytes(d.view().begin(), d.view().end()), hex(ds["out"]));

    const auto& dts = c["derive_tree_secret"];
    auto t = derive_tree_secret(hex(dts["secret"]), dts["label"].get<std::string>(),
                                dts["generation"].get<std::uint32_t>(), dts["length"].get<std::size_t>());
    EXPECT_EQ(Bytes(t.view().begin(), t.view().end()), hex(dts["out"]));

    const auto& swl = c["sign_with_label"];
    const auto label = swl["label"].get<std::string>();
    EXPECT_TRUE(verify_with_label(hex(swl["pub"]), label, hex(swl["content"]), hex(swl["signature"])));
    auto ours = sign_with_label(hex(swl["priv"]), label, hex(swl["content"]));
    EXPECT_TRUE(verify_with_label(hex(swl["pub"]), label, hex(swl["content"]), ours));
    // One extra character in the label must break the signature, which shows that the label is
    // part of what is signed.
    EXPECT_FALSE(verify_with_label(hex(swl["pub"]), label + "x", hex(swl["content"]), ours));

    const auto& enc = c["encrypt_with_label"];
    const auto elabel = enc["label"].get<std::string>();
    auto opened = decrypt_with_label(hex(enc["priv"]), elabel, hex(enc["context"]), hex(enc["kem_output"]),
                                     hex(enc["ciphertext"]));
    // An assertion, since the next line dereferences the result; a failure here also skips the
    // remaining cases.
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), hex(enc["plaintext"]));
    // HPKE draws a fresh ephemeral key per encryption, so the output can't be compared with the
    // recorded ciphertext, only opened again.
    auto sealed = encrypt_with_label(hex(enc["pub"]), elabel, hex(enc["context"]), hex(enc["plaintext"]));
    ASSERT_TRUE(sealed.ok());
    auto again = decrypt_with_label(hex(enc["priv"]), elabel, hex(enc["context"]), sealed->kem_output,
                                    sealed->ciphertext);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(Bytes(again->view().begin(), again->view().end()), hex(enc["plaintext"]));
    // Key, label and ciphertext are unchanged here, so the refusal can only come from the context.
    auto wrong_context = decrypt_with_label(hex(enc["priv"]), elabel, as_bytes("other"), sealed->kem_output,
                                            sealed->ciphertext);
    EXPECT_FALSE(wrong_context.ok());
  }
}

}  // namespace
}  // namespace halvorstine::mls

/*
 * Combines each case's pre-shared keys into one PSK secret and compares it with the published
 * vector.
 */
#include <gtest/gtest.h>

#include "platform/mls/key_schedule.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

TEST(PskSecretVectors, CombinedSecretMatches) {
  for (const auto& c : testing::load_vectors("psk_secret.json")) {
    std::vector<PskInput> psks;
    for (const auto& p : c["psks"]) {
      PskInput in;
      in.id.psk_type = 1;
      in.id.psk_id = hex(p["psk_id"]);
      in.id.psk_nonce = hex(p["psk_nonce"]);
      in.value = SecretBytes(hex(p["psk"]));
      psks.push_back(std::move(in));
    }
    // The keys stay in file order, because each is folded into the result of those before it.
    auto s = psk_secret_of(psks);
    EXPECT_EQ(Bytes(s.view().begin(), s.view().end()), hex(c["psk_secret"])) << psks.size() << " keys";
  }
}

}  // namespace
}  // namespace halvorstine::mls

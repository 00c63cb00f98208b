#include <gtest/gtest.h>

#include <algorithm>

#include "platform/mls/group.hpp"
#include "platform/mls/tests/vectors.hpp"

namespace halvorstine::mls {
namespace {

using testing::hex;

// Follows one passive-client case: join from the welcome, then apply every
// epoch's proposals and commit, comparing epoch authenticators. Gives an
// empty text on success, else what failed.
std::string follow(const json::Json& c) {
  auto kp_msg = from_wire<MlsMessage>(hex(c["key_package"]), "key package");
  if (!kp_msg || kp_msg->wire_format != kWireKeyPackage) return "key package does not parse";
  KeyPackageBundle bundle{kp_msg->key_package, SecretBytes(hex(c["init_priv"])), SecretBytes(hex(c["encryption_priv"]))};
  auto welcome = from_wire<MlsMessage>(hex(c["welcome"]), "welcome");
  if (!welcome || welcome->wire_format != kWireWelcome) return "welcome does not parse";
  std::vector<OptionalNode> nodes;
  const bool external_tree = !c["ratchet_tree"].is_null();
  if (external_tree) {
    auto bytes = hex(c["ratchet_tree"]);
    TlsReader r(bytes);
    decode_tree(r, nodes);
    if (!r.ok()) return "ratchet tree does not parse";
  }
  Group::ExternalPsks psks;
  for (const auto& p : c["external_psks"]) psks[hex(p["psk_id"])] = hex(p["psk"]);
  GroupConfig config;
  config.accept_public_messages = true;
  config.resumption_psks_kept = 32;
  auto group = Group::join(welcome->welcome, bundle, config, external_tree ? &nodes : nullptr, psks);
  if (!group) return "join: " + group.error();
  auto auth = [&] { return Bytes(group->epoch_authenticator().begin(), group->epoch_authenticator().end()); };
  if (auth() != hex(c["initial_epoch_authenticator"])) return "initial epoch authenticator differs";
  std::size_t e = 0;
  for (const auto& epoch : c["epochs"]) {
    for (const auto& p : epoch["proposals"]) {
      auto m = from_wire<MlsMessage>(hex(p), "proposal");
      if (!m) return "epoch " + std::to_string(e) + " proposal: " + m.error();
      auto r = group->process(*m);
      if (!r) return "epoch " + std::to_string(e) + " proposal: " + r.error();
    }
    auto commit = from_wire<MlsMessage>(hex(epoch["commit"]), "commit");
    if (!commit) return "epoch " + std::to_string(e) + " commit: " + commit.error();
    auto r = group->process(*commit);
    if (!r) return "epoch " + std::to_string(e) + " commit: " + r.error();
    if (auth() != hex(epoch["epoch_authenticator"])) return "epoch " + std::to_string(e) + " authenticator differs";
    ++e;
  }
  return {};
}

// Cases (by position among the cipher suite 1 cases of the file) that need a
// feature this implementation does not have; each names it.
struct Skip {
  std::size_t index;
  const char* missing_feature;
};

void run(const char* file, std::initializer_list<Skip> skips) {
  std::size_t index = 0, passed = 0;
  for (const auto& c : testing::load_vectors(file)) {
    const Skip* skip = nullptr;
    for (const auto& s : skips)
      if (s.index == index) skip = &s;
    auto outcome = follow(c);
    if (skip) {
      EXPECT_FALSE(outcome.empty()) << file << " case " << index << " passes now: drop it from the skip list";
      std::printf("skipped %s case %zu: needs %s\n", file, index, skip->missing_feature);
    } else {
      EXPECT_EQ(outcome, "") << file << " case " << index;
      passed += outcome.empty();
    }
    ++index;
  }
  std::printf("%s: %zu of %zu cases pass\n", file, passed, index);
}

TEST(PassiveClientVectors, Welcome) { run("passive-client-welcome.json", {}); }

TEST(PassiveClientVectors, HandlingCommit) {
  run("passive-client-handling-commit.json", {});
}

// Every passive-client file of the vector directory, the two above and any
// other the working group publishes (such as the random one, whose epochs
// hold dozens of proposals from one member).
TEST(PassiveClientVectors, EveryFileOfTheDirectory) {
  const auto files = testing::vector_files("passive-client-");
  for (const char* known : {"passive-client-handling-commit.json", "passive-client-welcome.json"})
    EXPECT_NE(std::find(files.begin(), files.end(), known), files.end()) << known;
  for (const auto& file : files) {
    if (file == "passive-client-handling-commit.json" || file == "passive-client-welcome.json") continue;
    run(file.c_str(), {});
  }
}

}  // namespace
}  // namespace halvorstine::mls

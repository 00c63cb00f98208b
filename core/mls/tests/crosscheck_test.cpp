// The group layer against an independent RFC 9420 implementation (the node
// script tests/support/mls_crosscheck/mls_peer.mjs): key packages, welcomes,
// commits and application messages made by either side are taken by the
// other, both sides reach the same epoch authenticator after every change,
// and both refuse the same broken key packages. Our side is the member the
// installation uses, with its messenger address in the application_id
// extension of its leaves.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/address.hpp"
#include "core/keys.hpp"
#include "core/mls/mls_member.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/mlkem/mlkem1024.hpp"
#include "tests/support/peers.hpp"

namespace halvorstine::core {
namespace {

using halvorstine::testing::LinePeer;

std::string hex(ByteView b) { return b.empty() ? "-" : crypto::hex_encode(b); }
std::string hex(std::string_view text) { return hex(as_bytes(text)); }

Bytes unhex(const std::string& s) {
  if (s == "-") return {};
  auto b = crypto::hex_decode(s);
  EXPECT_TRUE(b.has_value()) << "not hex: " << s.substr(0, 40);
  return b.value_or(Bytes{});
}

std::string plain_address() {
  auto view = generate_x25519_keypair();
  auto spend = generate_x25519_keypair();
  std::string text = "velmora:" + crypto::hex_encode(view.public_key) + ":" + crypto::hex_encode(spend.public_key);
  EXPECT_TRUE(parse_address(text).has_value());
  return text;
}

// About 2.2 KB: the longest application id an installation puts in its leaves.
std::string hybrid_address() {
  auto view = generate_x25519_keypair();
  auto spend = generate_x25519_keypair();
  std::string text = "velmorax:" + crypto::hex_encode(view.public_key) + ":" + crypto::hex_encode(spend.public_key) +
                     ":" + crypto::base64url_encode(mlkem::generate().encapsulation_key);
  EXPECT_TRUE(parse_address(text).has_value());
  return text;
}

// The node peer, one per test: it holds the state of its own clients.
class Reference {
 public:
  Reference()
      : peer_(LinePeer::start(
            {"node", (halvorstine::testing::support_dir() / "mls_crosscheck" / "mls_peer.mjs").string()})) {}

  // The fields of the answer after "ok"; a test failure (and no fields) for
  // anything else.
  std::vector<std::string> ok(const std::string& request) {
    auto fields = answer(request);
    if (fields.empty() || fields[0] != "ok") {
      ADD_FAILURE() << "the reference refused \"" << request.substr(0, 60) << "\": " << join(fields);
      return {};
    }
    fields.erase(fields.begin());
    return fields;
  }

  std::vector<std::string> answer(const std::string& request) {
    auto line = peer_.ask(request);
    if (!line) {
      ADD_FAILURE() << "no answer from the reference to \"" << request.substr(0, 60) << "\"";
      return {};
    }
    std::istringstream in(*line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
  }

  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s.substr(0, 80);
    return out;
  }

 private:
  LinePeer peer_;
};

// One of our members in its own storage folder, with `address` as the
// application id of its leaves.
std::unique_ptr<VelmoraMlsMember> open_member(const std::filesystem::path& dir, const std::string& label,
                                              const std::string& address) {
  auto m = VelmoraMlsMember::new_with_storage_dir(label, dir);
  EXPECT_TRUE(m.ok()) << m.error().to_string();
  if (!m.ok()) return nullptr;
  auto out = std::make_unique<VelmoraMlsMember>(std::move(m).value());
  out->application_id = to_bytes(address);
  return out;
}

// The epoch and epoch authenticator of our group, as the reference writes them.
std::vector<std::string> epoch_of(LoadedGroup& g) {
  return {std::to_string(g.epoch()), hex(g.group().epoch_authenticator())};
}

std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t from) {
  return from <= v.size() ? std::vector<std::string>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end())
                          : std::vector<std::string>{};
}

// What our group holds about its leaves, in the reference's "members" form.
std::vector<std::string> members_of(LoadedGroup& g) {
  std::vector<std::string> out;
  for (const auto& m : g.members())
    out.push_back(std::to_string(m.leaf_index) + ":" + hex(m.signature_key) + ":" +
                  (m.application_id ? hex(*m.application_id) : std::string("-")));
  return out;
}

Bytes text_bytes(std::string_view s) { return to_bytes(s); }

TEST(MlsCrossCheck, TheirGroupAddsOurKeyPackageAndBothSidesFollowEachOther) {
  Reference ref;
  halvorstine::testing::TempDir tmp;
  const std::string address = plain_address();
  auto ann = open_member(tmp / "ann", "Ann", address);
  ASSERT_TRUE(ann);
  auto kp = ann->publish_key_package();
  ASSERT_TRUE(kp.ok()) << kp.error().to_string();

  ASSERT_EQ(ref.ok("keypackage tom " + hex("Tom") + " - plain").size(), 1u);
  ASSERT_EQ(ref.ok("create tom " + hex("cross-check group")).size(), 2u);
  // Their Add validates our key package and its leaf (application_id is a
  // default extension: our capabilities need not list it).
  auto added = ref.ok("add tom " + hex(*kp));
  ASSERT_EQ(added.size(), 4u);
  auto their_members = ref.ok("members tom");
  ASSERT_EQ(their_members.size(), 2u);
  EXPECT_EQ(their_members[1], "1:" + hex(ann->signature_key) + ":" + hex(address));

  auto joined = ann->join_via_welcome(unhex(added[1]));
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  LoadedGroup& g = *joined;
  EXPECT_EQ(epoch_of(g), tail(added, 2));
  EXPECT_EQ(members_of(g), their_members);

  // Application messages each way.
  auto from_tom = ref.ok("send tom " + hex("hello from Tom"));
  ASSERT_EQ(from_tom.size(), 1u);
  auto read = g.process(unhex(from_tom[0]));
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->application_data, text_bytes("hello from Tom"));
  EXPECT_EQ(read->sender_leaf, 0u);
  auto from_ann = g.encrypt(text_bytes("hello from Ann"));
  ASSERT_TRUE(from_ann.ok());
  EXPECT_EQ(ref.ok("receive tom " + hex(*from_ann)), (std::vector<std::string>{"application", hex("hello from Ann")}));

  // Their commit adding a third member carries no path; we follow it and
  // the newcomer reaches the same epoch from its welcome.
  const std::string uma_address = plain_address();
  auto uma_kp = ref.ok("keypackage uma " + hex("Uma") + " " + hex(uma_address) + " plain");
  ASSERT_EQ(uma_kp.size(), 1u);
  auto add_uma = ref.ok("add tom " + uma_kp[0]);
  ASSERT_EQ(add_uma.size(), 4u);
  auto followed = g.process(unhex(add_uma[0]));
  ASSERT_TRUE(followed.ok()) << followed.error().to_string();
  EXPECT_EQ(followed->content_type, mls::kContentCommit);
  EXPECT_EQ(epoch_of(g), tail(add_uma, 2));
  auto uma_joined = ref.ok("join uma " + add_uma[1]);
  EXPECT_EQ(uma_joined, (std::vector<std::string>{epoch_of(g)[0], epoch_of(g)[1], "2"}));
  ASSERT_EQ(g.members().size(), 3u);
  EXPECT_EQ(g.members()[2].application_id, text_bytes(uma_address));

  // Our commit removing her: Tom follows it, and she learns she is out.
  auto removal = g.remove_members({2});
  ASSERT_TRUE(removal.ok()) << removal.error().to_string();
  ASSERT_TRUE(g.merge_pending_commit().ok());
  auto tom_follows = ref.ok("receive tom " + hex(*removal));
  EXPECT_EQ(tom_follows, (std::vector<std::string>{"handshake", epoch_of(g)[0], epoch_of(g)[1], "active"}));
  auto uma_follows = ref.ok("receive uma " + hex(*removal));
  ASSERT_FALSE(uma_follows.empty());
  EXPECT_EQ(uma_follows.back(), "removed");
  EXPECT_EQ(members_of(g), ref.ok("members tom"));

  // Their commit of nothing carries a path: new keys for Tom's leaf and the root.
  auto refresh = ref.ok("commit tom");
  ASSERT_EQ(refresh.size(), 3u);
  auto refreshed = g.process(unhex(refresh[0]));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  EXPECT_EQ(epoch_of(g), tail(refresh, 1));

  // Both still read each other in the last epoch.
  auto late_ann = g.encrypt(text_bytes("still here"));
  ASSERT_TRUE(late_ann.ok());
  EXPECT_EQ(ref.ok("receive tom " + hex(*late_ann)), (std::vector<std::string>{"application", hex("still here")}));
  auto late_tom = ref.ok("send tom " + hex("me too"));
  ASSERT_EQ(late_tom.size(), 1u);
  auto late_read = g.process(unhex(late_tom[0]));
  ASSERT_TRUE(late_read.ok()) << late_read.error().to_string();
  EXPECT_EQ(late_read->application_data, text_bytes("me too"));
}

TEST(MlsCrossCheck, OurGroupAddsTheirKeyPackagesAndTheyFollowOurCommits) {
  Reference ref;
  halvorstine::testing::TempDir tmp;
  const std::string address = hybrid_address();
  auto ann = open_member(tmp / "ann", "Ann", address);
  ASSERT_TRUE(ann);
  auto created = ann->create_group();
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  LoadedGroup& g = *created;

  // Their key package lists GREASE values in every list of its capabilities.
  const std::string tom_address = plain_address();
  auto tom_kp = ref.ok("keypackage tom " + hex("Tom") + " " + hex(tom_address) + " plain");
  ASSERT_EQ(tom_kp.size(), 1u);
  auto added = g.add_member(unhex(tom_kp[0]));
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  auto tom_joined = ref.ok("join tom " + hex(added->second));
  EXPECT_EQ(tom_joined, (std::vector<std::string>{epoch_of(g)[0], epoch_of(g)[1], "1"}));
  auto their_members = ref.ok("members tom");
  ASSERT_EQ(their_members.size(), 2u);
  // Our 2.2 KB application id arrives whole in their tree.
  EXPECT_EQ(their_members[0], "0:" + hex(ann->signature_key) + ":" + hex(address));
  EXPECT_EQ(members_of(g), their_members);

  auto to_tom = g.encrypt(text_bytes("welcome, Tom"));
  ASSERT_TRUE(to_tom.ok());
  EXPECT_EQ(ref.ok("receive tom " + hex(*to_tom)), (std::vector<std::string>{"application", hex("welcome, Tom")}));
  auto from_tom = ref.ok("send tom " + hex("thanks, Ann"));
  ASSERT_EQ(from_tom.size(), 1u);
  auto read = g.process(unhex(from_tom[0]));
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->application_data, text_bytes("thanks, Ann"));
  EXPECT_EQ(read->sender_leaf, 1u);
  EXPECT_EQ(read->sender_application_id, text_bytes(tom_address));

  // Our commit adding a third of theirs: Tom follows it, Uma joins from our welcome.
  auto uma_kp = ref.ok("keypackage uma " + hex("Uma") + " - plain");
  ASSERT_EQ(uma_kp.size(), 1u);
  auto add_uma = g.add_member(unhex(uma_kp[0]));
  ASSERT_TRUE(add_uma.ok()) << add_uma.error().to_string();
  EXPECT_EQ(ref.ok("receive tom " + hex(add_uma->first)),
            (std::vector<std::string>{"handshake", epoch_of(g)[0], epoch_of(g)[1], "active"}));
  EXPECT_EQ(ref.ok("join uma " + hex(add_uma->second)),
            (std::vector<std::string>{epoch_of(g)[0], epoch_of(g)[1], "2"}));
  auto to_both = g.encrypt(text_bytes("three of us"));
  ASSERT_TRUE(to_both.ok());
  for (const char* who : {"tom", "uma"})
    EXPECT_EQ(ref.ok(std::string("receive ") + who + " " + hex(*to_both)),
              (std::vector<std::string>{"application", hex("three of us")}))
        << who;

  // Our commit removing Uma.
  auto removal = g.remove_members({2});
  ASSERT_TRUE(removal.ok()) << removal.error().to_string();
  ASSERT_TRUE(g.merge_pending_commit().ok());
  EXPECT_EQ(ref.ok("receive tom " + hex(*removal)),
            (std::vector<std::string>{"handshake", epoch_of(g)[0], epoch_of(g)[1], "active"}));
  auto uma_follows = ref.ok("receive uma " + hex(*removal));
  ASSERT_FALSE(uma_follows.empty());
  EXPECT_EQ(uma_follows.back(), "removed");

  // Tom's commit with a path, then his removal of us: we learn we are out.
  auto refresh = ref.ok("commit tom");
  ASSERT_EQ(refresh.size(), 3u);
  auto refreshed = g.process(unhex(refresh[0]));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  EXPECT_EQ(epoch_of(g), tail(refresh, 1));
  auto out = ref.ok("remove tom 0");
  ASSERT_EQ(out.size(), 3u);
  auto removed = g.process(unhex(out[0]));
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_TRUE(removed->removed_self);
  EXPECT_FALSE(g.active());
}

// A key package decoded, changed by `change`, and signed again (its leaf and
// then the whole) with the owner's key.
Bytes resigned(ByteView wire, ByteView seed, const std::function<void(mls::KeyPackage&)>& change) {
  auto kp = mls::from_wire<mls::KeyPackage>(wire, "key package");
  EXPECT_TRUE(kp.ok());
  if (!kp.ok()) return {};
  change(*kp);
  kp->leaf_node.sign(seed, {}, 0);
  kp->sign(seed);
  return mls::to_wire(*kp);
}

TEST(MlsCrossCheck, BothSidesRefuseTheSameKeyPackages) {
  Reference ref;
  halvorstine::testing::TempDir tmp;
  auto ann = open_member(tmp / "ann", "Ann", plain_address());
  auto bea = open_member(tmp / "bea", "Bea", hybrid_address());
  auto checker = open_member(tmp / "checker", "Checker", plain_address());
  ASSERT_TRUE(ann && bea && checker);
  auto ann_kp = ann->publish_key_package();
  auto bea_kp = bea->publish_key_package();
  ASSERT_TRUE(ann_kp.ok() && bea_kp.ok());

  constexpr std::uint16_t kTestExtension = 0xf0a1;
  const mls::Extension test_extension{kTestExtension, {1, 2, 3}};
  auto flip_last = [](Bytes b) {
    if (!b.empty()) b.back() ^= 0x01;
    return b;
  };
  auto theirs = [&](const std::string& name, const std::string& variant) {
    auto kp = ref.ok("keypackage " + name + " " + hex(name) + " " + hex(plain_address()) + " " + variant);
    return kp.size() == 1 ? unhex(kp[0]) : Bytes{};
  };

  struct Case {
    std::string name;
    Bytes key_package;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ours with a plain address", *ann_kp, true},
      {"ours with a hybrid address", *bea_kp, true},
      {"ours, one byte of the signature changed", flip_last(*ann_kp), false},
      {"ours, one byte of the leaf signature changed",
       [&] {
         // The leaf's signature broken, the key package's own signature valid.
         auto kp = mls::from_wire<mls::KeyPackage>(*ann_kp, "key package");
         if (!kp.ok()) return Bytes{};
         kp->leaf_node.signature[0] ^= 0x01;
         kp->sign(ann->signer_seed());
         return mls::to_wire(*kp);
       }(),
       false},
      {"ours, lifetime over",
       resigned(*ann_kp, ann->signer_seed(), [](mls::KeyPackage& kp) { kp.leaf_node.lifetime = {1000, 2000}; }),
       false},
      {"ours, lifetime not begun",
       resigned(*ann_kp, ann->signer_seed(),
                [](mls::KeyPackage& kp) {
                  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
                  kp.leaf_node.lifetime = {now + 86400, now + 2 * 86400};
                }),
       false},
      {"ours, an extension its capabilities do not list",
       resigned(*ann_kp, ann->signer_seed(),
                [&](mls::KeyPackage& kp) { kp.leaf_node.extensions.push_back(test_extension); }),
       false},
      {"ours, the same extension listed",
       resigned(*ann_kp, ann->signer_seed(),
                [&](mls::KeyPackage& kp) {
                  kp.leaf_node.extensions.push_back(test_extension);
                  kp.leaf_node.capabilities.extensions.push_back(kTestExtension);
                }),
       true},
      {"ours, init key equal to the encryption key",
       resigned(*ann_kp, ann->signer_seed(),
                [](mls::KeyPackage& kp) { kp.init_key = kp.leaf_node.encryption_key; }),
       false},
      {"theirs", theirs("tom", "plain"), true},
      {"theirs, one byte of the signature changed", flip_last(theirs("una", "plain")), false},
      {"theirs, lifetime over", theirs("vic", "expired"), false},
      {"theirs, an extension its capabilities do not list", theirs("wes", "unlisted_extension"), false},
      {"theirs, the same extension listed", theirs("xia", "listed_extension"), true},
  };

  for (const auto& c : cases) {
    ASSERT_FALSE(c.key_package.empty()) << c.name;
    // Each case in a fresh group, so that no earlier add stands in the way.
    auto group = checker->create_group();
    ASSERT_TRUE(group.ok()) << group.error().to_string();
    auto ours = group->add_member(c.key_package);
    EXPECT_EQ(ours.ok(), c.valid) << c.name << (ours.ok() ? "" : ": " + ours.error().to_string());
    auto verdict = ref.answer("check " + hex(c.key_package));
    ASSERT_FALSE(verdict.empty()) << c.name;
    EXPECT_EQ(verdict[0] == "ok", c.valid) << c.name << ": " << Reference::join(verdict);
  }
}

}  // namespace
}  // namespace halvorstine::core

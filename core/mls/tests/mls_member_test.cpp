/*
 * Checks that a VelmoraMlsMember and its groups survive in a storage folder: what is written
 * there, what a reopened member gets back, and what stays untouched when input is refused. Members
 * in one test share no memory; they exchange key packages, welcomes, commits and messages as wire
 * bytes, and the folder carries a member's state from one opening to the next. The order of those
 * exchanges matters, because a receiver has to be in the sender's epoch to follow a commit or open
 * a message. Refusals are checked on the error, on the bytes in the folder or on the member count.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/mls/mls_member.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/keys.hpp"
#include "platform/json/strict_json.hpp"
#include "platform/mls/tests/rule_breaker.hpp"

namespace halvorstine::core {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error, so a missing JSON file
// shows up later as a failed parse.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// GoogleTest builds a new fixture object for each test, so members with the same name in two tests
// never meet in one folder.
class MemberTest : public ::testing::Test {
 protected:
  halvorstine::testing::TempDir tmp;
  // Refers to the path held by tmp, so tmp has to stay declared before it: members are initialised
  // in declaration order.
  const fs::path& root = tmp.path();
  fs::path dir(const std::string& name) { return root / name / "mls_state"; }
  // For openings that should succeed. A failure is recorded with EXPECT, because ASSERT cannot be
  // used in a function that returns a value. Tests that look at the error, or open a folder under
  // another label, call new_with_storage_dir themselves.
  VelmoraMlsMember open(const std::string& name, std::optional<SecretArray<32>> seed = std::nullopt) {
    auto m = VelmoraMlsMember::new_with_storage_dir(name, dir(name), std::move(seed));
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    return std::move(m).value();
  }
  // Every file of a member's directory with its bytes.
  std::map<std::string, std::string> snapshot(const std::string& name) {
    // Keyed by file name, so the order in which the directory is listed does not matter, and
    // comparing two snapshots shows added and removed files as well as changed bytes.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir(name))) out[e.path().filename()] = slurp(e.path());
    return out;
  }
};

TEST_F(MemberTest, NewDirectoryGetsKeyAndFilesAndReopensTheSame) {
  auto a = open("alice");
  EXPECT_FALSE(a.group_id);
  EXPECT_TRUE(fs::exists(dir("alice") / "mls_state.bin"));
  struct stat st{};
  ASSERT_EQ(::stat((dir("alice") / "mls_state.bin").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto meta = json::parse_strict(slurp(dir("alice") / "mls_meta.json"));
  ASSERT_TRUE(meta.ok());
  // Just the label and the public signing key; the group id is a third entry that appears once a
  // group is created.
  EXPECT_EQ(meta->size(), 2u);
  EXPECT_EQ((*meta)["signing_pub_b64"].get<std::string>(), crypto::base64_encode(a.signature_key));
  EXPECT_FALSE(fs::exists(dir("alice") / "mls_state.tmp"));
  EXPECT_FALSE(fs::exists(dir("alice") / "mls_meta.tmp"));

  // The label passed here differs on purpose: the stored one has to win over the argument.
  auto again = VelmoraMlsMember::new_with_storage_dir("other label", dir("alice"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->signature_key, a.signature_key);
  EXPECT_EQ(again->identity_label, "alice");
}

TEST_F(MemberTest, GivenSeedIsUsedOnlyWhenNothingIsRestored) {
  auto seed = crypto::ed25519_generate_seed();
  auto pub = crypto::ed25519_public(seed);
  auto a = open("alice", seed.clone());
  EXPECT_EQ(a.signature_key, Bytes(pub.begin(), pub.end()));
  auto other = crypto::ed25519_generate_seed();
  // A second, different seed for the same folder: getting the first public key again proves that
  // the restored key wins over the one passed in.
  auto again = open("alice", other.clone());
  EXPECT_EQ(again.signature_key, Bytes(pub.begin(), pub.end()));
}

TEST_F(MemberTest, MissingOrEmptyStateFileMeansAFreshMember) {
  for (bool empty_file : {false, true}) {
    auto a = open("alice");
    auto g = a.create_group();
    ASSERT_TRUE(g.ok());
    if (empty_file) {
      // The temporary stream is opened and destroyed at once, which leaves a file of zero bytes.
      std::ofstream(dir("alice") / "mls_state.bin", std::ios::trunc);
    } else {
      fs::remove(dir("alice") / "mls_state.bin");
    }
    // The record in mls_meta.json still holds alice's label, key and group id here. Without the
    // state file none of them may be taken over, so key, label and group id are all checked.
    auto b = VelmoraMlsMember::new_with_storage_dir("bob", dir("alice"));
    ASSERT_TRUE(b.ok());
    EXPECT_NE(b->signature_key, a.signature_key);
    EXPECT_FALSE(b->group_id);
    EXPECT_EQ(b->identity_label, "bob");
    auto meta = json::parse_strict(slurp(dir("alice") / "mls_meta.json"));
    EXPECT_EQ((*meta)["identity_label"].get<std::string>(), "bob");
    // Otherwise the second round would restore the member just made here instead of starting with
    // a new alice.
    fs::remove_all(dir("alice"));
  }
}

TEST_F(MemberTest, UnreadableRecordIsIgnored) {
  // In turn: no JSON at all, no public key, no label, and a label given twice.
  const char* bad[] = {"not json", R"({"identity_label":"x"})", R"({"signing_pub_b64":"AAAA"})",
                       R"({"identity_label":"x","identity_label":"y","signing_pub_b64":"AAAA"})"};
  for (const char* text : bad) {
    auto a = open("alice");
    { std::ofstream(dir("alice") / "mls_meta.json", std::ios::trunc) << text; }
    // The braces around the write close the stream, so the bad record is on disk before this
    // opening reads it. The state file is intact, which shows that a bad record alone is enough to
    // start afresh.
    auto b = VelmoraMlsMember::new_with_storage_dir("carl", dir("alice"));
    ASSERT_TRUE(b.ok()) << text;
    EXPECT_EQ(b->identity_label, "carl") << text;
    EXPECT_NE(b->signature_key, a.signature_key) << text;
    fs::remove_all(dir("alice"));
  }
}

TEST_F(MemberTest, DamagedStateFileFailsAndLeavesTheDirectoryAlone) {
  auto a = open("alice");
  ASSERT_TRUE(a.create_group().ok());
  const std::string good = slurp(dir("alice") / "mls_state.bin");
  // The first case cuts five bytes off the end, the second replaces the first four bytes and keeps
  // the length, and the third leaves nine bytes in all.
  struct Case { const char* name; std::string content; const char* error; } cases[] = {
      {"truncated", good.substr(0, good.size() - 5), "read v["},
      {"magic", "XMLS" + good.substr(4), "missing VMLS magic"},
      {"short", good.substr(0, 9), "too short: 9 bytes"},
  };
  for (const auto& c : cases) {
    { std::ofstream(dir("alice") / "mls_state.bin", std::ios::binary | std::ios::trunc) << c.content; }
    // Taken after the damage, so the comparison below shows that a refused opening neither repairs
    // nor replaces the damaged file. A missing or empty state file, by contrast, gives a new
    // member.
    auto before = snapshot("alice");
    auto r = VelmoraMlsMember::new_with_storage_dir("alice", dir("alice"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), MlsError::Kind::Codec);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_EQ(snapshot("alice"), before) << c.name;
  }
}

TEST_F(MemberTest, LoadGroupUnknownIdAndForgetGroup) {
  auto a = open("alice");
  // Sixteen bytes, the length of a real group id, so the lookup fails because the id is unknown.
  // The error gives the length and not the id.
  auto missing = a.load_group(Bytes(16, 9));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "MLS operation failed: group not found in storage: 16 bytes");
  auto g = a.create_group();
  ASSERT_TRUE(g.ok());
  const Bytes id = g->group_id_bytes();
  EXPECT_EQ(id.size(), 16u);
  auto meta = json::parse_strict(slurp(dir("alice") / "mls_meta.json"));
  EXPECT_EQ((*meta)["group_id_b64"].get<std::string>(), crypto::base64_encode(id));
  ASSERT_TRUE(a.forget_group().ok());
  meta = json::parse_strict(slurp(dir("alice") / "mls_meta.json"));
  EXPECT_EQ(json::find_member(*meta, "group_id_b64"), nullptr);
  // Forgetting drops the id from the record only; the group stays in the state and still loads for
  // a caller that kept its id.
  EXPECT_TRUE(a.load_group(id).ok());
}

TEST_F(MemberTest, WelcomeAndKeyPackageInputsAreChecked) {
  auto a = open("alice");
  auto b = open("bob");
  auto g = a.create_group();
  ASSERT_TRUE(g.ok());
  auto msg = g->encrypt(to_bytes("hi"));
  ASSERT_TRUE(msg.ok());
  auto not_welcome = b.join_via_welcome(*msg);
  ASSERT_FALSE(not_welcome.ok());
  EXPECT_EQ(not_welcome.error().to_string(), "wire message was not a Welcome");
  auto garbage = b.join_via_welcome(to_bytes("garbage"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), MlsError::Kind::Codec);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(garbage.error().to_string().rfind("TLS codec serialise/deserialise failed: Welcome deser: ", 0), 0u);
  // Any other kind is refused from its header: a public message whose body
  // would not even decode is no welcome, and nothing of it is read.
  Bytes public_header = *crypto::hex_decode("00010001");
  // Keeps the four header bytes and fills the other 4092 with 0xff. Expecting NotWelcome here,
  // where the garbage above gave Codec, shows that the header decides.
  public_header.resize(4096, 0xff);
  auto not_welcome_header = b.join_via_welcome(public_header);
  ASSERT_FALSE(not_welcome_header.ok());
  EXPECT_EQ(not_welcome_header.error().kind(), MlsError::Kind::NotWelcome);

  auto kp = b.publish_key_package();
  ASSERT_TRUE(kp.ok());
  // A valid key package with one byte left over must fail as a decoding error, before the group
  // changes in memory or on disk.
  Bytes longer = *kp;
  longer.push_back(0);
  auto before = snapshot("alice");
  auto bad = g->add_member(longer);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), MlsError::Kind::Codec);
  EXPECT_EQ(snapshot("alice"), before);
  EXPECT_EQ(g->member_count(), 1u);
  auto reloaded = a.load_group(g->group_id_bytes());
  EXPECT_EQ(reloaded->member_count(), 1u);
  // A key package ends with its signature, so flipping the last bit still decodes and fails later,
  // at verification: MlsOperation instead of Codec.
  Bytes tampered = *kp;
  tampered[tampered.size() - 1] ^= 1;
  auto unsigned_kp = g->add_member(tampered);
  ASSERT_FALSE(unsigned_kp.ok());
  EXPECT_EQ(unsigned_kp.error().kind(), MlsError::Kind::MlsOperation);
  // Key packages outside their lifetime: made long ago, or for the future.
  for (std::uint64_t when : {std::uint64_t{1000000}, std::uint64_t{4000000000}}) {
    mls::Credential cred;
    cred.identity = to_bytes("old");
    auto seed = crypto::ed25519_generate_seed();
    auto pub = crypto::ed25519_public(seed);
    // Signed with its own matching key, so the lifetime is what is wrong with it. Read as Unix
    // seconds, the two times fall in January 1970 and in 2096.
    auto stale = mls::make_key_package(cred, pub, seed.view(), when);
    auto r = g->add_member(mls::to_wire(stale.key_package));
    ASSERT_FALSE(r.ok()) << when;
    EXPECT_EQ(r.error().to_string(), "MLS operation failed: KeyPackage validate: outside its lifetime");
  }
  EXPECT_EQ(g->member_count(), 1u);
  // The same package unaltered is still accepted, so the refusals above left nothing behind that
  // blocks it.
  EXPECT_TRUE(g->add_member(*kp).ok());
  EXPECT_EQ(g->member_count(), 2u);
}

// The three-member story, every member reopened from its files before each step.
TEST_F(MemberTest, ThreeMembersThroughTheirFiles) {
  auto reopen = [&](const std::string& name) { return open(name); };
  // For members already in a group: the id has to come back from the files, and callers
  // dereference it straight away. Members without a group yet go through reopen.
  auto step = [&](const std::string& name) {
    auto m = reopen(name);
    EXPECT_TRUE(m.group_id.has_value()) << name;
    return m;
  };
  {
    auto a = reopen("alice");
    ASSERT_TRUE(a.create_group().ok());
  }
  Bytes bob_kp, carol_kp;
  { auto b = reopen("bob"); bob_kp = *b.publish_key_package(); }
  { auto c = reopen("carol"); carol_kp = *c.publish_key_package(); }
  Bytes welcome_bob, welcome_carol, commit_carol;
  {
    auto a = step("alice");
    auto g = a.load_group(*a.group_id);
    auto out = g->add_member(bob_kp);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    // The pair holds the commit first and the welcome second. The commit that adds bob is not
    // kept, as alice was alone and nobody else has to follow it.
    welcome_bob = out->second;
    out = g->add_member(carol_kp);
    ASSERT_TRUE(out.ok());
    commit_carol = out->first;
    welcome_carol = out->second;
  }
  {
    auto b = reopen("bob");
    // The object that published bob's key package is gone, so the private keys that open this
    // welcome must come from his files.
    auto g = b.join_via_welcome(welcome_bob);
    ASSERT_TRUE(g.ok()) << g.error().to_string();
    EXPECT_EQ(g->member_count(), 2u);
  }
  {
    auto b = step("bob");
    auto g = b.load_group(*b.group_id);
    auto r = g->decrypt(commit_carol);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // A commit succeeds without a value: it moves the group on and carries no text for the caller.
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(g->member_count(), 3u);
  }
  {
    auto c = reopen("carol");
    ASSERT_TRUE(c.join_via_welcome(welcome_carol).ok());
  }
  // Also the leaf order: alice created the group at leaf 0, then bob was added at 1 and carol at
  // 2. The listing check below relies on it.
  const std::string names[] = {"alice", "bob", "carol"};
  for (const auto& from : names) {
    Bytes wire;
    {
      auto s = step(from);
      wire = *s.load_group(*s.group_id)->encrypt(to_bytes("from " + from));
    }
    for (const auto& to : names) {
      if (to == from) continue;
      auto r = step(to);
      auto got = r.load_group(*r.group_id)->decrypt(wire);
      ASSERT_TRUE(got.ok()) << from << "->" << to << ": " << got.error().to_string();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(as_chars(**got), "from " + from);
    }
  }
  // Listing: leaf order, labels and keys.
  {
    auto a = step("alice");
    auto members = a.load_group(*a.group_id)->members();
    ASSERT_EQ(members.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(as_chars(members[i].identity), names[i]);
    EXPECT_EQ(members[0].signature_key, a.signature_key);
  }
  // Carol asks to leave; bob commits it; an old-epoch message no longer opens.
  Bytes leave, old_msg;
  {
    auto c = step("carol");
    auto g = c.load_group(*c.group_id);
    // Only a proposal: in MLS a member cannot commit its own removal, so carol stays in the group
    // until someone else commits it.
    leave = *g->leave_group();
  }
  {
    auto a = step("alice");
    // Encrypted while carol's leave is still uncommitted, so it belongs to the epoch that bob's
    // commit ends.
    old_msg = *a.load_group(*a.group_id)->encrypt(to_bytes("old epoch"));
    auto r = a.load_group(*a.group_id)->decrypt(leave);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
  }
  Bytes commit;
  {
    auto b = step("bob");
    auto g = b.load_group(*b.group_id);
    ASSERT_TRUE(g->decrypt(leave).ok());
    // Needs the proposal taken in on the line before. The member count below is already 2 with no
    // separate merge, unlike after remove_members further down.
    auto c = g->commit_received_proposals();
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    ASSERT_TRUE(b.save_mls_state().ok());
    commit = *c;
    EXPECT_EQ(g->member_count(), 2u);
  }
  {
    auto a = step("alice");
    auto g = a.load_group(*a.group_id);
    ASSERT_TRUE(g->decrypt(commit).ok());
    EXPECT_EQ(g->member_count(), 2u);
  }
  {
    auto b = step("bob");
    EXPECT_FALSE(b.load_group(*b.group_id)->decrypt(old_msg).ok());
  }
  // Alice removes bob by leaf index with a separately merged commit.
  Bytes removal, after;
  {
    auto a = step("alice");
    auto g = a.load_group(*a.group_id);
    // Returns the commit but leaves it pending; alice's own group drops bob when
    // merge_pending_commit runs. The 1 is bob's leaf index.
    auto r = g->remove_members({1});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(g->merge_pending_commit().ok());
    ASSERT_TRUE(a.save_mls_state().ok());
    removal = *r;
    EXPECT_EQ(g->member_count(), 1u);
    // Has to come after the merge: encrypted earlier, it would belong to the epoch bob is still
    // in, and he could read it.
    after = *g->encrypt(to_bytes("bob is gone"));
  }
  {
    auto b = step("bob");
    auto g = b.load_group(*b.group_id);
    // Bob can process his own removal without an error; what he loses is the next epoch, so the
    // message after it stays closed to him.
    ASSERT_TRUE(g->decrypt(removal).ok());
    EXPECT_FALSE(g->decrypt(after).ok());
    auto c = step("carol");
    EXPECT_FALSE(c.load_group(*c.group_id)->decrypt(after).ok());
  }
}

TEST_F(MemberTest, ReceivedProposalIsNotCommittedByThisMember) {
  auto a = open("alice");
  auto b = open("bob");
  auto c = open("carol");
  auto d = open("dave");
  auto ga = a.create_group();
  auto wb = ga->add_member(*b.publish_key_package());
  auto gb = b.join_via_welcome(wb->second);
  ASSERT_TRUE(gb.ok());
  auto leave = gb->leave_group();
  ASSERT_TRUE(ga->decrypt(*leave).ok());
  auto wd = ga->add_member(*d.publish_key_package());
  ASSERT_TRUE(wd.ok());
  // Alice, bob and dave. Had the add also committed bob's pending leave, the count would be 2.
  EXPECT_EQ(ga->member_count(), 3u);
  auto r = gb->decrypt(wd->first);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(gb->member_count(), 3u);
}

TEST_F(MemberTest, ACommitThatRepeatsAnEncryptionKeyLeavesTheStoredGroupAsItWas) {
  auto a = open("alice");
  auto b = open("bob");
  auto m = open("mal");
  auto ga = a.create_group();
  auto wb = ga->add_member(*b.publish_key_package());
  ASSERT_TRUE(b.join_via_welcome(wb->second).ok());
  auto wm = ga->add_member(*m.publish_key_package());
  ASSERT_TRUE(wm.ok());
  auto gm = m.join_via_welcome(wm->second);
  ASSERT_TRUE(gm.ok());
  // Bob has to follow mal's arrival first; otherwise he would refuse the later commit for its
  // epoch and not for the repeated key.
  ASSERT_TRUE(b.load_group(*b.group_id)->decrypt(wm->first).ok());
  // Mal's new leaf takes Bob's encryption key.
  const Bytes bob_key = gm->group().tree().leaf(1)->encryption_key;
  auto commit = mls::RuleBreaker::commit_with_leaf(gm->group(), m.signer_seed(), mls::RuleBreaker::claiming(bob_key));
  ASSERT_TRUE(commit.ok()) << commit.error();
  const Bytes wire = mls::to_wire(commit->commit);
  for (auto* who : {&a, &b}) {
    // The label doubles as the folder name, because open uses one name for both.
    const std::string name = who->identity_label;
    const auto files_before = snapshot(name);
    auto g = who->load_group(*who->group_id);
    const auto epoch = g->epoch();
    auto r = g->decrypt(wire);
    ASSERT_FALSE(r.ok()) << name;
    // Nodes count leaves and parents together, with leaf n at node 2n, so mal's leaf 2 is node 4.
    EXPECT_NE(r.error().to_string().find("commit: node 4 repeats an encryption key"), std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(snapshot(name), files_before) << name;
    // Loaded again from the member, not read from g, so this is the epoch of the stored group.
    EXPECT_EQ(who->load_group(*who->group_id)->epoch(), epoch) << name;
  }
  // A later invitation still brings a member in.
  auto d = open("dave");
  auto wd = a.load_group(*a.group_id)->add_member(*d.publish_key_package());
  ASSERT_TRUE(wd.ok());
  auto gd = d.join_via_welcome(wd->second);
  ASSERT_TRUE(gd.ok()) << gd.error().to_string();
  // Alice, bob, mal and dave: refusing mal's commit does not remove mal.
  EXPECT_EQ(gd->member_count(), 4u);
}

}  // namespace
}  // namespace halvorstine::core

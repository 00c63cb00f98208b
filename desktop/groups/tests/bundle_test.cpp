/*
 * Checks how a bundle is initialised, reopened from disk and used to add, join, encrypt and
 * decrypt. Tests of initialisation go through the slot of an Installation, while the OpenBundle
 * tests open a state directory directly. A restart is played by NextRun, which puts an empty slot
 * over the data directory of an earlier Installation. The ThreeMembers fixture passes welcomes,
 * commits and messages between three installations by direct calls, so each test decides who has
 * seen which message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "desktop/groups/bundle.hpp"
#include "desktop/groups/tests/group_fixture.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/mls/storage.hpp"

namespace halvorstine::groups {
namespace {

using test::Installation;

// Throws where a test would assert, because the ASSERT macros need a function that returns void.
// The reference stays good after the temporary pointer is gone, since the slot still holds the
// bundle.
MlsBundle& init(Installation& inst, const std::string& label) {
  auto r = mls_init(inst.app, inst.state, label);
  if (!r) throw std::runtime_error("mls_init: " + r.error());
  return *inst.bundle();
}

// The group is created on the member directly, so the bundle's own id and count have to be filled
// in by hand. A failed ASSERT leaves this helper but not the test that called it.
void create(MlsBundle& b) {
  auto g = b.member.create_group();
  ASSERT_TRUE(g.ok());
  b.group_id = g->group_id_bytes();
  b.member_count = g->member_count();
}

TEST(MlsInit, TrimsLabelAndKeepsAFilledSlot) {
  Installation a;
  ASSERT_TRUE(mls_init(a.app, a.state, " \t Ann\u00a0\n").ok());
  auto first = a.bundle();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->identity_label, "Ann");
  EXPECT_FALSE(first->group_id.has_value());
  EXPECT_EQ(first->member_count, 0u);
  // The MLS signature key is the installation's signing key.
  EXPECT_EQ(crypto::hex_encode(first->member.signature_key), a.signing_hex());
  // Even a blank label succeeds now, because a filled slot is accepted before the label is judged.
  // Comparing pointers shows that the bundle was not replaced by an equal one.
  for (const char* label : {"", "Other", "   "}) {
    ASSERT_TRUE(mls_init(a.app, a.state, label).ok()) << label;
    EXPECT_EQ(a.bundle(), first) << label;
  }
  EXPECT_TRUE(std::filesystem::exists(a.data() / "mls_state" / "mls_state.bin"));
  EXPECT_TRUE(std::filesystem::exists(a.data() / "mls_state" / "mls_meta.json"));
}

TEST(MlsInit, BlankLabelIsRefusedAndSlotStaysEmpty) {
  Installation a;
  // The last label is an em space and an ideographic space, each several bytes long in UTF-8, so
  // the trimming has to know Unicode white space and not just ASCII.
  for (const char* label : {"", "   ", "\u2003\u3000"}) {
    auto r = mls_init(a.app, a.state, label);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "identity_label must not be empty");
    EXPECT_EQ(a.bundle(), nullptr);
  }
}

TEST(MlsInit, PoisonedSlotRejectsForTheRestOfTheRun) {
  Installation a;
  try {
    auto g = a.state.mls_bundle.lock();
    ASSERT_TRUE(g.ok());
    // The exception leaves the block while the guard is still alive, and that is what poisons the
    // lock.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that a rejected attempt does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto r = mls_init(a.app, a.state, "Ann");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  }
}

TEST(MlsInit, AdoptsDirectoryOnlyForTheSameLabel) {
  struct Case {
    const char* stored_label;
    const char* init_label;
    std::size_t adopted;
  };
  // "  Ann " is trimmed to "Ann" and adopts the one stored entry. "ann" differs in case and "Anna"
  // merely begins the same, so both start with an empty directory.
  const Case cases[] = {{"Ann", "  Ann ", 1}, {"ann", "Ann", 0}, {"Ann", "Anna", 0}, {"", "Ann", 0}};
  for (const auto& c : cases) {
    Installation a;
    // The directory file is written before any init has run, so its folder must be made first.
    std::filesystem::create_directories(a.data());
    ASSERT_TRUE(save_mls_directory(a.data() / kMlsDirectoryFile, c.stored_label,
                                   {{"Bob", "velmora:1:2", std::string(64, 'b')}})
                    .ok());
    auto& b = init(a, c.init_label);
    EXPECT_EQ(b.members.size(), c.adopted) << c.stored_label << " / " << c.init_label;
    // A file of another label is left as it is.
    EXPECT_EQ(load_mls_directory(a.data() / kMlsDirectoryFile).identity_label, c.stored_label);
  }
}

// The same data directory in a new run of the program.
struct NextRun {
  testing::RecordingAppHandle app;
  shell::AppState state;
  // The handle is given the address of this object's own `state`, so a NextRun has to stay where
  // it was built.
  explicit NextRun(const Installation& before) : app(before.data()) { app.attach_state(&state); }
  // Gives null for an empty slot and for a poisoned lock alike. The returned pointer is a shared
  // copy, so the bundle outlives the lock.
  std::shared_ptr<MlsBundle> bundle() {
    auto g = state.mls_bundle.lock();
    return g ? **g : nullptr;
  }
};

// Ann in a group, with Bob in her directory.
void ann_in_a_group(Installation& a) {
  auto& b = init(a, "Ann");
  create(b);
  // Bob is put in the directory but has no leaf in the group, which is why later checks expect a
  // member count of 1 beside one directory entry.
  b.members.push_back({"Bob", a.address(), std::string(64, 'b')});
  // The push above changed memory alone; without this save a later run would not find Bob.
  save_bundle_directory(a.app, b);
}

// Whatever label is typed after a restart (or none, for a welcome that
// arrives first), the stored member keeps its own, and its directory with it.
TEST(MlsInit, DirectoryFollowsTheStoredMemberNotTheTypedLabel) {
  Installation a;
  ann_in_a_group(a);
  {
    NextRun typed(a);
    // With no stored member, "ann" would not adopt a directory kept for "Ann". Here the stored
    // member supplies the label, so the typed spelling has no effect.
    ASSERT_TRUE(mls_init(typed.app, typed.state, "ann").ok());
    EXPECT_EQ(typed.bundle()->identity_label, "Ann");
    EXPECT_EQ(typed.bundle()->members.size(), 1u);
  }
  {
    NextRun welcome_first(a);
    MlsSlot slot;
    ASSERT_TRUE(mls_auto_init(welcome_first.app, slot).ok());
    EXPECT_EQ(slot->identity_label, "Ann");
    EXPECT_EQ(slot->members.size(), 1u);
  }
  // Read from disk once more, to show that neither run overwrote the file with an empty directory.
  EXPECT_EQ(load_mls_directory(a.data() / kMlsDirectoryFile).members.size(), 1u);
}

// A stored group is open before anyone initialises anything, so group
// traffic that arrives first is not lost.
TEST(OpenStoredGroup, OpensAStoredGroupAtStartUp) {
  Installation a;
  ann_in_a_group(a);
  NextRun next(a);
  open_stored_group(next.app, next.state);
  auto b = next.bundle();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->identity_label, "Ann");
  // The first installation is still alive, so its bundle can serve as the reference for what the
  // new run must find.
  EXPECT_EQ(b->group_id, a.bundle()->group_id);
  EXPECT_EQ(b->member_count, 1u);
  EXPECT_EQ(b->members.size(), 1u);
  // Its leaves tell the others how to reach it.
  EXPECT_EQ(b->member.application_id, to_bytes(a.address()));
  // A slot filled meanwhile is left as it is.
  open_stored_group(next.app, next.state);
  EXPECT_EQ(next.bundle(), b);
}

TEST(OpenStoredGroup, LeavesTheSlotEmptyWithoutAStoredGroup) {
  Installation fresh;
  NextRun nothing(fresh);
  open_stored_group(nothing.app, nothing.state);
  EXPECT_EQ(nothing.bundle(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(fresh.data() / "mls_state"));  // nothing created

  // This installation does have stored state, but no group in it, and the slot must stay empty all
  // the same.
  Installation no_group;
  init(no_group, "Ann");
  NextRun next(no_group);
  open_stored_group(next.app, next.state);
  EXPECT_EQ(next.bundle(), nullptr);
}

TEST(MlsAutoInit, UsesTheSigningKeyOrSelf) {
  Installation a;
  MlsSlot slot;
  ASSERT_TRUE(mls_auto_init(a.app, slot).ok());
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->identity_label, a.signing_hex());
  auto before = slot;
  ASSERT_TRUE(mls_auto_init(a.app, slot).ok());
  EXPECT_EQ(slot, before);

  // Built with `false`, the installation ends up with the fallback label, where the default one
  // above uses its signing key in hex.
  Installation bare(false);
  MlsSlot other;
  ASSERT_TRUE(mls_auto_init(bare.app, other).ok());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->identity_label, "self");
}

TEST(OpenBundle, ReopensItsGroupAfterARestart) {
  Installation a;
  std::optional<Bytes> gid;
  {
    auto& b = init(a, "Ann");
    create(b);
    gid = b.group_id;
  }
  auto dir = mls_state_dir(a.app);
  ASSERT_TRUE(dir.ok());
  // The slot of `a` still holds the first bundle. This second one is built from the directory, so
  // it shows what the first had persisted.
  auto reopened = open_mls_bundle("Ann", *dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(reopened->group_id, gid);
  EXPECT_EQ(reopened->member_count, 1u);
}

TEST(OpenBundle, GroupThatNoLongerLoadsIsForgotten) {
  Installation a;
  auto dir = mls_state_dir(a.app);
  ASSERT_TRUE(dir.ok());
  {
    auto b = open_mls_bundle("Ann", *dir);
    ASSERT_TRUE(b.ok());
    create(*b);
    // Takes away the group's state while the member still names the group, and saves that, so the
    // next open meets an id it cannot load.
    b->member.provider->remove(mls::group_state_key(*b->group_id));
    ASSERT_TRUE(b->member.save_mls_state().ok());
  }
  auto reopened = open_mls_bundle("Ann", *dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_FALSE(reopened->group_id.has_value());
  EXPECT_FALSE(reopened->member.group_id.has_value());
  EXPECT_EQ(reopened->member_count, 0u);
  // The metadata is parsed from disk because forgetting the group in memory would not be enough:
  // the next start would meet the same id again.
  std::ifstream meta(*dir / "mls_meta.json");
  std::string text((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>());
  auto parsed = core::parse_mls_meta(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->group_id_b64.has_value());
}

TEST(OpenBundle, DamagedStateIsReportedAndLeftAlone) {
  Installation a;
  auto dir = mls_state_dir(a.app);
  ASSERT_TRUE(dir.ok());
  std::ofstream(*dir / "mls_state.bin", std::ios::binary) << "garbage that is not a state file";
  auto b = open_mls_bundle("Ann", *dir);
  ASSERT_FALSE(b.ok());
  // rfind with position 0 can match at the very start alone, so a result of 0 means the text
  // begins with this prefix, and the rest is left open.
  EXPECT_EQ(b.error().rfind("VelmoraMlsMember::new_with_storage_dir: ", 0), 0u) << b.error();
  auto r = mls_init(a.app, a.state, "Ann");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(a.bundle(), nullptr);
}

class ThreeMembers : public ::testing::Test {
 protected:
  Installation a, b, c;
  MlsBundle* ba = nullptr;
  MlsBundle* bb = nullptr;
  MlsBundle* bc = nullptr;

  void SetUp() override {
    ba = &init(a, "Ann");
    bb = &init(b, "Bob");
    bc = &init(c, "Carol");
    // Only Ann creates a group. Bob and Carol start without one, since a bundle already in a group
    // refuses a welcome.
    create(*ba);
  }
  // Adds `joiner` to A's group; the welcome is joined, the commit returned.
  Bytes add(MlsBundle& joiner) {
    auto kp = joiner.member.publish_key_package();
    if (!kp) throw std::runtime_error(kp.error().to_string());
    auto out = bundle_add_member(*ba, *kp);
    if (!out) throw std::runtime_error(out.error());
    auto j = bundle_join(joiner, out->second);
    if (!j) throw std::runtime_error(j.error());
    // Members who joined earlier have not seen this commit; a test that needs them in step must
    // hand it to them.
    return out->first;
  }
};

TEST_F(ThreeMembers, AddJoinAndMessagesBothWays) {
  add(*bb);
  EXPECT_EQ(ba->member_count, 2u);
  EXPECT_EQ(bb->member_count, 2u);
  EXPECT_EQ(bb->group_id, ba->group_id);

  auto wire = bundle_encrypt(*ba, as_bytes(std::string_view("hello group")));
  ASSERT_TRUE(wire.ok()) << wire.error();
  auto got = bundle_decrypt(*bb, *wire);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(as_chars(**got), "hello group");

  // An empty message must come back as a present but empty value, because an absent value means
  // that a commit was processed.
  auto back = bundle_encrypt(*bb, as_bytes(std::string_view("")));
  ASSERT_TRUE(back.ok());
  auto got_back = bundle_decrypt(*ba, *back);
  ASSERT_TRUE(got_back.ok()) << got_back.error();
  ASSERT_TRUE(got_back->has_value());
  EXPECT_TRUE((*got_back)->empty());
}

TEST_F(ThreeMembers, CommitGivesNothingAndRaisesTheCount) {
  add(*bb);
  Bytes commit = add(*bc);
  // Bob still counts 2 although Ann has added Carol: his view moves to 3 when he processes the
  // commit below.
  EXPECT_EQ(bb->member_count, 2u);
  auto r = bundle_decrypt(*bb, commit);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(bb->member_count, 3u);
  // All three now read each other.
  auto wire = bundle_encrypt(*bc, as_bytes(std::string_view("from carol")));
  ASSERT_TRUE(wire.ok());
  for (MlsBundle* reader : {ba, bb}) {
    auto got = bundle_decrypt(*reader, *wire);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(as_chars(**got), "from carol");
  }
}

TEST_F(ThreeMembers, StateErrors) {
  auto kp = bb->member.publish_key_package();
  ASSERT_TRUE(kp.ok());
  // Not in a group yet.
  auto enc = bundle_encrypt(*bb, as_bytes(std::string_view("x")));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error(), kNotInGroupText);
  // The key package is no group message, but the missing group is noticed before the bytes are
  // read, so any bytes would do.
  auto dec = bundle_decrypt(*bb, *kp);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error(), kNotInGroupText);
  auto addr = bundle_add_member(*bb, *kp);
  ASSERT_FALSE(addr.ok());
  EXPECT_EQ(addr.error(), kNotInGroupText);
  // In a group already: a welcome is refused and nothing changes.
  auto out = bundle_add_member(*ba, *kp);
  ASSERT_TRUE(out.ok());
  auto before = ba->group_id;
  // The welcome is a genuine one, so the refusal comes from Ann's existing group. Her count of 2
  // below stems from adding Bob, not from this call.
  auto j = bundle_join(*ba, out->second);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error(), kAlreadyInGroupText);
  EXPECT_EQ(ba->group_id, before);
  EXPECT_EQ(ba->member_count, 2u);
  // Bytes that are no key package or welcome carry the step's name.
  auto bad = bundle_add_member(*ba, as_bytes(std::string_view("nonsense")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("add_member: ", 0), 0u) << bad.error();
  EXPECT_EQ(ba->member_count, 2u);
  // Carol has no group, so the call gets past that check and fails on the bytes themselves.
  auto notwelcome = bundle_join(*bc, *kp);
  ASSERT_FALSE(notwelcome.ok());
  EXPECT_EQ(notwelcome.error().rfind("join_via_welcome: ", 0), 0u) << notwelcome.error();
  EXPECT_FALSE(bc->group_id.has_value());
  auto garbage = bundle_decrypt(*ba, as_bytes(std::string_view("nonsense")));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().rfind("decrypt: ", 0), 0u) << garbage.error();
}

TEST_F(ThreeMembers, LoadFailureIsNamed) {
  // The bundle keeps its group id, so encrypting passes the check for a group and fails at loading
  // it.
  ba->member.provider->remove(mls::group_state_key(*ba->group_id));
  auto enc = bundle_encrypt(*ba, as_bytes(std::string_view("x")));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error(), "load_group: " + core::MlsError::operation("group not found in storage: 16 bytes").to_string());
}

TEST(TextHelpers, TrimAndBase64) {
  EXPECT_EQ(trim_unicode("\u00a0\u2009 x y\u3000\r\n"), "x y");
  // In UTF-8 this letter is c3 a9 and the no-break space is c2 a0, so trimming has to compare
  // whole characters and not single bytes.
  EXPECT_EQ(trim_unicode("\u00e9"), "\u00e9");  // not white space
  EXPECT_EQ(trim_unicode(""), "");
  auto ok = decode_base64_text("aGk=");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(as_chars(*ok), "hi");
  // In turn: padding missing, padding inside the text, leftover bits not zero, and a character
  // outside the alphabet. In "aGl=" the l is 37, binary 100101, whose last two bits belong to no
  // byte; the k of "aGk=" is 36 and ends in 00.
  for (const char* bad : {"aGk", "aG=k", "aGl=", "a*k="}) EXPECT_FALSE(decode_base64_text(bad).ok()) << bad;
}

}  // namespace
}  // namespace halvorstine::groups

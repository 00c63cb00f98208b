/*
 * Checks the member directory from its JSON text up to the file on disk. The first tests parse and
 * serialize in memory, where reading back what was written must give an equal directory. The
 * fixture tests then save and load through a temporary directory, covering missing, unreadable and
 * half-written files. The last ones look members up in a plain list, by signing key without regard
 * to case or by exact label or key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/groups/directory.hpp"
#include "desktop/groups/tests/member_ref_printer.hpp"
#include "desktop/stores/atomic_file.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace halvorstine::groups {
namespace {

const std::string kKeyA(64, 'a');
// Upper-case letters after digits: lower-casing changes this key, which the lookup test needs in
// order to prove that case is ignored.
const std::string kKeyB = std::string(32, '0') + std::string(32, 'B');

// All entries share one address, which is enough because the lookups tested here go by label and
// key.
MlsMemberRef entry(std::string label, std::string key) {
  return {std::move(label), "velmora:" + std::string(64, '1') + ":" + std::string(64, '2'), std::move(key)};
}

// For a row that isn't readable, label and members are never compared and just hold "" and 0.
struct ParseCase {
  const char* name;
  std::string text;
  bool readable;
  std::string label;
  std::size_t members;
};

TEST(DirectoryParse, Table) {
  // Neither the address nor the two-digit key is well formed, yet rows using it are readable:
  // parsing checks the type of these fields, not their form.
  const std::string one = R"({"label":"Bob","address":"velmora:x:y","signing_pub_hex":"ab"})";
  // Unknown keys are skipped and a null label, members list or claimed mark counts as absent, but
  // a duplicate key, a missing entry field or a wrong type makes the whole document unreadable,
  // not just the entry concerned.
  const std::vector<ParseCase> cases = {
      {"empty object", "{}", true, "", 0},
      {"members without label", "{\"members\":[" + one + "]}", true, "", 1},
      {"label and members", "{\"identity_label\":\"Ann\",\"members\":[" + one + "," + one + "]}", true, "Ann", 2},
      {"null label counts as absent", "{\"identity_label\":null,\"members\":[" + one + "]}", true, "", 1},
      {"null members counts as absent", R"({"identity_label":"Ann","members":null})", true, "Ann", 0},
      {"unknown document key skipped", R"({"identity_label":"Ann","extra":[1,2],"members":[]})", true, "Ann", 0},
      {"unknown entry key skipped",
       R"({"members":[{"x":1,"signing_pub_hex":"ab","address":"a","label":"l"}]})", true, "", 1},
      {"trailing newline", "{}\n", true, "", 0},
      {"trailing text", "{} x", false, "", 0},
      {"duplicate document key", R"({"identity_label":"a","identity_label":"b"})", false, "", 0},
      {"duplicate entry key",
       R"({"members":[{"label":"l","label":"m","address":"a","signing_pub_hex":"ab"}]})", false, "", 0},
      {"entry lacks address", R"({"members":[{"label":"l","signing_pub_hex":"ab"}]})", false, "", 0},
      {"entry label is a number", R"({"members":[{"label":1,"address":"a","signing_pub_hex":"ab"}]})", false, "", 0},
      {"entry key is null", R"({"members":[{"label":"l","address":"a","signing_pub_hex":null}]})", false, "", 0},
      {"label of wrong type", R"({"identity_label":5})", false, "", 0},
      {"members not a list", R"({"members":{}})", false, "", 0},
      {"document not an object", "[]", false, "", 0},
      {"not json", "{", false, "", 0},
      {"an entry marked as claimed",
       R"({"members":[{"label":"l","address":"a","signing_pub_hex":"ab","claimed":true}]})", true, "", 1},
      {"a claimed mark that is null counts as absent",
       R"({"members":[{"label":"l","address":"a","signing_pub_hex":"ab","claimed":null}]})", true, "", 1},
      {"a claimed mark that is no boolean",
       R"({"members":[{"label":"l","address":"a","signing_pub_hex":"ab","claimed":1}]})", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mls_directory(c.text);
    EXPECT_EQ(parsed.ok(), c.readable) << c.name;
    // The parsed value exists only on success, so rows that are meant to fail stop at the check
    // above.
    if (parsed.ok()) {
      EXPECT_EQ(parsed->identity_label, c.label) << c.name;
      EXPECT_EQ(parsed->members.size(), c.members) << c.name;
    }
  }
}

TEST(DirectoryParse, EntryFieldsAreKept) {
  // The keys stand in another order than the writer uses, and the upper-case "AB" must come back
  // as it was, not lower-cased.
  auto parsed = parse_mls_directory(
      R"({"members":[{"signing_pub_hex":"AB","address":"velmora:1:2","label":"Jörg"}],"identity_label":"me"})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->members.size(), 1u);
  EXPECT_EQ(parsed->members[0], (MlsMemberRef{"Jörg", "velmora:1:2", "AB"}));
  EXPECT_EQ(parsed->identity_label, "me");
}

TEST(DirectoryWrite, LayoutWithOneEntry) {
  MlsDirectoryDisk d{"Ann", {{"Bob", "velmora:1:2", "ab"}}};
  // The text is compared byte for byte: two blanks per level, fixed key order and no newline after
  // the last brace.
  const std::string expected =
      "{\n"
      "  \"identity_label\": \"Ann\",\n"
      "  \"members\": [\n"
      "    {\n"
      "      \"label\": \"Bob\",\n"
      "      \"address\": \"velmora:1:2\",\n"
      "      \"signing_pub_hex\": \"ab\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(serialize_mls_directory(d), expected);
  // An empty list stays on one line as [], with no line break between the brackets.
  EXPECT_EQ(serialize_mls_directory({"Ann", {}}), "{\n  \"identity_label\": \"Ann\",\n  \"members\": []\n}");
}

TEST(DirectoryWrite, AClaimedEntryCarriesItsMarkLastAndOnlyThere) {
  MlsMemberRef claimed{"Mal", "velmora:1:2", "cd", true};
  MlsDirectoryDisk d{"Ann", {{"Bob", "velmora:1:2", "ab"}, claimed}};
  const std::string text = serialize_mls_directory(d);
  // Bob's entry ends right after his key, without a comma, so an unclaimed entry shows no mark,
  // not even a false one.
  EXPECT_NE(text.find("      \"signing_pub_hex\": \"ab\"\n    },"), std::string::npos) << text;
  EXPECT_NE(text.find("      \"signing_pub_hex\": \"cd\",\n      \"claimed\": true\n    }"), std::string::npos) << text;
  auto back = parse_mls_directory(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
  // What the group's status shows of it keeps the three keys.
  EXPECT_EQ(json::dump_compact(claimed.to_json()), R"({"label":"Mal","address":"velmora:1:2","signing_pub_hex":"cd"})");
}

TEST(DirectoryWrite, NonAsciiAndEscapesRoundTrip) {
  MlsDirectoryDisk d{"Jürgen \"J\"", {{"Müller\n", "velmora:ä", "cd"}}};
  const std::string text = serialize_mls_directory(d);
  // Non-ASCII letters stay as they are in the text, while the quotes around J are escaped with a
  // backslash.
  EXPECT_NE(text.find("Jürgen \\\"J\\\""), std::string::npos);
  // The line break in the label becomes a backslash and an n, two characters in the file.
  EXPECT_NE(text.find("Müller\\n"), std::string::npos);
  auto back = parse_mls_directory(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
}

class DirectoryFile : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts in a directory of its own.
  testing::TempDir dir;
  std::filesystem::path path() const { return dir.path() / kMlsDirectoryFile; }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a test loads it.
  void write_raw(const std::string& text) { std::ofstream(path(), std::ios::binary) << text; }
};

TEST_F(DirectoryFile, MissingFileIsEmptyAndNotCreated) {
  EXPECT_EQ(load_mls_directory(path()), MlsDirectoryDisk{});
  // Loading must not leave an empty file behind; only a save creates one.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(DirectoryFile, SaveThenLoadOwnerOnly) {
  std::vector<MlsMemberRef> members{entry("Bob", kKeyA), entry("Carol", kKeyB)};
  ASSERT_TRUE(save_mls_directory(path(), "Ann", members).ok());
  auto loaded = load_mls_directory(path());
  EXPECT_EQ(loaded.identity_label, "Ann");
  EXPECT_EQ(loaded.members, members);
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must let the owner read and
  // write and nobody else do anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DirectoryFile, UnreadableFileIsEmptyAndNextSaveReplacesIt) {
  // Bob's entry lacks its address, which makes the whole text unreadable; the valid label "Ann" is
  // therefore lost as well.
  write_raw(R"({"identity_label":"Ann","members":[{"label":"Bob","signing_pub_hex":"ab"}]})");
  EXPECT_EQ(load_mls_directory(path()), MlsDirectoryDisk{});
  ASSERT_TRUE(save_mls_directory(path(), "Ann", {entry("Carol", kKeyA)}).ok());
  auto loaded = load_mls_directory(path());
  ASSERT_EQ(loaded.members.size(), 1u);
  // The save replaces the unreadable file instead of merging with it, so Carol is alone.
  EXPECT_EQ(loaded.members[0].label, "Carol");
}

TEST_F(DirectoryFile, UnknownKeysAreGoneAfterSave) {
  // One unknown key at document level and one inside the entry; both are skipped on loading, so
  // the next save has nothing to write them from.
  write_raw(R"({"identity_label":"Ann","v":2,"members":[{"label":"B","address":"a","signing_pub_hex":"ab","z":0}]})");
  auto loaded = load_mls_directory(path());
  ASSERT_EQ(loaded.members.size(), 1u);
  ASSERT_TRUE(save_mls_directory(path(), loaded.identity_label, loaded.members).ok());
  auto text = stores::read_whole_file(path());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("\"v\""), std::string::npos);
  EXPECT_EQ(text->find("\"z\""), std::string::npos);
}

TEST_F(DirectoryFile, FailedWriteNamesThePathAndKeepsOldContent) {
  ASSERT_TRUE(save_mls_directory(path(), "Ann", {entry("Bob", kKeyA)}).ok());
  // The hook reports a full disk at the step where the content has been written and lets other
  // steps pass with an empty error code.
  stores::set_write_hook_for_testing([](stores::WriteStep step, const std::filesystem::path&) {
    return step == stores::WriteStep::kContentWritten ? std::make_error_code(std::errc::no_space_on_device)
                                                      : std::error_code{};
  });
  auto r = save_mls_directory(path(), "Ann", {});
  // Cleared before the first assertion, since a failed ASSERT returns at once and would leave the
  // hook active for later saves.
  stores::set_write_hook_for_testing(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "writing " + path().string());
  // The failed save carried an empty list, so one remaining member proves that the first file is
  // still in place.
  EXPECT_EQ(load_mls_directory(path()).members.size(), 1u);
}

TEST(DirectoryLookup, SigningKeyIgnoresAsciiCaseButNotLength) {
  // Two entries share the key, to show which of them a lookup returns.
  std::vector<MlsMemberRef> members{entry("Bob", kKeyB), entry("Bob2", kKeyB)};
  std::string upper = kKeyB;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower = kKeyB;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(member_by_signing_key(members, lower), nullptr);
  EXPECT_EQ(member_by_signing_key(members, lower)->label, "Bob");  // first match wins
  EXPECT_TRUE(find_member_by_signing_key(members, upper));
  // Neither 63 nor 65 digits match: a key that is a part of the other, or that contains it, is not
  // equal.
  EXPECT_FALSE(find_member_by_signing_key(members, lower.substr(1)));
  EXPECT_FALSE(find_member_by_signing_key(members, lower + "0"));
  EXPECT_FALSE(find_member_by_signing_key({}, lower));
}

TEST(DirectoryLookup, HasMemberComparesExactly) {
  std::vector<MlsMemberRef> members{entry("Bob", kKeyA)};
  // Either the label or the key is enough: here the key "x" matches nothing, in the next line the
  // label doesn't.
  EXPECT_TRUE(directory_has_member(members, "Bob", "x"));
  EXPECT_TRUE(directory_has_member(members, "Other", kKeyA));
  // Both values differ from Bob's entry only in case, and neither matches, unlike in the lookup by
  // signing key.
  EXPECT_FALSE(directory_has_member(members, "bob", std::string(64, 'A')));
  EXPECT_FALSE(directory_has_member({}, "Bob", kKeyA));
}

}  // namespace
}  // namespace halvorstine::groups

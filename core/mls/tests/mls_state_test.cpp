/*
 * Pins the stored form of the MLS state from three sides: the bytes of mls_state.bin, the JSON
 * text of the meta record, and the way atomic_write puts a file in place. The damaged inputs are
 * built by hand with header() and u64() instead of the encoder, so the layout is checked
 * independently of it. The loader's error texts are compared word for word, so a change to one of
 * them has to be made here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/mls/mls_state.hpp"
#include "platform/base/testing/temp_dir.hpp"

namespace halvorstine::core {
namespace {
namespace fs = std::filesystem;

// Builds the 13 bytes a state file starts with: four of magic, one of version, then the entry
// count in eight bytes, highest first. Dropping one byte of it gives the 12-byte case below.
Bytes header(std::uint64_t count, std::uint8_t version = 1) {
  Bytes b = to_bytes("VMLS");
  b.push_back(version);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  return b;
}
// Appends a length as the entries carry it, highest byte first: 5 becomes seven zero bytes and
// then 05.
void u64(Bytes& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(MlsStateFile, LoaderRefusesDamagedFilesWithItsTexts) {
  struct Case {
    const char* name;
    Bytes data;
    std::string error;
  };
  Bytes twelve = header(0);
  twelve.pop_back();
  Bytes bad_magic = header(0);
  bad_magic[0] = 'X';
  // An entry is key length, value length, key, value. Here the key length 0 is present and the
  // file ends before the value length.
  Bytes no_v_len = header(1);
  u64(no_v_len, 0);
  // The key length claims 2^62 bytes and nothing follows the two lengths. The expected answer is a
  // plain short read, not a failed allocation.
  Bytes huge_key = header(1);
  u64(huge_key, 1ull << 62);
  u64(huge_key, 0);
  // Three whole entries, then a fourth that promises five value bytes and holds one. The error
  // must name index 3, since entries are counted from 0.
  Bytes short_value = header(4);
  for (int i = 0; i < 3; ++i) {
    u64(short_value, 1);
    u64(short_value, 1);
    short_value.push_back('k');
    short_value.push_back('v');
  }
  u64(short_value, 1);
  u64(short_value, 5);
  short_value.push_back('k');
  short_value.push_back('v');
  const Case cases[] = {
      {"12 bytes", twelve, "TLS codec serialise/deserialise failed: mls_state.bin too short: 12 bytes"},
      {"empty", {}, "TLS codec serialise/deserialise failed: mls_state.bin too short: 0 bytes"},
      {"magic", bad_magic, "TLS codec serialise/deserialise failed: mls_state.bin missing VMLS magic"},
      {"version", header(0, 2), "TLS codec serialise/deserialise failed: mls_state.bin unsupported version 2"},
      {"count without entries", header(1), "TLS codec serialise/deserialise failed: read k_len[0]: failed to fill whole buffer"},
      {"no value length", no_v_len, "TLS codec serialise/deserialise failed: read v_len[0]: failed to fill whole buffer"},
      {"huge key length", huge_key, "TLS codec serialise/deserialise failed: read k[0]: failed to fill whole buffer"},
      {"value cut short", short_value, "TLS codec serialise/deserialise failed: read v[3]: failed to fill whole buffer"},
      {"huge count", header(~0ull), "TLS codec serialise/deserialise failed: read k_len[0]: failed to fill whole buffer"},
  };
  // The ASSERT ends the test when an input is accepted, because r.error() is read right after it.
  for (const auto& c : cases) {
    auto r = load_mls_state(c.data);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(MlsStateFile, EntriesRoundTripWithEmptyKeysDuplicatesAndTrailingBytes) {
  auto empty = encode_mls_state({});
  EXPECT_EQ(Bytes(empty.view().begin(), empty.view().end()), header(0));
  auto loaded_empty = load_mls_state(empty.view());
  ASSERT_TRUE(loaded_empty.ok());
  EXPECT_TRUE(loaded_empty->empty());

  Bytes k1 = to_bytes("key"), v1 = to_bytes("first"), v2 = to_bytes("second");
  // Three entries go in and two come back: the repeated key keeps its later value, "second", and
  // the empty key is an entry like the others.
  auto file = encode_mls_state({{ByteView{}, ByteView{}}, {k1, v1}, {k1, v2}});
  Bytes data(file.view().begin(), file.view().end());
  data.push_back(0xee);  // ignored
  auto loaded = load_mls_state(data);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at(Bytes{}).size(), 0u);
  auto v = loaded->at(k1).view();
  EXPECT_EQ(Bytes(v.begin(), v.end()), v2);
}

TEST(MlsStateFile, MetaRecordFormatAndReader) {
  VelmoraMlsMeta m{"alice", "AAAA", std::nullopt};
  EXPECT_EQ(encode_mls_meta(m), "{\n  \"identity_label\": \"alice\",\n  \"signing_pub_b64\": \"AAAA\"\n}");
  m.group_id_b64 = "Zm9v";
  EXPECT_EQ(encode_mls_meta(m),
            "{\n  \"identity_label\": \"alice\",\n  \"signing_pub_b64\": \"AAAA\",\n  \"group_id_b64\": \"Zm9v\"\n}");
  // Field order is free, unknown fields are passed over and a null group counts as absent. A
  // missing required field, a repeated one or a wrong type refuses the whole record.
  struct Case { const char* text; bool ok; bool group; } cases[] = {
      {R"({"signing_pub_b64":"x","identity_label":"a","other":1})", true, false},
      {R"({"identity_label":"a","signing_pub_b64":"x","group_id_b64":null})", true, false},
      {R"({"identity_label":"a","signing_pub_b64":"x","group_id_b64":"Zm9v"})", true, true},
      {R"({"identity_label":"a"})", false, false},
      {R"({"signing_pub_b64":"x"})", false, false},
      {R"({"identity_label":"a","identity_label":"b","signing_pub_b64":"x"})", false, false},
      {R"({"identity_label":1,"signing_pub_b64":"x"})", false, false},
      {R"({"identity_label":"a","signing_pub_b64":"x","group_id_b64":5})", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mls_meta(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->group_id_b64.has_value(), c.group) << c.text;
    }
  }
}

TEST(MlsStateFile, AtomicWriteReplacesThroughTmpAndIsPrivate) {
  halvorstine::testing::TempDir tmp;
  const auto& dir = tmp.path();
  const auto target = dir / "mls_state.bin";
  // A stale temp file with a wide mode is emptied and reused.
  { std::ofstream(dir / "mls_state.tmp") << "stale stale stale"; }
  ::chmod((dir / "mls_state.tmp").c_str(), 0644);
  // The temp name is the target's with its extension replaced by .tmp. The stale file's mode 0644
  // must not reach the target, which is checked to be 0600.
  ASSERT_TRUE(atomic_write(target, to_bytes("new")).ok());
  EXPECT_FALSE(fs::exists(dir / "mls_state.tmp"));
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory in the way of the rename leaves the target untouched.
  fs::create_directories(dir / "blocked.json");
  // A file cannot be renamed over a directory. rfind from position 0 works as a starts-with test,
  // so the end of the text stays open.
  auto r = atomic_write(dir / "blocked.json", to_bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("MLS operation failed: rename " + (dir / "blocked.tmp").string() + " -> ", 0), 0u)
      << r.error().to_string();
}

}  // namespace
}  // namespace halvorstine::core

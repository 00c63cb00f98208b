/*
 * Checks the updater's minisign code against keys and signatures made on the spot by the external
 * minisign program, then its version parser and its in-place file replacement. The signature tests
 * hand the signature text and the in-memory data to the verifier, first as signed and then altered
 * in one respect at a time. Refusals are matched on exact error text, so rewording a message in
 * the verifier breaks them. Tests that touch the disk do so in a temporary directory of their own
 * and share no state.
 */
#include "desktop/shell/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/tests/update_fixtures.hpp"
#include "desktop/shell/updater/updater.hpp"

using namespace halvorstine;
using namespace halvorstine::shell;
using namespace halvorstine::shell::testing;
using namespace std::string_literals;

namespace {

// The view borrows the string's storage, so the string has to outlive it. Passing the size keeps
// bytes after a NUL.
ByteView bytes_of(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Members initialise in declaration order, and that order matters: `dir` must exist before the
// keys write their files into it, and `data` and `file` before the constructor body writes the
// package. The payload is 100012 bytes, 100000 of filler and 12 of text.
struct Signed {
  TempDir dir;
  MinisignKey key{dir.path(), "release"};
  MinisignKey other{dir.path(), "other"};
  std::string data = std::string(100000, 'p') + "package body";
  fs::path file = dir.path() / "package.bin";
  Signed() { write_text(file, data); }
};

}  // namespace

TEST(Minisign, VerifiesBothSignatureForms) {
  Signed s;
  auto key = minisign::parse_encoded_public_key(s.key.encoded());
  ASSERT_TRUE(key.ok()) << key.error();
  for (bool legacy : {false, true}) {
    std::string sig = s.key.sign(s.file, legacy, "timestamp:1 file:package.bin");
    auto parsed = minisign::parse_signature(sig);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // The fixture passes -l only for the legacy form, so the parsed flag is the inverse of the
    // loop variable.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:package.bin");
    // verify takes the signature text and not the parsed object, so parsing is exercised a second
    // time inside it.
    auto ok = minisign::verify(*key, sig, bytes_of(s.data));
    EXPECT_TRUE(ok.ok()) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
  }
  // The key file itself (not Base64) reads the same.
  auto plain = minisign::parse_public_key(read_text(s.key.pub));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->key, key->key);
  EXPECT_EQ(plain->key_id, key->key_id);
}

TEST(Minisign, RefusesWhatWasNotSigned) {
  Signed s;
  auto key = *minisign::parse_encoded_public_key(s.key.encoded());
  auto other = *minisign::parse_encoded_public_key(s.other.encoded());
  for (bool legacy : {false, true}) {
    std::string sig = s.key.sign(s.file, legacy, "timestamp:1 file:package.bin");
    std::string tampered = s.data;
    // Flips the lowest bit, turning a filler 'p' into 'q'. The length stays the same, so only a
    // check of the content can notice.
    tampered[5000] ^= 1;
    std::string longer = s.data + "x";

    // A trusted comment changed after signing.
    std::string comment_changed = sig;
    auto pos = comment_changed.find("timestamp:1");
    // The signature over the package is untouched here, so this case fails only if the trusted
    // comment is itself covered by a check.
    comment_changed.replace(pos, 11, "timestamp:2");

    // The other key with the id of the signing key: only the signature check
    // can tell them apart.
    minisign::PublicKey impostor = other;
    impostor.key_id = key.key_id;

    // The two wrong-key cases pin the order of checks: `other` is turned away by its key id, while
    // the impostor passes the id and fails on the signature. For "three lines", the search starts
    // at size - 2 to step over the final newline, finds the one before the last line and cuts
    // there.
    struct Case {
      const char* what;
      const minisign::PublicKey* key;
      std::string sig;
      std::string data;
      std::string error;
    } cases[] = {
        {"tampered byte", &key, sig, tampered, "signature: verification failed"},
        {"appended byte", &key, sig, longer, "signature: verification failed"},
        {"empty file", &key, sig, "", "signature: verification failed"},
        {"wrong key", &other, sig, s.data, "signature: made with a different key"},
        {"impostor key", &impostor, sig, s.data, "signature: verification failed"},
        {"changed trusted comment", &key, comment_changed, s.data, "signature: trusted comment verification failed"},
        {"three lines", &key, sig.substr(0, sig.rfind('\n', sig.size() - 2)), s.data, "signature: expected four lines"},
        {"garbage", &key, "a\nb\nc\nd\n", s.data, "signature: missing untrusted comment"},
    };
    for (const auto& c : cases) {
      auto r = minisign::verify(*c.key, c.sig, bytes_of(c.data));
      ASSERT_FALSE(r.ok()) << c.what << (legacy ? " (legacy)" : "");
      EXPECT_EQ(r.error(), c.error) << c.what << (legacy ? " (legacy)" : "");
    }
  }
}

TEST(Minisign, MalformedKeysAreRefused) {
  Signed s;
  // Drops the comment line but keeps the newline after the key, so that `line + line` below is two
  // complete key lines.
  std::string line = read_text(s.key.pub).substr(read_text(s.key.pub).find('\n') + 1);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "public key: expected one key line"},
      {"untrusted comment: x\n", "public key: expected one key line"},
      {"untrusted comment: x\nAAAA\n", "public key: malformed key line"},
      {"untrusted comment: x\n" + line + line, "public key: expected one key line"},
      {"not base64 at all!\n", "public key: malformed key line"},
  };
  for (const auto& c : cases) {
    auto r = minisign::parse_public_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(minisign::parse_encoded_public_key("***").error(), "public key: not Base64");
  // The built-in release key is a well-formed 152-character key.
  EXPECT_EQ(kUpdatePublicKey.size(), 152u);
  EXPECT_TRUE(minisign::parse_encoded_public_key(kUpdatePublicKey).ok());
}

TEST(UpdateVersion, NumericTriplesOnly) {
  EXPECT_EQ(parse_version("0.1.0"), (std::array<unsigned long, 3>{0, 1, 0}));
  EXPECT_EQ(parse_version("10.20.300"), (std::array<unsigned long, 3>{10, 20, 300}));
  // The parser wants exactly three runs of digits. Signs, blanks, suffixes and empty parts give no
  // value, and so does a number too large for unsigned long, which must not wrap round to a small
  // version.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1..3", "a.b.c", " 1.2.3", "1.2.-3",
                          "1.2.+3", "99999999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  EXPECT_LT(*parse_version("0.1.0"), *parse_version("0.1.1"));
  // The arrays compare element by element as numbers, so 9 < 10 decides in the second place.
  // Compared as text, "0.10.0" would sort before "0.9.9".
  EXPECT_LT(*parse_version("0.9.9"), *parse_version("0.10.0"));
}

TEST(UpdateInstall, ReplacesTheFileAtomically) {
  TempDir dir;
  fs::path target = dir.path() / "halvorstine";
  write_text(target, "old program");
  // Takes the execute bits away first, so the 0755 seen below must come from the replacement and
  // not from the old file.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // The `s` suffix keeps the bytes after the NUL; a plain literal converted to a string would end
  // there.
  ASSERT_TRUE(replace_file_atomically(target, "new program\0with nul"s).ok());
  EXPECT_EQ(read_text(target), "new program\0with nul"s);
  auto perms = fs::status(target).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms(0755));
  // Nothing is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  auto missing = replace_file_atomically(dir.path() / "no-such-dir" / "halvorstine", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("create "), std::string::npos) << missing.error();

  // A directory in the way: the rename fails and the temporary file goes.
  fs::create_directories(dir.path() / "blocked" / "halvorstine" / "inside");
  auto blocked = replace_file_atomically(dir.path() / "blocked" / "halvorstine", "x");
  ASSERT_FALSE(blocked.ok());
  // rfind from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(blocked.error().rfind("replace ", 0), 0u) << blocked.error();
  entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path() / "blocked")) ++entries;
  EXPECT_EQ(entries, 1);
}

/*
 * Follows keys.json through its life: created by generate_identity, restored by import_keyfile,
 * read by load_secret_keys and shown as an address, a QR code or a path. The commands share this
 * one file, so the tests compare their answers with what is on disk, or plant a document first and
 * see how it is taken. Secrets are stored in Base64, the view, spend and signing public keys in
 * hex, and loading adds a signing key where none is stored. Failing and competing writes are
 * staged with a hook called at named steps of a file write; it has to be cleared again afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "desktop/stores/audit_log.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/stores/tests/store_fixture.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "qrcodegen.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

struct KeyFileTest : StoreTest {
  // Runs also when an ASSERT leaves a test early. Without it a hook that refers to the locals of a
  // finished test could be called by a later one.
  void TearDown() override { set_write_hook_for_testing(nullptr); }
  Json keys_json() { return Json::parse(read(file("keys.json"))); }
  // Takes the number of raw bytes, not of characters: b64(32) is 44 characters long. It is static
  // so that the lambdas without captures in the tables below can call it.
  static std::string b64(std::size_t n) { return crypto::base64_encode(crypto::os_random_bytes(n)); }
  // A complete key file with fresh random members.
  static Json sample_doc() {
    // The values are drawn independently, so the public members do not belong to the private ones.
    // That suits tests of form and storage; a test of matching keys needs generate_identity.
    Json d = Json::object();
    for (const char* k : {"view_private", "spend_private", "signing_private", "identity_private", "identity_public"})
      d[k] = b64(32);
    for (const char* k : {"view_public", "spend_public", "signing_public"})
      d[k] = crypto::hex_encode(crypto::os_random_bytes(32));
    return d;
  }
};

TEST_F(KeyFileTest, GenerateWritesEightMembersInByteOrderAndAnswersShortForms) {
  auto info = generate_identity(app);
  ASSERT_TRUE(info.ok()) << info.error();
  Json doc = keys_json();
  std::vector<std::string> keys;
  // Json keeps the order of the text it parsed, so this lists the members as they stand in the
  // file.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"identity_private", "identity_public", "signing_private", "signing_public",
                                            "spend_private", "spend_public", "view_private", "view_public"}));
  // A generated file has the same value in both members. Import does not insist on that:
  // sample_doc draws two different ones and is accepted.
  EXPECT_EQ(doc["identity_private"], doc["identity_public"]);
  // 32 bytes are 256 bits: at 6 bits a character that takes 43 characters and one "=" of padding,
  // at 4 bits 64 hex digits.
  std::regex b64(R"([A-Za-z0-9+/]{43}=)"), hex(R"([0-9a-f]{64})");
  for (const char* k : {"identity_private", "identity_public", "signing_private", "spend_private", "view_private"})
    EXPECT_TRUE(std::regex_match(doc[k].get<std::string>(), b64)) << k;
  for (const char* k : {"signing_public", "spend_public", "view_public"})
    EXPECT_TRUE(std::regex_match(doc[k].get<std::string>(), hex)) << k;

  std::vector<std::string> members;
  for (auto it = info->begin(); it != info->end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"address", "view_pub_short", "spend_pub_short", "signing_pub_short"}));
  // The address uses the full public keys: 8 characters of prefix, 64, a colon and 64 make 137,
  // the length on which the QR test below depends.
  EXPECT_EQ((*info)["address"], "velmora:" + doc["view_public"].get<std::string>() + ":" +
                                    doc["spend_public"].get<std::string>());
  // A short form is the first 16 hex digits, that is 8 bytes of the key.
  EXPECT_EQ((*info)["view_pub_short"], doc["view_public"].get<std::string>().substr(0, 16));
  EXPECT_EQ((*info)["spend_pub_short"], doc["spend_public"].get<std::string>().substr(0, 16));
  EXPECT_EQ((*info)["signing_pub_short"], doc["signing_public"].get<std::string>().substr(0, 16));

  // The stored public keys belong to the stored secrets.
  auto keys_loaded = load_secret_keys(file("keys.json"));
  ASSERT_TRUE(keys_loaded.ok());
  // The file already holds a signing key, so loading has nothing to add or rewrite.
  EXPECT_FALSE(keys_loaded->upgraded);
  EXPECT_EQ(crypto::hex_encode(keys_loaded->view.public_key), doc["view_public"]);
  EXPECT_EQ(crypto::hex_encode(keys_loaded->spend.public_key), doc["spend_public"]);
  EXPECT_EQ(crypto::hex_encode(core::derive_signing_public(keys_loaded->signing_secret)), doc["signing_public"]);

  struct stat st;
  ASSERT_EQ(::stat(file("keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto entries = read_audit_log(app, 1);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].category + "/" + (*entries)[0].event, "identity/created");
  // Compared as text to fix the order too: the log sorts the members as signing, spend, view,
  // while the answer above lists view first.
  EXPECT_EQ(json::dump_compact((*entries)[0].details),
            R"({"signing_pub_short":")" + (*info)["signing_pub_short"].get<std::string>() +
                R"(","spend_pub_short":")" + (*info)["spend_pub_short"].get<std::string>() +
                R"(","view_pub_short":")" + (*info)["view_pub_short"].get<std::string>() + R"("})");
}

TEST_F(KeyFileTest, GenerateRefusesAnExistingEntry) {
  ASSERT_TRUE(generate_identity(app).ok());
  std::string before = read(file("keys.json"));
  auto again = generate_identity(app);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "identity already exists; refusing to overwrite");
  EXPECT_EQ(read(file("keys.json")), before);

  fs::remove(file("keys.json"));
  // A directory under that name counts as an existing identity as well: the check is about the
  // entry, not about a readable key file. get_address, which does need the content, fails with a
  // read error instead of "no identity yet".
  fs::create_directory(file("keys.json"));
  EXPECT_EQ(generate_identity(app).error(), "identity already exists; refusing to overwrite");
  EXPECT_EQ(get_address(app).error(), "reading " + file("keys.json").string());
}

TEST_F(KeyFileTest, GenerateNeverReplacesAKeyFileThatAppearsWhileItWrites) {
  ASSERT_TRUE(ensure_data_dir(app).ok());
  const std::string other = R"({"view_public":"theirs"})";
  auto target = file("keys.json");
  // At kSynced the content is ready but the target does not exist yet, so the check at the start
  // of generate_identity has already passed. Putting a file there now forces the last step to
  // notice it. The path test limits this to the write of keys.json, and the empty error code lets
  // that write go on.
  set_write_hook_for_testing([&](WriteStep s, const fs::path& p) {
    if (s == WriteStep::kSynced && p == target) {
      std::ofstream(target) << other;  // another writer got there first
    }
    return std::error_code{};
  });
  auto r = generate_identity(app);
  // Cleared before the assertions, as the hook holds references to locals of this test.
  set_write_hook_for_testing(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "identity already exists; refusing to overwrite");
  EXPECT_EQ(read(target), other);
  // A refused generation leaves no "created" entry in the log.
  EXPECT_TRUE(read_audit_log(app, std::nullopt)->empty());
}

TEST_F(KeyFileTest, CommandsWithoutIdentity) {
  EXPECT_EQ(get_address(app).error(), "no identity yet — call generate_identity");
  EXPECT_EQ(address_qr_svg(app).error(), "no identity yet — call generate_identity");
  EXPECT_EQ(export_keyfile(app).error(), "no identity yet — generate one first");
  // Reading the signing key gives an empty optional here, where the three commands above answer
  // with a text.
  EXPECT_FALSE(read_signing_public(app).has_value());
}

TEST_F(KeyFileTest, AddressAndExportFollowTheFile) {
  ASSERT_TRUE(ensure_data_dir(app).ok());
  Json doc = sample_doc();
  // The address is put together from the stored members as they are; this value is no key at all
  // and still shows up unchanged.
  doc["view_public"] = "any text";
  put(file("keys.json"), doc.dump());
  EXPECT_EQ(*get_address(app), "velmora:any text:" + doc["spend_public"].get<std::string>());
  EXPECT_EQ(read_signing_public(app), doc["signing_public"].get<std::string>());
  {
    // A key file that cannot be read, also by root: a folder in its place.
    // The export names the path all the same; the address cannot be read.
    fs::path aside = tmp.path() / "keys.aside";
    fs::rename(file("keys.json"), aside);
    fs::create_directory(file("keys.json"));
    EXPECT_EQ(get_address(app).error(), "reading " + file("keys.json").string());
    EXPECT_EQ(*export_keyfile(app), file("keys.json").string());
    fs::remove(file("keys.json"));
    fs::rename(aside, file("keys.json"));
  }

  // view_public is looked up before spend_public. A member that is not a string counts as missing,
  // and so does a name that merely appears as an array element.
  struct Case {
    const char* content;
    std::string error;
  } cases[] = {
      {R"({"spend_public":"s"})", "missing view_public"},
      {R"({"view_public":"v","spend_public":7})", "missing spend_public"},
      {R"(["view_public"])", "missing view_public"},
  };
  for (const auto& c : cases) {
    put(file("keys.json"), c.content);
    EXPECT_EQ(get_address(app).error(), c.error);
  }
  // The string is cut off before its closing quote. A parser message may quote the text near the
  // fault, so the error must be kept free of it.
  put(file("keys.json"), R"({"view_public": "v", "secret": "TOPSECRET)");
  auto r = get_address(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("TOPSECRET"), std::string::npos) << r.error();
}

// The 137 bytes of the address are too many for version 7 at level M, which holds 122, and fit
// version 8, which holds 152. Version 8 has 17 + 4 * 8 = 49 modules a side; a quiet zone of 4 on
// both sides makes the 57 of the viewBox.
TEST_F(KeyFileTest, QrCodeOfThePlainAddressIsVersion8AtLevelM) {
  ASSERT_TRUE(generate_identity(app).ok());
  auto svg = address_qr_svg(app);
  ASSERT_TRUE(svg.ok());
  const std::string head =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 57 57" shape-rendering="crispEdges">)";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  // One rect takes 40 characters; the 6 after it show that the next follows with nothing in
  // between. The first dark module sits at 4,4 because of the quiet zone.
  EXPECT_EQ(svg->substr(head.size(), 46), R"(<rect x="4" y="4" width="1" height="1"/><rect )");
  EXPECT_EQ(svg->substr(svg->size() - 6), "</svg>");
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  // Without a fill attribute the modules get the SVG default, black.
  EXPECT_EQ(svg->find("fill"), std::string::npos);
  // The finder pattern's top row: seven dark modules at x 4 to 10, row 4.
  for (int x = 4; x <= 10; ++x)
    EXPECT_NE(svg->find("<rect x=\"" + std::to_string(x) + "\" y=\"4\" "), std::string::npos) << x;
  // Column 11 is the light separator beside the finder pattern, so a dark module there would mean
  // a shifted drawing.
  EXPECT_EQ(svg->find("<rect x=\"11\" y=\"4\" "), std::string::npos);
}

// The dark modules of an SVG as "x,y" strings, in drawing order.
std::vector<std::string> dark_modules(const std::string& svg) {
  std::vector<std::string> out;
  // Kept in a named variable because the iterator refers to it for as long as it runs.
  std::regex rect(R"re(<rect x="(\d+)" y="(\d+)" width="1" height="1"/>)re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str() + "," + (*it)[2].str());
  return out;
}
// Lists the library's own matrix in the same notation, row by row and shifted by the quiet zone of
// 4. Comparing the two lists therefore also checks the drawing order.
std::vector<std::string> dark_modules(const qrcodegen::QrCode& code) {
  std::vector<std::string> out;
  for (int y = 0; y < code.getSize(); ++y)
    for (int x = 0; x < code.getSize(); ++x)
      if (code.getModule(x, y)) out.push_back(std::to_string(x + 4) + "," + std::to_string(y + 4));
  return out;
}

TEST(QrSvg, LevelIsRaisedWhenTheTextStillFitsTheSameVersion) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  struct Case {
    const char* text;
    QrCode::Ecc expected_level;
  } cases[] = {
      {"velmora:abc", QrCode::Ecc::QUARTILE},   // 11 bytes: version 1 holds it at Q, not at H
      {"velmora", QrCode::Ecc::HIGH},           // 7 bytes: version 1 at H
      {"velmora:abcde", QrCode::Ecc::MEDIUM},   // 13 bytes: version 1 at M only
  };
  for (const auto& c : cases) {
    auto svg = qr_svg(c.text);
    ASSERT_TRUE(svg.ok());
    // Version 1 has 21 modules a side, and 4 on both sides make 29. All three texts must stay at
    // this size, since a higher level may not cost a bigger code.
    EXPECT_NE(svg->find("viewBox=\"0 0 29 29\""), std::string::npos) << c.text;
    // The arguments after the level allow versions 1 to 40, let the library choose the mask (-1)
    // and switch its own raising of the level off, so the reference has exactly the level named in
    // the table.
    auto expected = QrCode::encodeSegments(QrSegment::makeSegments(c.text), c.expected_level, 1, 40, -1, false);
    EXPECT_EQ(dark_modules(*svg), dark_modules(expected)) << c.text;
  }
  // The largest code, version 40, holds 2953 bytes even at the lowest level, so 4000 cannot fit.
  auto huge = qr_svg(std::string(4000, 'x'));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().rfind("qr encode failed: ", 0), 0u);
}

TEST_F(KeyFileTest, ImportChecksMembersInOrderAndKeepsEverything) {
  // The first member at fault is the one reported: with view_private alone present the answer
  // names view_public, and an array, which has no members, fails on view_private. A number in
  // place of a string counts as missing.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[1,2]", "restored keyfile missing required field 'view_private'"},
      {R"({"view_private":"a"})", "restored keyfile missing required field 'view_public'"},
      {[] {
         Json d = sample_doc();
         d["signing_public"] = 5;
         return d.dump();
       }(),
       "restored keyfile missing required field 'signing_public'"},
      {[] {
         Json d = sample_doc();
         d.erase("identity_public");
         return d.dump();
       }(),
       "restored keyfile missing required field 'identity_public'"},
  };
  for (const auto& c : cases) {
    auto r = import_keyfile(app, c.text);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the rejected texts may have been written, not even in part.
  EXPECT_FALSE(fs::exists(file("keys.json")));

  Json doc = sample_doc();
  // A member unknown to the program has to survive the import; its inner members are sorted too,
  // so b, a comes back as a, b.
  doc["zzz_extra"] = {{"b", 1}, {"a", 2}};
  std::string text = doc.dump();
  // Position 1 lies just behind the opening brace, so "first" comes before the real value in the
  // text.
  text.insert(1, R"("view_public":"first",)");  // the member named twice keeps its last value
  ASSERT_TRUE(import_keyfile(app, " \n\t" + text + "\r\n ").ok());
  Json stored = keys_json();
  EXPECT_EQ(stored["view_public"], doc["view_public"]);
  EXPECT_EQ(json::dump_compact(stored["zzz_extra"]), R"({"a":2,"b":1})");
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The eight known members and zzz_extra; the doubled view_public was folded into one.
  EXPECT_EQ(keys.size(), 9u);
  auto entries = read_audit_log(app, 1);
  EXPECT_EQ((*entries)[0].category + "/" + (*entries)[0].event, "identity/restored");
  // A second import replaces the file without asking.
  Json other = sample_doc();
  ASSERT_TRUE(import_keyfile(app, other.dump()).ok());
  EXPECT_EQ(keys_json()["view_private"], other["view_private"]);
}

TEST_F(KeyFileTest, ImportErrorsNeverQuoteTheText) {
  const std::string secret = "c2RcsxK7v3NqtlB0f2WslnO5j3YsfpE0c5MzaeD1ANX=";
  // Three ways to break the text: it ends after a comma, a stray letter follows the value, or the
  // bare secret is no JSON at all.
  for (std::string text : {R"({"view_private": ")" + secret + R"(", )", R"({"view_private": ")" + secret + R"(" x})",
                           secret}) {
    auto r = import_keyfile(app, text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("invalid JSON: ", 0), 0u) << r.error();
    // Searches for the first few characters, so a message quoting just a part of the secret is
    // caught as well.
    EXPECT_EQ(r.error().find("c2Vj"), std::string::npos) << r.error();
  }
}

TEST_F(KeyFileTest, NonBase64SecretsImportButFailToLoadNamingTheField) {
  Json doc = sample_doc();
  // Import checks that the members are there and are strings, not that they decode. The fault
  // appears at loading, where the message names the field and leaves out its value.
  doc["view_private"] = "not*base64*SECRETPART";
  ASSERT_TRUE(import_keyfile(app, doc.dump()).ok());
  auto keys = load_secret_keys(file("keys.json"));
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message, "view_private: invalid Base64");
}

TEST_F(KeyFileTest, LoadSecretKeysFaults) {
  ASSERT_TRUE(ensure_data_dir(app).ok());
  // Three kinds of fault are told apart: absent or not a string is "missing", undecodable text is
  // "invalid Base64", and a wrong length is a "bad" key. "AAAA" decodes cleanly to 3 bytes and so
  // fails on length, while 43 characters without the closing "=" fail to decode, since padding is
  // required.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string error;
  } cases[] = {
      {"no view", [](Json& d) { d.erase("view_private"); }, "missing view_private"},
      {"view not string", [](Json& d) { d["view_private"] = 1; }, "missing view_private"},
      {"31-byte view", [](Json& d) { d["view_private"] = b64(31); }, "bad view key"},
      {"no spend", [](Json& d) { d.erase("spend_private"); }, "missing spend_private"},
      {"33-byte spend", [](Json& d) { d["spend_private"] = b64(33); }, "bad spend key"},
      {"bad spend base64", [](Json& d) { d["spend_private"] = "AAAA"; }, "bad spend key"},
      {"padding missing", [](Json& d) { d["spend_private"] = d["spend_private"].get<std::string>().substr(0, 43); },
       "spend_private: invalid Base64"},
      {"16-byte signing", [](Json& d) { d["signing_private"] = b64(16); }, "bad signing key"},
  };
  for (const auto& c : cases) {
    // A new document for each row, so that the edited member is the only fault in it.
    Json d = sample_doc();
    c.edit(d);
    put(file("keys.json"), d.dump());
    auto r = load_secret_keys(file("keys.json"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  fs::remove(file("keys.json"));
  EXPECT_EQ(load_secret_keys(file("keys.json")).error().message, "reading " + file("keys.json").string());
}

TEST_F(KeyFileTest, MissingOrNullSigningKeyIsAddedOnceAndKept) {
  ASSERT_TRUE(ensure_data_dir(app).ok());
  // An absent member and an explicit null must be treated alike.
  for (bool as_null : {false, true}) {
    Json d = sample_doc();
    if (as_null) d["signing_private"] = nullptr;
    else d.erase("signing_private");
    // Removed as well, so the public key found afterwards can only come from the upgrade.
    d.erase("signing_public");
    d["custom"] = "kept";
    put(file("keys.json"), d.dump());
    auto first = load_secret_keys(file("keys.json"));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_TRUE(first->upgraded);
    Json stored = keys_json();
    // The key handed to the caller must be the one on disk. Otherwise this run would sign with a
    // key that the next run no longer has.
    EXPECT_EQ(stored["signing_private"], crypto::base64_encode(first->signing_secret.view()));
    EXPECT_EQ(stored["signing_public"], crypto::hex_encode(core::derive_signing_public(first->signing_secret)));
    EXPECT_EQ(stored["custom"], "kept");
    EXPECT_EQ(stored["view_private"], d["view_private"]);
    auto second = load_secret_keys(file("keys.json"));
    ASSERT_TRUE(second.ok());
    // The second load finds the stored key and leaves the file alone; a new key at each load would
    // give the user a new signing identity every time.
    EXPECT_FALSE(second->upgraded);
    EXPECT_EQ(second->signing_secret.array(), first->signing_secret.array());
  }
}

TEST_F(KeyFileTest, UpgradeWhoseWriteFailsFailsInsteadOfUsingAThrowawayKey) {
  ASSERT_TRUE(ensure_data_dir(app).ok());
  Json d = sample_doc();
  d.erase("signing_private");
  put(file("keys.json"), d.dump());
  std::string before = read(file("keys.json"));
  // Fails after the content is written but before it takes the place of keys.json, so the old file
  // has to remain whole.
  set_write_hook_for_testing([](WriteStep s, const fs::path&) {
    return s == WriteStep::kContentWritten ? std::make_error_code(std::errc::read_only_file_system)
                                           : std::error_code{};
  });
  // The second pass shows that a failed upgrade leaves nothing behind that would let the next load
  // succeed.
  for (int i = 0; i < 2; ++i) {
    auto r = load_secret_keys(file("keys.json"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "writing " + file("keys.json").string());
    EXPECT_EQ(r.error().full(), "writing " + file("keys.json").string() + ": Read-only file system");
  }
  EXPECT_EQ(read(file("keys.json")), before);
}

TEST_F(KeyFileTest, WriteFailuresOfTheCommands) {
  ASSERT_TRUE(ensure_data_dir(app).ok());
  set_write_hook_for_testing([](WriteStep s, const fs::path&) {
    return s == WriteStep::kTempCreated ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
  });
  // The two commands word the same failure differently: generate names the step and path, import
  // adds the reason of the system.
  EXPECT_EQ(generate_identity(app).error(), "writing " + file("keys.json").string());
  EXPECT_EQ(import_keyfile(app, sample_doc().dump()).error(),
            "write " + file("keys.json").string() + ": No space left on device");
  set_write_hook_for_testing(nullptr);
  EXPECT_FALSE(fs::exists(file("keys.json")));
  // Nothing was stored, so neither "created" nor "restored" may appear in the log.
  EXPECT_TRUE(read_audit_log(app, std::nullopt)->empty());
}

}  // namespace
}  // namespace halvorstine::stores::test

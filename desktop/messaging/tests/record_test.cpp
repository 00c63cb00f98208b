/*
 * Pins how message records are read from JSON and written back, down to the exact bytes. Single
 * records pass through a strict parse and then the record reader, while whole lists go from text
 * to a vector in one call. Most tests compare the outcome with a literal string or a fully built
 * record, so a change to key order, defaults or error wording shows up here. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "desktop/messaging/message_record.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;

namespace {
// A parse failure and a record failure come back through the same Result, so callers see only the
// error text and not which of the two stages refused.
Result<IncomingMessage> read_one(std::string_view text) {
  auto j = json::parse_strict(text);
  if (!j) return fail(j.error());
  return read_incoming_message(*j);
}
}  // namespace

// The input keys are deliberately out of order: output order belongs to the writer, not to the
// text that was read. Four keys go in and five come out, because a missing direction becomes
// "incoming".
TEST(MessageRecord, MinimalRecordGainsDirectionAndWritesFiveKeys) {
  auto r = read_one(R"({"sig_ok":true,"sender_label":"bob","timestamp":"10:00:00","plaintext":"hi"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->direction, "incoming");
  EXPECT_FALSE(r->sender_pub_hex || r->kind || r->file_meta || r->msg_id || r->delivery_state);
  EXPECT_EQ(write_compact(*r),
            R"({"plaintext":"hi","timestamp":"10:00:00","sender_label":"bob","sig_ok":true,"direction":"incoming"})");
}

// Direction is never set here yet is written, so the default lives in the record itself and not
// just in the reader. Unset kind and file_meta leave no key behind.
TEST(MessageRecord, InboxRecordKeyOrder) {
  IncomingMessage m;
  m.plaintext = "hello";
  m.timestamp = "12:34:56";
  m.sender_label = "alice";
  m.sig_ok = true;
  m.sender_pub_hex = std::string(64, 'a');
  m.msg_id = "4e4b8258de3c6ce1";
  EXPECT_EQ(write_compact(m), R"({"plaintext":"hello","timestamp":"12:34:56","sender_label":"alice","sig_ok":true,)"
                              R"("sender_pub_hex":")" + std::string(64, 'a') +
                                  R"(","direction":"incoming","msg_id":"4e4b8258de3c6ce1"})");
}

TEST(MessageRecord, ReaderTable) {
  const std::string base = R"("plaintext":"p","timestamp":"t","sender_label":"s")";
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;  // for refusals: a piece the error must name
  };
  // Optional fields accept null, but direction does not: it may be absent, never null, and its
  // value is not checked. Size must be an unsigned 64-bit integer, so 18446744073709551615 (2^64 -
  // 1) passes while 1e3 fails despite being whole. In array form trailing optional elements may be
  // left out: a message takes 4 to 10 elements, a FileMeta 4 or 5.
  const Case cases[] = {
      {"{" + base + R"(,"sig_ok":true,"kind":null,"whatever":{"x":[1,2,{"y":null}]}})", true, ""},
      {"{" + base + R"(,"sig_ok":true,"direction":null})", false, "direction"},
      {"{" + base + R"(,"sig_ok":true,"direction":"sideways"})", true, ""},
      {"{" + base + R"(,"sig_ok":1})", false, "sig_ok"},
      {"{" + base + R"(,"sig_ok":"true"})", false, "sig_ok"},
      {"{" + base + R"(})", false, "sig_ok"},
      {R"({"timestamp":"t","sender_label":"s","sig_ok":true})", false, "plaintext"},
      {"{" + base + R"(,"sig_ok":true,"file_meta":null})", true, ""},
      {"{" + base + R"(,"sig_ok":true,"file_meta":{"filename":"a","size":0,"sha256_hex":"x"}})", true, ""},
      {"{" + base + R"(,"sig_ok":true,"file_meta":{"filename":"a","size":18446744073709551615,"sha256_hex":"x"}})",
       true, ""},
      {"{" + base + R"(,"sig_ok":true,"file_meta":{"filename":"a","size":-1,"sha256_hex":"x"}})", false, "size"},
      {"{" + base + R"(,"sig_ok":true,"file_meta":{"filename":"a","size":1.5,"sha256_hex":"x"}})", false, "size"},
      {"{" + base + R"(,"sig_ok":true,"file_meta":{"filename":"a","size":1e3,"sha256_hex":"x"}})", false, "size"},
      {"{" + base + R"(,"sig_ok":true,"file_meta":{"filename":"a","size":"5","sha256_hex":"x"}})", false, "size"},
      {"{" + base + R"(,"sig_ok":true,"file_meta":{"filename":"a","size":1}})", false, "sha256_hex"},
      {"{" + base + R"(,"sig_ok":true,"file_meta":"a"})", false, "struct FileMeta"},
      {"{" + base + R"(,"sig_ok":true,"sender_pub_hex":5})", false, "sender_pub_hex"},
      {R"(["p","t","s",true])", true, ""},
      {R"(["p","t","s"])", false, "struct IncomingMessage with 10 elements"},
      {R"(["p","t","s",true,null,"incoming",null,null,null,null,null])", false,
       "struct IncomingMessage with 10 elements"},
      {R"(["p","t","s",true,null,null])", false, "direction"},
      {R"(["p","t","s",true,null,"outgoing","file",["f",3,null,"h"]])", true, ""},
      {R"(["p","t","s",true,null,"outgoing","file",["f",3,null]])", false, "struct FileMeta with 5 elements"},
      {R"(["p","t","s",true,null,"outgoing","file",["f",3,null,"h",true,1]])", false,
       "struct FileMeta with 5 elements"},
      {R"("just text")", false, "struct IncomingMessage"},
      {R"(null)", false, "struct IncomingMessage"},
  };
  for (const auto& c : cases) {
    auto r = read_one(c.text);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : " -> " + r.error());
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

// Reading and rewriting is lossy by design of the format: null optionals, also inside file_meta,
// and unknown keys such as "extra" vanish, and direction is added.
TEST(MessageRecord, NullAndUnknownKeysAreDroppedOnRewrite) {
  auto r = read_one(R"({"plaintext":"p","timestamp":"t","sender_label":"s","sig_ok":false,"kind":null,)"
                    R"("sender_pub_hex":null,"extra":[1],"file_meta":{"filename":"f","size":3,"sha256_hex":"h",)"
                    R"("saved_path":null}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(write_compact(*r), R"({"plaintext":"p","timestamp":"t","sender_label":"s","sig_ok":false,)"
                               R"("direction":"incoming","file_meta":{"filename":"f","size":3,"sha256_hex":"h"}})");
}

TEST(MessageRecord, ArrayFormFillsPositions) {
  auto r = read_one(R"(["p","t","s",true,"ab","outgoing","file",["f",7,"/d/f","hh",false],"id","read"])");
  ASSERT_TRUE(r.ok()) << r.error();
  // Aggregate initialisation follows member order, so this ties each array position to the
  // struct's declaration; reordering members changes the array form too.
  IncomingMessage want{"p", "t", "s", true, "ab", "outgoing", "file",
                       FileMeta{"f", 7, "/d/f", "hh", false}, "id", "read"};
  EXPECT_EQ(*r, want);
}

// One bad item refuses the whole list, and a lone object is no substitute for an array. Whitespace
// around or inside the brackets is fine.
TEST(MessageRecord, TextReaderRefusesRepeatedKeysAndTrailingText) {
  const char* cases[] = {
      R"([{"plaintext":"a","plaintext":"b","timestamp":"t","sender_label":"s","sig_ok":true}])",
      R"([{"plaintext":"a","timestamp":"t","sender_label":"s","sig_ok":true,"kind":"text","kind":"file"}])",
      R"([{"plaintext":"a","timestamp":"t","sender_label":"s","sig_ok":true}] x)",
      R"({"plaintext":"a","timestamp":"t","sender_label":"s","sig_ok":true})",
      R"([{"plaintext":"a","timestamp":"t","sender_label":"s","sig_ok":true}, 5])",
  };
  for (const char* c : cases) EXPECT_FALSE(read_incoming_messages_text(c).ok()) << c;
  auto ok = read_incoming_messages_text(" [ ] \n\t\r");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
}

TEST(MessageRecord, PrettyLayoutAndEscapes) {
  std::vector<IncomingMessage> list(1);
  auto& m = list[0];
  m.plaintext = "a\"b\\c\n\x01\t\xC3\xA4";
  m.timestamp = "t";
  m.sender_label = "s";
  m.sig_ok = true;
  m.kind = "file";
  m.file_meta = FileMeta{"f.txt", 5, std::nullopt, "hh", true};
  EXPECT_EQ(write_pretty(list),
            "[\n"
            "  {\n"
            "    \"plaintext\": \"a\\\"b\\\\c\\n\\u0001\\t\xC3\xA4\",\n"
            "    \"timestamp\": \"t\",\n"
            "    \"sender_label\": \"s\",\n"
            "    \"sig_ok\": true,\n"
            "    \"direction\": \"incoming\",\n"
            "    \"kind\": \"file\",\n"
            "    \"file_meta\": {\n"
            "      \"filename\": \"f.txt\",\n"
            "      \"size\": 5,\n"
            "      \"sha256_hex\": \"hh\",\n"
            "      \"sha256_ok\": true\n"
            "    }\n"
            "  }\n"
            "]");
  EXPECT_EQ(write_pretty({}), "[]");
  // The type is spelled out because write_compact also takes a single message.
  EXPECT_EQ(write_compact(std::vector<IncomingMessage>{}), "[]");
  // The round trip shows that the reader accepts the indented layout and turns every escape back
  // into the original bytes.
  auto back = read_incoming_messages_text(write_pretty(list));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, list);
}

/*
 * Pins the byte format of control messages: a prefix, a varint meta length, JSON meta, then the
 * payload. The varint cases come first, then splitting, encoding, the builders and the two meta
 * readers, and last the message id. The split and decode functions take the body after the prefix,
 * whereas the encoder and the builders write the prefix too. Error texts are compared whole for
 * splits and only by their start for JSON failures.
 */
#include <gtest/gtest.h>

#include "desktop/messaging/control.hpp"
#include "desktop/messaging/message_id.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;

namespace {
// Takes ints so that the tables can list byte values without casts.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes repeat(int byte, std::size_t n) { return Bytes(n, static_cast<std::uint8_t>(byte)); }
Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

TEST(Varint, ShortestEncoding) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Seven bits a byte, lowest first, with the high bit set while more follow. 300 is 2 * 128 + 44:
  // 44 is 0x2C, with the high bit 0xAC, then comes 0x02. UINT64_MAX fills nine bytes with 63 bits
  // and leaves one bit for the tenth, 0x01.
  const Case cases[] = {{0, B({0})},
                        {5, B({5})},
                        {127, B({0x7F})},
                        {128, B({0x80, 0x01})},
                        {300, B({0xAC, 0x02})},
                        {UINT64_MAX, join(repeat(0xFF, 9), B({0x01}))}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_varint(c.value), c.bytes) << c.value;
    auto back = read_varint(c.bytes);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->count, c.bytes.size());
  }
}

TEST(Varint, ReaderLimits) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::pair<std::uint64_t, std::size_t>> want;
  };
  // The reader is looser than the writer. A padded 5 (0x85 0x00) is accepted with count 2, and the
  // tenth byte gives only its lowest bit, as 63 bits are already filled: 0x7F there still reads as
  // UINT64_MAX, and 0x02 as 0. A tenth byte that continues is refused, even when an eleventh would
  // end it.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"ends inside", B({0x80}), std::nullopt},
      {"ten continuation bytes", repeat(0x80, 10), std::nullopt},
      {"eleven bytes, tenth continues", join(repeat(0x80, 10), B({0x00})), std::nullopt},
      {"overlong five", B({0x85, 0x00}), std::pair<std::uint64_t, std::size_t>{5, 2}},
      {"all ones", join(repeat(0xFF, 9), B({0x7F})), std::pair<std::uint64_t, std::size_t>{UINT64_MAX, 10}},
      {"tenth byte bit 1 ignored", join(repeat(0x80, 9), B({0x02})), std::pair<std::uint64_t, std::size_t>{0, 10}},
      {"stops at first final byte", B({0x01, 0xFF, 0xFF}), std::pair<std::uint64_t, std::size_t>{1, 1}},
  };
  for (const auto& c : cases) {
    auto r = read_varint(c.bytes);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.what;
    if (r) {
      EXPECT_EQ(r->value, c.want->first) << c.what;
      EXPECT_EQ(r->count, c.want->second) << c.what;
    }
  }
}

TEST(ControlMessage, SplitFailuresGiveEachPrefixItsText) {
  struct Case {
    Bytes body;
    std::string typing, receipt, file, welcome;
  };
  // The body size in the texts counts the length bytes as well. A length of 6 before five bytes
  // fails because 1 + 6 is 7 and the body has 6. A length of UINT64_MAX gets its own text, since
  // adding its ten length bytes would wrap past 64 bits. The file prefix is followed by a space
  // alone, and the welcome text carries no prefix.
  const Case cases[] = {
      {{}, "TYPN-1: truncated meta length", "RCPT-1: truncated meta length", "FILE1:01 truncated meta length",
       "truncated meta length"},
      {repeat(0x80, 10), "TYPN-1: truncated meta length", "RCPT-1: truncated meta length",
       "FILE1:01 truncated meta length", "truncated meta length"},
      {join(repeat(0xFF, 9), B({0x7F})), "TYPN-1: meta_len overflow", "RCPT-1: meta_len overflow",
       "FILE1:01 meta_len overflow", "meta_len overflow"},
      {join(B({0x06}), repeat('x', 5)), "TYPN-1: meta_len 6 exceeds body of 6 bytes",
       "RCPT-1: meta_len 6 exceeds body of 6 bytes", "FILE1:01 meta_len 6 exceeds body of 6 bytes",
       "meta_len 6 exceeds body of 6 bytes"},
      {join(B({20}), repeat('x', 11)), "TYPN-1: meta_len 20 exceeds body of 12 bytes",
       "RCPT-1: meta_len 20 exceeds body of 12 bytes", "FILE1:01 meta_len 20 exceeds body of 12 bytes",
       "meta_len 20 exceeds body of 12 bytes"},
  };
  for (const auto& c : cases) {
    auto r = split_control_message(c.body);
    ASSERT_TRUE(std::holds_alternative<SplitError>(r));
    const auto& e = std::get<SplitError>(r);
    EXPECT_EQ(split_error_text(kPrefixTyping, e), c.typing);
    EXPECT_EQ(split_error_text(kPrefixReceipt, e), c.receipt);
    EXPECT_EQ(split_error_text(kPrefixFile, e), c.file);
    EXPECT_EQ(split_error_text(kPrefixMlsWelcomeV2, e), c.welcome);
  }
}

TEST(ControlMessage, SplitGivesMetaAndPayload) {
  // The length 5 is padded to two bytes, so the meta must start after the bytes really read, at
  // offset 2, not after the shortest form.
  Bytes body = join(B({0x85, 0x00}), to_bytes("{...}rest"));
  auto r = split_control_message(body);
  ASSERT_TRUE(std::holds_alternative<ControlMessage>(r));
  const auto& m = std::get<ControlMessage>(r);
  EXPECT_EQ(as_chars(m.meta), "{...}");
  EXPECT_EQ(as_chars(m.payload), "rest");

  // A length that ends exactly at the body's end is accepted and leaves an empty payload.
  Bytes exact = join(B({3}), to_bytes("abc"));
  auto split = split_control_message(exact);
  const auto& e = std::get<ControlMessage>(split);
  EXPECT_EQ(as_chars(e.meta), "abc");
  EXPECT_TRUE(e.payload.empty());
}

TEST(ControlMessage, EncodeWritesPrefixLengthMetaPayload) {
  // 300 bytes of meta need a two-byte length, so the message has 8 + 2 + 300 + 3 = 313 bytes.
  std::string meta300(300, 'm');
  Bytes msg = encode_control_message("FILE1:01", as_bytes(meta300), as_bytes("PAY"));
  ASSERT_EQ(msg.size(), 8u + 2 + 300 + 3);
  EXPECT_EQ(as_chars(ByteView(msg).first(8)), "FILE1:01");
  EXPECT_EQ(msg[8], 0xAC);
  EXPECT_EQ(msg[9], 0x02);
  EXPECT_EQ(as_chars(ByteView(msg).last(3)), "PAY");
}

TEST(ControlMessage, BuildersWriteCompactMeta) {
  auto t = build_typing_message("Bob \"B\"", 5);
  ASSERT_TRUE(t.ok());
  std::string meta = R"({"contact_label":"Bob \"B\"","ttl_secs":5})";
  // Writing the length as a single byte holds only below 128; this meta has 42 bytes.
  Bytes want = join(to_bytes("TYPN-1:"), join(B({static_cast<int>(meta.size())}), to_bytes(meta)));
  EXPECT_EQ(*t, want);

  auto r = build_receipt_message("4e4b8258de3c6ce1", "read");
  ASSERT_TRUE(r.ok());
  std::string rmeta = R"({"msg_id":"4e4b8258de3c6ce1","kind":"read"})";
  EXPECT_EQ(*r, join(to_bytes("RCPT-1:"), join(B({static_cast<int>(rmeta.size())}), to_bytes(rmeta))));

  // What a builder writes, the decoder reads back.
  auto d = decode_receipt(ByteView(*r).subspan(7));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->meta.msg_id, "4e4b8258de3c6ce1");
  EXPECT_EQ(d->meta.kind, "read");
}

TEST(ControlMessage, TypingMetaReaderTable) {
  struct Case {
    std::string meta;
    std::optional<std::uint32_t> ttl;  // nothing: refused
  };
  // Keys may come in either order, unknown ones are skipped, and an array is read by position.
  // ttl_secs must be an integer that fits 32 unsigned bits: 5.0, -1 and 4294967296 are refused. So
  // are a missing, null or repeated field, text after the object, and an array that is not exactly
  // two long.
  const Case cases[] = {
      {R"({"contact_label":"a","ttl_secs":5})", 5},
      {R"({"ttl_secs":7,"contact_label":"a"})", 7},
      {R"( { "contact_label" : "a" , "ttl_secs" : 9 , "extra" : {"k":[1,2]} } )", 9},
      {R"(["a",4294967295])", 4294967295u},
      {R"({"contact_label":"a","ttl_secs":-1})", std::nullopt},
      {R"({"contact_label":"a","ttl_secs":4294967296})", std::nullopt},
      {R"({"contact_label":"a","ttl_secs":5.0})", std::nullopt},
      {R"({"contact_label":"a","ttl_secs":null})", std::nullopt},
      {R"({"contact_label":"a"})", std::nullopt},
      {R"({"ttl_secs":5})", std::nullopt},
      {R"({"contact_label":null,"ttl_secs":5})", std::nullopt},
      {R"({"contact_label":"a","ttl_secs":5,"ttl_secs":6})", std::nullopt},
      {R"({"contact_label":"a","ttl_secs":5}x)", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"(["a",5,6])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes body = join(encode_varint(c.meta.size()), to_bytes(c.meta));
    body.push_back('!');  // a payload after a typing notice is ignored
    auto d = decode_typing(body);
    ASSERT_EQ(d.ok(), c.ttl.has_value()) << c.meta << (d.ok() ? "" : " -> " + d.error());
    if (d.ok()) {
      EXPECT_EQ(d->meta.ttl_secs, *c.ttl);
    } else {
      EXPECT_EQ(d.error().rfind("TYPN-1: meta JSON: ", 0), 0u) << d.error();
    }
  }
}

TEST(ControlMessage, ReceiptMetaRefusalsUseTheReceiptText) {
  // One meta lacks kind, two have numbers where strings belong, and one is an empty array.
  const char* metas[] = {R"({"msg_id":"x"})", R"({"msg_id":1,"kind":"read"})", R"([1,2])", "[]"};
  for (const char* m : metas) {
    Bytes body = join(encode_varint(std::string_view(m).size()), to_bytes(m));
    auto d = decode_receipt(body);
    ASSERT_FALSE(d.ok()) << m;
    EXPECT_EQ(d.error().rfind("RCPT-1: meta JSON: ", 0), 0u) << d.error();
  }
  // Ten 0x80 then 0x02: a meta length of 0 read from ten bytes; empty JSON is unreadable.
  auto empty = decode_typing(join(repeat(0x80, 9), B({0x02})));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("TYPN-1: meta JSON: ", 0), 0u) << empty.error();
}

// The id is 16 hex digits, and an empty message has one too.
TEST(MessageId, KnownValues) {
  EXPECT_EQ(message_id(as_bytes("abc")), "4e4b8258de3c6ce1");
  EXPECT_EQ(message_id({}), "673fa0a2c12cd395");
}

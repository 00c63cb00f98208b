/*
 * Checks how envelopes are wrapped in signed Nostr events and how relay text frames are built and
 * read back. The event tests sign serialised envelopes with fresh keys, rebuild the hashed text by
 * hand and confirm that altered fields fail verification. The frame tests wrap hex-encoded
 * envelopes in JSON text and pass it to the readers, which answer with an empty optional or an
 * Unrelated answer when they cannot use it. Accepted cases compare the decoded envelope with the
 * one that went in, so a wrong decoding fails as well as a refusal. Later tests pin the size,
 * nesting and duplicate-key limits on both sides of the boundary where they can.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/json/strict_json.hpp"
#include "relays/event.hpp"
#include "relays/tests/test_envelopes.hpp"

using namespace halvorstine;
using namespace halvorstine::relays;

namespace {

std::string hex_of(const core::Envelope& e) { return crypto::hex_encode(core::envelope_to_bytes(e)); }

// An event object with the given content, in the relay's key order.
std::string event_object(const std::string& content, const std::string& extra = "") {
  // Both arguments are pasted in unescaped, so they must already be valid JSON text, and extra has
  // to begin with its own comma, as in ,"zzz":1. The id, pubkey and sig are short dummies that
  // could not pass verify_event; the frame readers accept them because they look only at form.
  return R"({"content":")" + content + R"(","created_at":1,"id":"aa","kind":1059,"pubkey":"bb","sig":"cc","tags":[])" +
         extra + "}";
}

}  // namespace

TEST(Event, SerialisationIdAndSignature) {
  EventKeys keys;
  auto env = test::random_envelope(64);
  auto bytes = core::envelope_to_bytes(env);
  // A fixed time lets the literal 1700000123 appear in the expected serialisation below.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123));
  auto e = build_signed_event(bytes, keys, at);

  EXPECT_EQ(e.kind, 1059u);
  EXPECT_TRUE(e.tags.empty());
  EXPECT_EQ(e.created_at, 1'700'000'123u);
  EXPECT_EQ(e.pubkey, keys.public_hex());
  EXPECT_EQ(e.pubkey.size(), 64u);
  EXPECT_EQ(e.content, crypto::hex_encode(bytes));
  // The id is the SHA-256 of exactly this text: no white space, a leading 0, then key, time, kind,
  // tags and content. One differing byte gives another id, so the text is spelled out here instead
  // of being taken from event_serialisation.
  std::string expected_serialisation = "[0,\"" + e.pubkey + "\",1700000123,1059,[],\"" + e.content + "\"]";
  EXPECT_EQ(event_serialisation(e), expected_serialisation);
  EXPECT_EQ(e.id, crypto::hex_encode(crypto::sha256(as_bytes(expected_serialisation))));
  // 64 signature bytes written as hex, just as the 64 characters of the public key stand for 32
  // bytes.
  EXPECT_EQ(e.sig.size(), 128u);
  EXPECT_TRUE(verify_event(e));

  // Same inputs: same id, fresh auxiliary randomness gives another signature.
  auto again = build_signed_event(bytes, keys, at);
  // The signature is not part of the hashed text, so it can change while the id stays the same.
  EXPECT_EQ(again.id, e.id);
  EXPECT_NE(again.sig, e.sig);
  EXPECT_TRUE(verify_event(again));
}

TEST(Event, VerificationCatchesEveryTamperedField) {
  EventKeys keys;
  auto e = build_signed_event(core::envelope_to_bytes(test::random_envelope(32)), keys);
  // Each change is certain to alter its field yet keeps it well formed: a hex digit is swapped for
  // a different hex digit, and the foreign public key is a real one from new keys. Verification
  // must therefore fail on the mismatch and not on bad syntax.
  std::vector<std::function<void(NostrEvent&)>> tampers{
      [](NostrEvent& x) { x.content[0] = x.content[0] == 'a' ? 'b' : 'a'; },
      [](NostrEvent& x) { x.created_at += 1; },
      [](NostrEvent& x) { x.sig[5] = x.sig[5] == '0' ? '1' : '0'; },
      [](NostrEvent& x) { x.pubkey = EventKeys().public_hex(); },
      [](NostrEvent& x) { x.kind = 1; },
  };
  for (std::size_t i = 0; i < tampers.size(); ++i) {
    // A fresh copy each round keeps one change from hiding whether the next is caught.
    auto copy = e;
    tampers[i](copy);
    EXPECT_FALSE(verify_event(copy)) << "tamper " << i;
  }
}

TEST(Event, ClockBefore1970GivesZero) {
  EventKeys keys;
  auto e = build_signed_event(Bytes{1, 2, 3}, keys,
                              std::chrono::system_clock::time_point(std::chrono::seconds(-86400)));
  // One day before the epoch is -86400 seconds, which would wrap to a huge number in an unsigned
  // field. The clamped zero is also the value that gets signed, so the event still verifies.
  EXPECT_EQ(e.created_at, 0u);
  EXPECT_TRUE(verify_event(e));
}

TEST(Event, EachClientHasItsOwnKey) {
  EventKeys a, b;
  EXPECT_NE(a.public_hex(), b.public_hex());
  auto bytes = core::envelope_to_bytes(test::random_envelope(16));
  // The public key is inside the hashed text, so equal bytes under two keys differ in id even
  // within the same second.
  EXPECT_NE(build_signed_event(bytes, a).id, build_signed_event(bytes, b).id);
}

TEST(Frames, EventAndReqTexts) {
  // The initialiser follows the member order id, pubkey, created_at, kind, tags, content, sig,
  // while the expected text has its keys in alphabetical order.
  NostrEvent e{"ID", "PK", 5, 1059, {}, "C0", "SIG"};
  EXPECT_EQ(event_message(e),
            R"(["EVENT",{"content":"C0","created_at":5,"id":"ID","kind":1059,"pubkey":"PK","sig":"SIG","tags":[]}])");
  // Both subscriptions ask for the same kind, so the subscription id is the only difference
  // between the two requests.
  EXPECT_EQ(req_message(kDirectSubscriptionId), R"(["REQ","velmora-sub-1",{"kinds":[1059]}])");
  EXPECT_EQ(req_message(kStealthSubscriptionId), R"(["REQ","velmora-stealth-sub-1",{"kinds":[1059]}])");
}

TEST(Frames, EnvelopeFromEveryAcceptedForm) {
  auto env = test::random_envelope(48);
  std::string hex = hex_of(env);
  std::string upper = hex;
  // The cast matters because std::toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case { const char* what; std::string frame; };
  std::vector<Case> cases{
      {"object", R"(["EVENT","velmora-sub-1",)" + event_object(hex) + "]"},
      {"upper-case hex", R"(["EVENT","velmora-sub-1",)" + event_object(upper) + "]"},
      {"foreign subscription id", R"(["EVENT","someone-else",)" + event_object(hex) + "]"},
      {"fourth element", R"(["EVENT","s",)" + event_object(hex) + R"(,"more"])"},
      {"extra key", R"(["EVENT","s",)" + event_object(hex, R"(,"zzz":{"x":[1,2]})") + "]"},
      {"other kind", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":1,"id":"","kind":1,"pubkey":"","sig":"","tags":[["p","x"]]}])"},
      {"array form", R"(["EVENT","s",["id","pk",1,1059,[],")" + hex + R"(","sig"]])"},
      {"keys in another order", R"(["EVENT","s",{"tags":[],"sig":"","pubkey":"","kind":1059,"id":"","created_at":0,"content":")" + hex + R"("}])"},
  };
  for (const auto& c : cases) {
    // Neither the subscription id, the kind, the key order nor the dummy id and signature stops
    // the envelope from being read. A result here says nothing about whether the event verifies.
    auto got = envelope_from_frame(c.frame);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, env) << c.what;
  }
}

TEST(Frames, MalformedFramesGiveNothing) {
  std::string hex = hex_of(test::random_envelope(48));
  std::string ev = event_object(hex);
  struct Case { const char* what; std::string frame; };
  // Most event cases carry a good envelope and a single fault, so the named fault is what causes
  // the refusal. In "duplicate key" the second content is the valid one, which a last-value-wins
  // parser would accept. 18446744073709551616 is 2^64, one more than 64 bits hold. The "zz" case
  // drops two digits first, keeping the length even.
  std::vector<Case> cases{
      {"not JSON", "not json at all"},
      {"truncated JSON", R"(["EVENT","s",{"content":")"},
      {"empty", ""},
      {"object", R"({"EVENT":1})"},
      {"number", "1059"},
      {"string", R"("EVENT")"},
      {"empty array", "[]"},
      {"two elements", R"(["EVENT","velmora-sub-1"])"},
      {"lower-case event", R"(["event","s",)" + ev + "]"},
      {"EOSE", R"(["EOSE","velmora-sub-1"])"},
      {"OK", R"(["OK","aa",true,""])"},
      {"NOTICE", R"(["NOTICE","slow down"])"},
      {"CLOSED", R"(["CLOSED","velmora-sub-1","error: shutting down"])"},
      {"missing key", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":1,"id":"","kind":1059,"pubkey":"","tags":[]}])"},
      {"duplicate key", R"(["EVENT","s",{"content":"00","content":")" + hex + R"(","created_at":1,"id":"","kind":1059,"pubkey":"","sig":"","tags":[]}])"},
      {"negative time", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":-1,"id":"","kind":1059,"pubkey":"","sig":"","tags":[]}])"},
      {"fractional kind", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":1,"id":"","kind":1059.5,"pubkey":"","sig":"","tags":[]}])"},
      {"time as string", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":"1","id":"","kind":1059,"pubkey":"","sig":"","tags":[]}])"},
      {"time over 64 bits", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":18446744073709551616,"id":"","kind":1059,"pubkey":"","sig":"","tags":[]}])"},
      {"tags not lists", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":1,"id":"","kind":1059,"pubkey":"","sig":"","tags":["p"]}])"},
      {"tag with a number", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":1,"id":"","kind":1059,"pubkey":"","sig":"","tags":[["p",1]]}])"},
      {"id not a string", R"(["EVENT","s",{"content":")" + hex + R"(","created_at":1,"id":5,"kind":1059,"pubkey":"","sig":"","tags":[]}])"},
      {"event is null", R"(["EVENT","s",null])"},
      {"array of six", R"(["EVENT","s",["id","pk",1,1059,[],")" + hex + R"("]])"},
      {"array of eight", R"(["EVENT","s",["id","pk",1,1059,[],")" + hex + R"(","sig","x"]])"},
      {"odd-length content", R"(["EVENT","s",)" + event_object(hex + "0") + "]"},
      {"non-hex content", R"(["EVENT","s",)" + event_object(hex.substr(2) + "zz") + "]"},
      {"content no envelope", R"(["EVENT","s",)" + event_object("00ff") + "]"},
      {"invalid UTF-8", std::string("[\"EVENT\",\"s\",\"\xff\"]")},
  };
  // Refusal has to come as an empty optional; an exception would fail the test too.
  for (const auto& c : cases) EXPECT_FALSE(envelope_from_frame(c.frame).has_value()) << c.what;
}

TEST(Frames, PublishAnswers) {
  using Kind = PublishAnswer::Kind;
  struct Case { std::string frame; Kind kind; std::string message; };
  std::vector<Case> cases{
      {R"(["OK","abc",true,""])", Kind::Accepted, ""},
      {R"(["OK","abc",false,"invalid: bad signature"])", Kind::Refused, "invalid: bad signature"},
      {R"(["OK","other",true,""])", Kind::Unrelated, ""},
      {R"(["OK","abc","true",""])", Kind::Unrelated, ""},
      {R"(["OK","abc"])", Kind::Unrelated, ""},
      {R"(["CLOSED","sub","error: rate limited"])", Kind::Closed, "error: rate limited"},
      {R"(["NOTICE","be nice"])", Kind::Notice, "be nice"},
      {R"(["EOSE","sub"])", Kind::Unrelated, ""},
      {"garbage", Kind::Unrelated, ""},
  };
  for (const auto& c : cases) {
    // "abc" is the id of the event being published, so an OK for another id is Unrelated. CLOSED
    // and NOTICE name no event and are reported regardless, with their text as the message.
    auto a = read_publish_answer(c.frame, "abc");
    EXPECT_EQ(a.kind, c.kind) << c.frame;
    EXPECT_EQ(a.message, c.message) << c.frame;
  }
}

TEST(Frames, SizeLimitsComeBeforeAnyParsing) {
  const auto env = test::random_envelope(48);
  const std::string frame = R"(["EVENT","s",)" + event_object(hex_of(env)) + "]";
  // Shows that the unpadded frame is readable, so the refusals below come from its size.
  ASSERT_TRUE(envelope_from_frame(frame).has_value());

  // The same frame, still well-formed, grown past the largest frame that can
  // carry an envelope: by white space, by a further element, by an unknown key.
  std::string spaced = frame;
  // Position 1 is just after the opening bracket, where JSON allows white space. The result is
  // exactly kMaxFrameBytes + 1 characters long; the next case, one space shorter, sits on the
  // limit and must pass.
  spaced.insert(1, kMaxFrameBytes - frame.size() + 1, ' ');
  EXPECT_FALSE(envelope_from_frame(spaced).has_value());
  std::string spaced_at_limit = frame;
  spaced_at_limit.insert(1, kMaxFrameBytes - frame.size(), ' ');
  EXPECT_TRUE(envelope_from_frame(spaced_at_limit).has_value());
  const std::string long_element = R"(["EVENT","s",)" + event_object(hex_of(env)) + R"(,")" +
                                   std::string(kMaxFrameBytes, 'x') + R"("])";
  EXPECT_FALSE(envelope_from_frame(long_element).has_value());
  EXPECT_FALSE(event_from_json_text(std::string(kMaxFrameBytes, ' ') + event_object(hex_of(env))).has_value());

  // An event whose content is longer than the hex of the largest envelope
  // (here: a small envelope followed by bytes that would be ignored).
  NostrEvent event;
  event.content = hex_of(env);
  ASSERT_TRUE(envelope_from_event(event).has_value());
  // Growing by two characters keeps the hex length even, so the refusal is due to length alone.
  // Cutting back to the limit leaves the small envelope followed by zero bytes, which decoding
  // ignores.
  event.content.resize(kMaxEventContentChars + 2, '0');
  EXPECT_FALSE(envelope_from_event(event).has_value());
  event.content.resize(kMaxEventContentChars, '0');
  EXPECT_TRUE(envelope_from_event(event).has_value());
}

TEST(Frames, WhatTheReaderDoesNotUseIsCheckedNotKept) {
  const auto env = test::random_envelope(48);
  const std::string ev = event_object(hex_of(env));
  // nested(2) gives [[]], so the argument is the number of levels added.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Depths counted from the frame itself: the frame is level 1, its fourth
  // element level 2.
  const std::size_t inner = json::kMaxNestingDepth - 1;
  struct Case {
    const char* what;
    std::string frame;
    bool gives;
  };
  // As a further element, nested(inner) fills level 2 up to the limit and passes. Inside an
  // unknown key it starts at level 3, since the event object is itself level 2, and so ends one
  // level too deep.
  const std::vector<Case> cases{
      {"nesting at the limit after the event", R"(["EVENT","s",)" + ev + "," + nested(inner) + "]", true},
      {"nesting beyond the limit after the event", R"(["EVENT","s",)" + ev + "," + nested(inner + 1) + "]", false},
      {"nesting beyond the limit in the subscription id", R"(["EVENT",)" + nested(inner + 1) + "," + ev + "]", false},
      {"nesting beyond the limit in an unknown key",
       R"(["EVENT","s",)" + event_object(hex_of(env), R"(,"x":)" + nested(inner)) + "]", false},
      {"a megabyte of brackets", R"(["EVENT","s",)" + ev + "," + std::string(1 << 20, '[') + "]", false},
      {"a duplicate key deep in a further element", R"(["EVENT","s",)" + ev + R"(,[{"a":{"b":1,"b":2}}]])", false},
      {"a duplicate key among many unknown ones", [&] {
         // k500 already occurs in the loop, so names of ignored keys must still be remembered to
         // find the repeat.
         std::string extra;
         for (int i = 0; i < 1000; ++i) extra += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
         return R"(["EVENT","s",)" + event_object(hex_of(env), extra + R"(,"k500":0)") + "]";
       }(), false},
      {"many unknown keys", [&] {
         // Comparing each key with all earlier ones would take about 200 million steps here, so a
         // quadratic duplicate check would show as a slow test.
         std::string extra;
         for (int i = 0; i < 20000; ++i) extra += ",\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
         return R"(["EVENT","s",)" + event_object(hex_of(env), extra) + "]";
       }(), true},
      {"invalid UTF-8 in a further element", R"(["EVENT","s",)" + ev + ",\"\xc3\x28\"]", false},
      {"trailing data after the frame", R"(["EVENT","s",)" + ev + "] []", false},
  };
  for (const auto& c : cases) {
    auto got = envelope_from_frame(c.frame);
    EXPECT_EQ(got.has_value(), c.gives) << c.what;
    if (got) { EXPECT_EQ(*got, env) << c.what; }
  }
}

TEST(Frames, EventTextKeepsTagsAndOversizedAnswersAreNoAnswers) {
  NostrEvent e;
  e.id = "aa";
  e.pubkey = "bb";
  e.created_at = 5;
  e.kind = kEnvelopeKind;
  // The empty tag in the middle must survive the round trip as an empty list, not be dropped.
  e.tags = {{"p", "x"}, {}, {"e", "y", "z"}};
  e.content = "00ff";
  e.sig = "cc";
  auto again = event_from_json_text(event_json(e));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, e);

  // The message alone is as long as the limit, and the 13 characters around it push the frame past
  // it. The short notice below has the same shape and is still recognised.
  const std::string notice = R"(["NOTICE",")" + std::string(kMaxAnswerFrameBytes, 'n') + R"("])";
  EXPECT_EQ(read_publish_answer(notice, "abc").kind, PublishAnswer::Kind::Unrelated);
  const std::string short_notice = R"(["NOTICE",")" + std::string(100, 'n') + R"("])";
  EXPECT_EQ(read_publish_answer(short_notice, "abc").kind, PublishAnswer::Kind::Notice);
}

// The one-pass reader of messages.json and the direct record writer, each
// against what they stand in for: the strict reader of JSON text, and the
// JSON library's writer of `to_json`.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "desktop/messaging/history_scan.hpp"
#include "desktop/messaging/message_record.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;

namespace {

// The four required members without braces, so that a case can append more members or close the
// record itself.
const std::string kBase = R"("plaintext":"p","timestamp":"t","sender_label":"s","sig_ok":true)";

std::string list_of(const std::string& record) { return "[" + record + "]"; }
// `more` has to bring its own leading comma; empty text gives a record with just the required
// keys.
std::string with(const std::string& more) { return list_of("{" + kBase + more + "}"); }
// The value is pasted in unquoted, so a case can pass an object, an array, a text or something
// malformed.
std::string meta(const std::string& file_meta) { return with(R"(,"kind":"file","file_meta":)" + file_meta); }

// Depth 2 gives "[[]]": as many arrays inside each other as asked, the innermost one empty.
std::string nested(int depth) {
  std::string open(static_cast<std::size_t>(depth), '['), close(static_cast<std::size_t>(depth), ']');
  return open + close;
}

struct Case {
  std::string name;
  std::string text;
  // For a text that is no history, true means that the pass gives up and the strict reader refuses
  // as well, which is why nesting beyond the strict limit is marked true. False demands that the
  // pass gives up whatever the strict reader says.
  bool scanned;  // whether the one-pass reader decides alone (the strict reader decides the rest)
};

// Both readers on every case: the same verdict, the same records.
const std::vector<Case>& cases() {
  // Built once and shared by the table test and the random one. Some literals are split, as in
  // "\x9F" "e", because a hex escape takes in every hex digit after it and would swallow the "e".
  static const std::vector<Case> all = {
      {"empty list", "[]", true},
      {"white space around", " \t\r\n[ \n ]\r\n\t ", true},
      {"escapes", list_of(R"({"plaintext":"q\" b\\ s\/ \b\f\n\r\t \u0041\u00e9\u20ac \ud83d\ude00 nul\u0000",)"
                          R"("timestamp":"\u0031\u0032:00","sender_label":"\"\u00e4\"","sig_ok":false})"),
       true},
      {"raw non-ASCII", list_of("{\"plaintext\":\"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xE2\x80\x8F\","
                                "\"timestamp\":\"t\",\"sender_label\":\"J\xC3\xBCrgen\",\"sig_ok\":true}"),
       true},
      {"only the required keys", with(""), true},
      {"every key", with(R"(,"sender_pub_hex":"ab","direction":"outgoing","kind":"text","msg_id":"0011","delivery_state":"read")"), true},
      {"keys in another order", list_of(R"({"sig_ok":true,"kind":"file","sender_label":"s","timestamp":"t","plaintext":"p"})"), true},
      {"optional keys null", with(R"(,"sender_pub_hex":null,"kind":null,"file_meta":null,"msg_id":null,"delivery_state":null)"), true},
      {"unknown direction kept", with(R"(,"direction":"sideways")"), true},
      {"direction null", with(R"(,"direction":null)"), true},
      {"direction a number", with(R"(,"direction":1)"), true},
      {"missing sig_ok", list_of(R"({"plaintext":"p","timestamp":"t","sender_label":"s"})"), true},
      {"missing plaintext", list_of(R"({"timestamp":"t","sender_label":"s","sig_ok":true})"), true},
      {"required text null", list_of(R"({"plaintext":null,"timestamp":"t","sender_label":"s","sig_ok":true})"), true},
      {"sig_ok a number", list_of(R"({"plaintext":"p","timestamp":"t","sender_label":"s","sig_ok":1})"), true},
      {"sig_ok a text", list_of(R"({"plaintext":"p","timestamp":"t","sender_label":"s","sig_ok":"true"})"), true},
      {"kind a number", with(R"(,"kind":5)"), true},
      {"plaintext twice", list_of(R"({"plaintext":"a","plaintext":"b","timestamp":"t","sender_label":"s","sig_ok":true})"), true},
      {"optional key twice", with(R"(,"kind":"text","kind":"file")"), true},
      {"key twice once escaped", list_of(R"({"plaintext":"a","\u0070laintext":"b","timestamp":"t","sender_label":"s","sig_ok":true})"), true},
      {"unknown keys of every kind", with(R"(,"x":{"a":[1,-2,3.5,1e3,true,false,null,"s",{}],"b":{}},"y":[],"z":null)"), true},
      {"unknown key twice", with(R"(,"x":1,"x":2)"), true},
      {"key twice inside an unknown value", with(R"(,"x":{"a":1,"a":2})"), true},
      {"record as an array of four", list_of(R"(["p","t","s",true])"), true},
      {"record as an array of ten", list_of(R"(["p","t","s",false,"ab","outgoing","file",["f",1,null,"h"],"id","sent"])"), true},
      {"array with nulls in optional places", list_of(R"(["p","t","s",true,null,"incoming",null,null,null,null])"), true},
      {"array with direction null", list_of(R"(["p","t","s",true,null,null])"), true},
      {"array of three", list_of(R"(["p","t","s"])"), true},
      {"array of eleven", list_of(R"(["p","t","s",true,null,"incoming",null,null,null,null,null])"), true},
      {"file_meta object", meta(R"({"filename":"a.pdf","size":12,"saved_path":"/d/a.pdf","sha256_hex":"ff","sha256_ok":true})"), true},
      {"file_meta with three keys", meta(R"({"sha256_hex":"ff","size":0,"filename":"a"})"), true},
      {"file_meta array of four", meta(R"(["a",1,null,"ff"])"), true},
      {"file_meta array of five", meta(R"(["a",1,"/p","ff",false])"), true},
      {"file_meta array of three", meta(R"(["a",1,null])"), true},
      {"file_meta array of six", meta(R"(["a",1,null,"ff",true,1])"), true},
      {"file_meta a text", meta(R"("a.pdf")"), true},
      {"file_meta without sha256_hex", meta(R"({"filename":"a","size":1})"), true},
      {"file_meta sha256_ok null", meta(R"({"filename":"a","size":1,"sha256_hex":"h","sha256_ok":null})"), true},
      {"file_meta sha256_ok a number", meta(R"({"filename":"a","size":1,"sha256_hex":"h","sha256_ok":1})"), true},
      {"file_meta key twice", meta(R"({"filename":"a","size":1,"size":2,"sha256_hex":"h"})"), true},
      {"file_meta unknown keys", meta(R"({"filename":"a","size":1,"sha256_hex":"h","x":[{"y":null}]})"), true},
      {"size largest", meta(R"({"filename":"a","size":18446744073709551615,"sha256_hex":"h"})"), true},
      {"size minus zero", meta(R"({"filename":"a","size":-0,"sha256_hex":"h"})"), true},
      {"size negative", meta(R"({"filename":"a","size":-1,"sha256_hex":"h"})"), true},
      {"size with a fraction", meta(R"({"filename":"a","size":1.5,"sha256_hex":"h"})"), true},
      {"size with an exponent", meta(R"({"filename":"a","size":1e3,"sha256_hex":"h"})"), true},
      {"size in quotes", meta(R"({"filename":"a","size":"5","sha256_hex":"h"})"), true},
      {"not a list", R"({"plaintext":"p"})", true},
      {"a text", R"("[]")", true},
      {"null", "null", true},
      {"nothing", "", true},
      {"only white space", "  \n", true},
      {"a record that is a number", "[1]", true},
      {"text after the list", "[] x", true},
      {"a second list after the list", "[][]", true},
      {"no-break space after the list", "[]\xC2\xA0", true},
      {"cut short", "[{\"plaintext\": \"precious but cut off", true},
      {"missing comma", list_of(R"({"plaintext":"p" "timestamp":"t","sender_label":"s","sig_ok":true})"), true},
      {"comma before the end", "[" + std::string("{") + kBase + "},]", true},
      {"bare word", with(R"(,"x":tru)"), true},
      {"number with leading zero", with(R"(,"x":01)"), true},
      {"number without digits after the point", with(R"(,"x":1.)"), true},
      {"lone high surrogate", list_of(R"({"plaintext":"\ud800","timestamp":"t","sender_label":"s","sig_ok":true})"), true},
      {"lone low surrogate", list_of(R"({"plaintext":"\udc00","timestamp":"t","sender_label":"s","sig_ok":true})"), true},
      {"bad escape", list_of(R"({"plaintext":"\x","timestamp":"t","sender_label":"s","sig_ok":true})"), true},
      {"control character unescaped", list_of("{\"plaintext\":\"a\x01\",\"timestamp\":\"t\",\"sender_label\":\"s\",\"sig_ok\":true}"), true},
      {"number too large for a double", with(R"(,"x":1e400)"), true},
      // The strict reader decides these alone.
      {"byte order mark", "\xEF\xBB\xBF" + with(""), false},
      {"integer beyond 64 bits in an unknown key", with(R"(,"x":123456789012345678901234567890)"), false},
      {"size beyond 64 bits", meta(R"({"filename":"a","size":18446744073709551616,"sha256_hex":"h"})"), false},
      {"deep nesting in an unknown key", with(R"(,"x":)" + nested(40)), false},
      {"nesting beyond the strict reader's limit",
       with(R"(,"x":)" + nested(static_cast<int>(json::kMaxNestingDepth) + 5)), true},
  };
  return all;
}

// The pass alone: whether it decides, and what it gives when it does.
std::optional<std::vector<IncomingMessage>> scanned(std::string& text) {
  MessageCollector records;
  // Records collected before the pass gave up go away with the collector, so no partial list can
  // be mistaken for a result.
  if (!scan_history_text(text, records)) return std::nullopt;
  // A member is not moved out implicitly on return; without the move the whole list would be
  // copied.
  return std::move(records.messages);
}

// The pass with the strict reader behind it, as the load reads.
Result<std::vector<IncomingMessage>> read(std::string& text) {
  MessageCollector records;
  // The same collector serves both readers, so it must not keep records from a pass that gave up.
  if (auto st = read_history_text(text, records); !st) return fail(st.error());
  return std::move(records.messages);
}

std::string compact_answer(std::string& text) {
  CompactListWriter answer;
  // An ASSERT returns without a value and cannot be used in a function that returns a string, so a
  // failure here is recorded and the helper goes on.
  EXPECT_TRUE(read_history_text(text, answer).ok());
  return std::move(answer).finish();
}

TEST(HistoryScan, AgreesWithTheStrictReader) {
  for (const auto& c : cases()) {
    // The readers behind `scanned` and `read` take a text they could modify, so they get a copy
    // while the strict reader works from the untouched case.
    std::string text = c.text;
    auto strict = read_incoming_messages_text(c.text);
    auto fast = scanned(text);
    // The pass must leave the text as it found it, whether or not it decided: the strict reader
    // may have to read the same bytes afterwards.
    EXPECT_EQ(text, c.text) << c.name;
    if (c.scanned) {
      // Giving up on a text the strict reader accepts fails here too, so a case that quietly falls
      // back to the slower path is noticed.
      EXPECT_EQ(fast.has_value(), strict.ok()) << c.name << (strict ? "" : ": " + strict.error());
    } else {
      EXPECT_FALSE(fast) << c.name;
    }
    if (fast && strict) { EXPECT_EQ(*fast, *strict) << c.name; }

    auto both = read(text);
    // Ends the test on a different verdict, since the lines below read the value or the error of
    // both results.
    ASSERT_EQ(both.ok(), strict.ok()) << c.name;
    if (strict) {
      EXPECT_EQ(*both, *strict) << c.name;
      // Writing records as they are read has to give the same bytes as collecting them first and
      // writing the list, and the next line holds both to the JSON library's output.
      EXPECT_EQ(compact_answer(text), write_compact(*strict)) << c.name;
      EXPECT_EQ(compact_answer(text), json::dump_compact(to_json(*strict))) << c.name;
    } else {
      // The caller sees the strict reader's message; the pass itself only reports that it could
      // not decide.
      EXPECT_EQ(both.error(), strict.error()) << c.name;
    }
  }
}

// Small changes to readable histories, made at random with a fixed seed:
// bytes dropped, doubled, replaced with JSON's own characters. Both readers
// must still agree on every text.
TEST(HistoryScan, AgreesOnChangedTexts) {
  // The standard fixes this generator's output, and the numbers are reduced with % instead of a
  // library distribution, whose results may vary, so the same edits come up everywhere.
  std::mt19937 random(20240617);
  // The two bytes of "ä" are picked one at a time, so a replacement can also leave broken UTF-8
  // behind.
  const std::string alphabet = "[]{}:,\"\\ \n0-1.e5tfnul\xC3\xA4x";
  int decided = 0, agreed = 0;
  for (const auto& c : cases()) {
    // Starts only from readable texts, so that a few small edits still leave many of them
    // readable.
    if (!read_incoming_messages_text(c.text).ok()) continue;
    for (int round = 0; round < 300; ++round) {
      std::string text = c.text;
      // One to three edits. An erase can empty the text, and the next position would then be a
      // remainder by zero.
      for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !text.empty(); --edits) {
        std::size_t at = random() % text.size();
        switch (random() % 3) {
          // The erase may ask for more bytes than are left after `at`; the string cuts the count
          // at its end.
          case 0: text.erase(at, 1 + random() % 3); break;
          case 1: text.insert(at, text.substr(at, 1 + random() % 8)); break;
          default: text[at] = alphabet[random() % alphabet.size()];
        }
      }
      // Kept for the strict reader and the failure messages, because `text` is handed on to
      // readers that may modify it.
      const std::string original = text;
      auto strict = read_incoming_messages_text(original);
      auto fast = scanned(text);
      // Unlike in the table, giving up on a readable text is no failure here. Only an answer the
      // pass does give must be right.
      if (fast) {
        ++decided;
        ASSERT_TRUE(strict.ok()) << c.name << ": " << original;
        ASSERT_EQ(*fast, *strict) << c.name << ": " << original;
      }
      auto both = read(text);
      ASSERT_EQ(both.ok(), strict.ok()) << c.name << ": " << original;
      if (both) { ASSERT_EQ(*both, *strict) << c.name << ": " << original; }
      // Counts every text compared, refused ones included, not just those that could be read.
      ++agreed;
    }
  }
  // Guards against a loop that passes because it tested nothing: a pass that always gave up would
  // satisfy every check above.
  EXPECT_GT(decided, 100);  // the pass itself decided a good share of them
  // Each readable case adds 300 rounds, so at least 17 of them are needed to pass 5000.
  EXPECT_GT(agreed, 5000);
}

TEST(HistoryScan, AbsentOptionalKeysAndDirection) {
  std::string text = with(R"(,"kind":null)");
  auto records = scanned(text);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const IncomingMessage& r = (*records)[0];
  // A missing direction is filled in with a default, while the other absent keys stay unset, as
  // the null `kind` does.
  EXPECT_EQ(r.direction, "incoming");
  EXPECT_FALSE(r.sender_pub_hex || r.kind || r.file_meta || r.msg_id || r.delivery_state);
  // The default direction is written out although the input had none, and the null `kind` is
  // dropped, so this answer is not a copy of the input.
  EXPECT_EQ(compact_answer(text),
            R"([{"plaintext":"p","timestamp":"t","sender_label":"s","sig_ok":true,"direction":"incoming"}])");
}

TEST(HistoryScan, AcceptsOnlyValidUtf8) {
  // In turn a byte that never occurs in UTF-8, a lead byte with nothing after it behind a complete
  // list, and a surrogate (U+D800) encoded in three bytes.
  for (std::string text : {list_of("{\"plaintext\":\"\xFF\",\"timestamp\":\"t\",\"sender_label\":\"s\",\"sig_ok\":true}"),
                           std::string("[]\xC3"), std::string("[\"\xED\xA0\x80\"]")}) {
    EXPECT_FALSE(scanned(text)) << text;
  }
}

// A sink that is told to start again gets the whole list from the strict
// reader, not the records the pass had handed over before it gave up.
TEST(HistoryScan, StrictReaderStartsTheSinkAgain) {
  // The first record is plain and the second holds an unknown key nested 40 deep, so the pass
  // gives up after it has already been through a good record.
  std::string text = "[" + std::string("{") + kBase + "},{" + kBase + R"(,"x":)" + nested(40) + "}]";
  auto strict = read_incoming_messages_text(text);
  ASSERT_TRUE(strict.ok()) << strict.error();
  auto both = read(text);
  ASSERT_TRUE(both.ok());
  // Had the sink kept the first record from the pass, it would hold three.
  EXPECT_EQ(both->size(), 2u);
  EXPECT_EQ(*both, *strict);
}

TEST(RecordText, WritesWhatTheJsonWriterWrites) {
  IncomingMessage plain{"hi", "10:00:00", "bob", true};
  // Covers the short escapes, control characters without one, 0x7f, a NUL and text beyond ASCII.
  // The NUL is added as a separate string because a literal would end there. The size is the
  // largest 64-bit value.
  IncomingMessage full{"q\" b\\ / \b\f\n\r\t \x01\x1f\x7f nul" + std::string(1, '\0') + " Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80",
                       "23:59:59", "J\xC3\xBCrgen", false, std::string(64, 'a'), "outgoing", "file",
                       FileMeta{"r\xC3\xA9sum\xC3\xA9 \"1\".pdf", 18446744073709551615ull, "/home/\x1b/x", "ff", true},
                       "0011223344556677", "delivered"};
  // Leaves out the optional members inside the file data as well as in the record, so the writers
  // must agree on which keys to drop.
  IncomingMessage meta_min{"sent a (1 B)", "t", "you", true, std::nullopt, "system", std::nullopt,
                           FileMeta{"a", 0, std::nullopt, "h", std::nullopt}};
  // Broken UTF-8 of several kinds: a stray 0xFF, a lead byte followed by a space, a sequence cut
  // off at the end, and an overlong form in the label. The test asks only that both writers treat
  // them alike.
  IncomingMessage invalid{"bad \xFF\xC3 end \xE2\x82", "t", "s\xC0\xAF", true};
  const std::vector<std::vector<IncomingMessage>> lists = {{}, {plain}, {full}, {plain, full, meta_min}, {invalid}};
  for (const auto& list : lists) {
    EXPECT_EQ(write_compact(list), json::dump_compact(to_json(list)));
    EXPECT_EQ(write_pretty(list), json::dump_pretty(to_json(list)));
    for (const auto& m : list) EXPECT_EQ(write_compact(m), json::dump_compact(to_json(m)));
  }
}

// The load's answer in parts: cut at the writer's places, the parts are
// lists that hold the records in order; the last one is about the newest
// part's length, every earlier one but the first about a part's (longer by
// less than a record).
TEST(CompactListWriter, CutsBetweenRecordsIntoPartsOfTheAskedLengths) {
  std::vector<IncomingMessage> records;
  for (int i = 0; i < 300; ++i) {
    // The text holds the punctuation that separates records, so a cut placed by looking for such
    // characters would land inside a string.
    std::string body = "row " + std::to_string(i) + R"(: a "quote", a comma, ] and }, [{ and \ )";
    if (i == 150) body += std::string(3000, 'x');  // longer than a part
    IncomingMessage m{body, "10:00:00", i % 2 ? "you" : "bob", true};
    // Every seventh record also carries a nested object, with brackets and braces inside its
    // texts.
    if (i % 7 == 0) m.file_meta = FileMeta{"a,b].pdf", 12, "/x/{y}", "ff", true};
    records.push_back(std::move(m));
  }
  std::string text = write_compact(records);
  constexpr std::size_t kNewest = 500, kPart = 2000;
  // The empty list and the single record are too short to be cut and must come back whole.
  const std::vector<std::vector<IncomingMessage>> lists = {{}, {records.front()}, records};
  for (const auto& list : lists) {
    std::string file = write_compact(list);
    CompactListWriter writer;
    ASSERT_TRUE(read_history_text(file, writer).ok());
    // Finishing uses the writer up, so every list gets a new one.
    CompactList answer = std::move(writer).finish_in_parts(kNewest, kPart);
    EXPECT_EQ(answer.text, write_compact(list));

    std::vector<IncomingMessage> joined;
    // Skips the opening bracket; from here on, `from` is the first byte of a part's first record.
    std::size_t from = 1;
    // n cuts make n + 1 parts, so the loop runs once more than there are cuts.
    for (std::size_t k = 0; k <= answer.cuts.size(); ++k) {
      // A cut is the index of the comma between two records, and the last part ends before the
      // closing bracket. In "[a,b]" with a cut at 2, the parts are "a" and "b".
      const std::size_t to = k < answer.cuts.size() ? answer.cuts[k] : answer.text.size() - 1;
      // Allows an empty part, which the empty list needs: in "[]" both ends are 1.
      ASSERT_LT(from, to + 1);
      if (k < answer.cuts.size()) { ASSERT_EQ(answer.text[to], ',') << "cut " << k; }
      const std::string part = "[" + answer.text.substr(from, to - from) + "]";
      auto read_part = read_incoming_messages_text(part);
      ASSERT_TRUE(read_part.ok()) << "part " << k << ": " << read_part.error();
      // An answer without cuts is one short list, for which no length was promised.
      if (!answer.cuts.empty()) {
        const bool newest = k == answer.cuts.size(), first = k == 0;
        const std::size_t asked = newest ? kNewest : kPart;
        // The first part holds the oldest records, whatever is left over, and may therefore be
        // shorter than asked.
        if (!first) { EXPECT_GE(part.size(), asked) << "part " << k; }
        // Longer than asked by less than its first record (the long one's 3 KB).
        EXPECT_LT(part.size(), asked + 3200) << "part " << k;
      }
      joined.insert(joined.end(), read_part->begin(), read_part->end());
      from = to + 1;
    }
    // Joined in order, the parts must give back every record once, with none lost or repeated at a
    // cut.
    EXPECT_EQ(joined, list);
  }
  // The long history is cut into many parts.
  CompactListWriter writer;
  ASSERT_TRUE(read_history_text(text, writer).ok());
  // 300 records of over 100 bytes each make more than 30,000 bytes, so parts of about 2000 need
  // far more than five cuts. Without this check, a writer that never cut would skip the length
  // checks above unnoticed.
  EXPECT_GT(std::move(writer).finish_in_parts(kNewest, kPart).cuts.size(), 5u);
}

}  // namespace

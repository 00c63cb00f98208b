/*
 * Covers the contact book from its JSON text up to the commands that change it. Parser, writer and
 * lookups are tested on plain values; add_contact and bind_last_unbound_sender work on
 * contacts.json in the fixture's directory. A bind joins two sources, the 32-byte key waiting in
 * state.pending_unbound_sender and the contact found by label, and on success it empties the slot
 * and saves the key as hex. Rejected commands are checked for what they leave behind as much as
 * for their text: the file, and for a failed bind the pending key, must stay as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/shell/app_state.hpp"
#include "desktop/stores/audit_log.hpp"
#include "desktop/stores/contacts.hpp"
#include "desktop/stores/tests/store_fixture.hpp"
#include "desktop/stores/tests/test_keys.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Spells out the hex of a key filled with one byte: repeat("ab", 32) is the 64 digits of 32 bytes
// 0xAB. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The test framework builds a new fixture object for each test, so a pending key or a poisoned
// lock in state cannot leak into the next one.
struct ContactsTest : StoreTest {
  shell::AppState state;
  // Goes back to the path at each call, so a check made after a command sees what was saved.
  std::vector<Contact> book() { return load_contacts(file("contacts.json")); }
  // A limit of 1 fetches the newest entry. A failed read and an empty log both give "", which
  // matches none of the expected "category/event" texts, so either one fails the comparison.
  std::string last_audit_event() {
    auto entries = read_audit_log(app, 1);
    return entries.ok() && !entries->empty() ? (*entries)[0].category + "/" + (*entries)[0].event : "";
  }
  // Plays the part of a message from an unknown sender. The second dereference reaches the
  // optional itself, so the assignment also fills an empty slot. The lock is held by a temporary
  // that ends with the statement, leaving it free for the bind that follows.
  void set_pending(std::uint8_t fill) {
    ByteArray<32> key;
    key.fill(fill);
    **state.pending_unbound_sender.lock() = key;
  }
};

TEST(ContactBookReader, AcceptedAndRefusedForms) {
  // Besides objects the parser takes arrays by position: a book is an array whose first element
  // lists the contacts, and a contact is label, address and an optional key. Thus [] is an empty
  // book, but [[],[]] has one element too many and ["a"] lacks the address. Unknown members are
  // ignored, while a repeated known member or a wrong type voids the whole book.
  struct Case {
    const char* text;
    std::optional<std::size_t> count;  // nothing: invalid book
  } cases[] = {
      {R"({"contacts":[{"label":"a","address":"x"}]})", 1},
      {R"({})", 0},
      {R"({"other":1,"contacts":[]})", 0},
      {R"([])", 0},
      {R"([[{"label":"a","address":"x"},["b","y"],["c","z","ab"],["d","w",null]]])", 4},
      {R"({"contacts":[{"label":"a","address":"x","signing_pub":null,"extra":true}]})", 1},
      {R"({"contacts":[],"contacts":[]})", std::nullopt},
      {R"({"contacts":[{"label":"a","label":"b","address":"x"}]})", std::nullopt},
      {R"({"contacts":[{"label":"a"}]})", std::nullopt},
      {R"({"contacts":[{"label":1,"address":"x"}]})", std::nullopt},
      {R"({"contacts":[{"label":"a","address":"x","signing_pub":5}]})", std::nullopt},
      {R"({"contacts":[["a"]]})", std::nullopt},
      {R"([[],[]])", std::nullopt},
      {R"({"contacts":{}})", std::nullopt},
      {R"({"contacts":[]} trailing)", std::nullopt},
      {R"("contacts")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto book = parse_contact_book(c.text);
    // Compared before the size, because a refused text (nothing) and a valid empty book (0) must
    // not be mixed up.
    ASSERT_EQ(book.has_value(), c.count.has_value()) << c.text;
    if (book) {
      EXPECT_EQ(book->size(), *c.count) << c.text;
    }
  }
}

TEST(ContactBookWriter, PrettyWithSigningKeyOnlyWhenBound) {
  // One unbound and one bound contact: the first has to lose the signing_pub member altogether
  // instead of getting a null.
  std::vector<Contact> contacts{{"a", "addr-a", std::nullopt}, {"b", "addr-b", "ab01"}};
  EXPECT_EQ(serialize_contact_book(contacts),
            "{\n  \"contacts\": [\n    {\n      \"label\": \"a\",\n      \"address\": \"addr-a\"\n    },\n"
            "    {\n      \"label\": \"b\",\n      \"address\": \"addr-b\",\n      \"signing_pub\": \"ab01\"\n"
            "    }\n  ]\n}");
  // The round trip shows that the left-out member comes back as an absent key.
  EXPECT_EQ(parse_contact_book(serialize_contact_book(contacts)), contacts);
}

TEST(ContactLookup, LabelExactSigningKeyIgnoresAsciiCase) {
  // The two equal labels, and two keys that differ in case alone, show that the first match in
  // book order wins: "abCD" fits both a2 and a3 and yields a2. The unbound contact in front must
  // be passed over, and "abc" must not match as a prefix.
  std::vector<Contact> contacts{{"Bob", "a1", std::nullopt}, {"bob", "a2", "ABcd"}, {"bob", "a3", "abcd"}};
  EXPECT_EQ(find_contact_by_label(contacts, "bob")->address, "a2");
  EXPECT_EQ(find_contact_by_label(contacts, "BOB"), nullptr);
  EXPECT_EQ(find_contact_by_signing_pub(contacts, "abCD")->address, "a2");
  EXPECT_EQ(find_contact_by_signing_pub(contacts, "abc"), nullptr);
}

TEST_F(ContactsTest, AddAppendsInOrderStoresAddressAsGivenAndAudits) {
  std::string alice = fresh_address();
  // White space around an address passes the check, yet the text is saved with it, as the
  // comparison with padded below requires.
  std::string padded = "  " + fresh_address() + "\n";
  std::string hybrid = fresh_hybrid_address();
  ASSERT_TRUE(add_contact(app, "alice", alice).ok());
  EXPECT_EQ(last_audit_event(), "contact/added");
  ASSERT_TRUE(add_contact(app, "Alice", padded).ok());  // differs only in case: a new contact
  ASSERT_TRUE(add_contact(app, "", hybrid).ok());       // empty label accepted as given
  ASSERT_TRUE(add_contact(app, "again", alice).ok());   // same address under another label
  auto contacts = book();
  ASSERT_EQ(contacts.size(), 4u);
  EXPECT_EQ(contacts[0], (Contact{"alice", alice, std::nullopt}));
  EXPECT_EQ(contacts[1].address, padded);
  EXPECT_EQ(contacts[2].address, hybrid);
  auto listed = list_contacts(app);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 4u);
  // Comparing the whole object also proves that an unbound contact is listed without a signing_pub
  // member.
  EXPECT_EQ((*listed)[0], Json::parse(R"({"label":"alice","address":")" + alice + R"("})"));
  auto entries = read_audit_log(app, std::nullopt);
  // Entry 0 is the latest add. The audit details name the label and leave out the address.
  EXPECT_EQ((*entries)[0].details, Json::parse(R"({"label":"again"})"));
}

TEST_F(ContactsTest, AddRejections) {
  ASSERT_TRUE(add_contact(app, "alice", fresh_address()).ok());
  std::string before = read(file("contacts.json"));
  // The length in the message counts characters and not bytes: "velmora:" has 8, and the ü adds
  // one although it takes two bytes in UTF-8, hence 9. The last row pairs a taken label with a
  // valid address, so the label alone is what gets refused.
  struct Case {
    std::string label, address, error;
  } cases[] = {
      {"x", "velmora:", "invalid address — expected 'velmora:view:spend' (got 8 chars)"},
      {"x", "velmora:ü", "invalid address — expected 'velmora:view:spend' (got 9 chars)"},
      {"x", "", "invalid address — expected 'velmora:view:spend' (got 0 chars)"},
      {"alice", fresh_address(), "contact 'alice' already exists"},
  };
  for (const auto& c : cases) {
    auto r = add_contact(app, c.label, c.address);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Raw bytes are compared, so even a rewrite with the same contacts but another layout would be
  // noticed.
  EXPECT_EQ(read(file("contacts.json")), before);
}

TEST_F(ContactsTest, UnreadableBookIsNotOverwrittenByAdd) {
  const std::string corrupt = R"({"contacts":[{"label":"a","address":"x"},)";  // cut short
  put(file("contacts.json"), corrupt);
  EXPECT_TRUE(book().empty());  // readers see an empty book
  // The add has to tell a broken book from an empty one. If it relied on the lenient view that
  // book() gives, it would save a book holding bob alone, and the damaged but perhaps recoverable
  // text would be gone.
  auto r = add_contact(app, "bob", fresh_address());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("refusing to overwrite"), std::string::npos) << r.error();
  EXPECT_EQ(read(file("contacts.json")), corrupt);
}

TEST_F(ContactsTest, NullSigningKeyReadsUnboundAndIsLeftOutWhenSaved) {
  put(file("contacts.json"), R"({"contacts":[{"label":"a","address":"x","signing_pub":null}]})");
  ASSERT_EQ(book().size(), 1u);
  EXPECT_FALSE(book()[0].signing_pub.has_value());
  ASSERT_TRUE(add_contact(app, "b", fresh_address()).ok());
  // Saving rewrites the whole book, the old contact included. Both contacts are unbound, so the
  // member name may not occur anywhere in the file.
  EXPECT_EQ(read(file("contacts.json")).find("signing_pub"), std::string::npos);
}

TEST_F(ContactsTest, BindTakesThePendingKeyOnce) {
  ASSERT_TRUE(add_contact(app, "alice", fresh_address()).ok());
  // 0xAB has letters in its hex form, so the check below also fixes the digits as lower case.
  set_pending(0xAB);
  ASSERT_TRUE(bind_last_unbound_sender(app, state, "alice").ok());
  EXPECT_EQ(book()[0].signing_pub, repeat("ab", 32));
  EXPECT_EQ(last_audit_event(), "contact/bound");
  // The contact still exists; what is missing now is the key, because the first bind emptied the
  // slot.
  auto again = bind_last_unbound_sender(app, state, "alice");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kNoUnboundSenderText);
}

TEST_F(ContactsTest, MisspeltLabelPutsTheKeyBackForTheNextBind) {
  ASSERT_TRUE(add_contact(app, "alice", fresh_address()).ok());
  set_pending(0x01);
  auto wrong = bind_last_unbound_sender(app, state, "alcie");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "unknown contact 'alcie'");
  // Looks at the slot itself before the retry; the second bind succeeds without a new set_pending.
  EXPECT_TRUE((*state.pending_unbound_sender.lock())->has_value());
  ASSERT_TRUE(bind_last_unbound_sender(app, state, "alice").ok());
  EXPECT_EQ(book()[0].signing_pub, repeat("01", 32));
}

TEST_F(ContactsTest, BindGoesToTheFirstOfTwoEqualLabelsAndReplacesAnEarlierKey) {
  // The first "a" already has a key, which must be replaced; the second "a" must stay unbound, and
  // "b" must keep its "00".
  put(file("contacts.json"),
      R"({"contacts":[{"label":"a","address":"x","signing_pub":"00"},{"label":"a","address":"y"},{"label":"b","address":"z","signing_pub":"00"}]})");
  set_pending(0x22);
  ASSERT_TRUE(bind_last_unbound_sender(app, state, "a").ok());
  auto contacts = book();
  EXPECT_EQ(contacts[0].signing_pub, std::string(64, '2'));
  EXPECT_FALSE(contacts[1].signing_pub.has_value());
  EXPECT_EQ(contacts[2].signing_pub, "00");
}

TEST_F(ContactsTest, BindOnUnreadableBookAnswersUnknownAndKeepsKeyAndFile) {
  put(file("contacts.json"), "garbage");
  set_pending(0x33);
  auto r = bind_last_unbound_sender(app, state, "a");
  ASSERT_FALSE(r.ok());
  // With no contact readable, the bind answers as it would for a misspelt label, not with a parse
  // error. It must save nothing, or the unreadable text would be lost.
  EXPECT_EQ(r.error(), "unknown contact 'a'");
  EXPECT_TRUE((*state.pending_unbound_sender.lock())->has_value());
  EXPECT_EQ(read(file("contacts.json")), "garbage");
}

TEST_F(ContactsTest, PoisonedPendingSenderLockRejects) {
  try {
    // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned. A
    // later command then gets an error result to pass on instead of state left half changed.
    auto g = state.pending_unbound_sender.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto r = bind_last_unbound_sender(app, state, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace halvorstine::stores::test

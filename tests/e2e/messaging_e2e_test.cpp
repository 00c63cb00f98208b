// Two or three installations, each a headless host with its own HOME and
// XDG_DATA_HOME, that reach each other only through real relays on
// 127.0.0.1: text, binding, receipts, typing, files, concurrency, outages,
// offline delivery, the SOCKS5 mode, a dead relay, the history, and what a
// relay's replay of its stored events does to the inbox.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "core/address.hpp"
#include "core/session/session_store.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/random.hpp"
#include "tests/support/headless_installation.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace std::chrono_literals;
using Json = json::Json;
namespace fs = std::filesystem;
namespace ht = halvorstine::testing;

namespace {

constexpr auto kWait = 120s;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One installation and what the tests need to know of it.
struct Peer {
  explicit Peer(ht::HeadlessInstallation::Options options = {})
      : host(std::make_unique<ht::HeadlessInstallation>(std::move(options))) {
    auto info = host->call("generate_identity");
    EXPECT_TRUE(info.ok()) << info.error();
    address = (*info)["address"].get<std::string>();
    auto keys = json::parse_strict(slurp(host->data_dir() / "keys.json"));
    signing_pub = (*keys)["signing_public"].get<std::string>();
  }

  Json ok(const std::string& cmd, const Json& args = Json::object(), std::chrono::milliseconds limit = kWait) {
    auto r = host->call(cmd, args, limit);
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error();
    return r.ok() ? *r : Json();
  }
  std::string rejected(const std::string& cmd, const Json& args = Json::object()) {
    auto r = host->call(cmd, args, kWait);
    EXPECT_FALSE(r.ok()) << cmd << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? "" : r.error();
  }

  // The next event of that name whose payload satisfies `pred`; earlier ones are taken.
  std::optional<Json> next(const std::string& name, const std::function<bool(const Json&)>& pred,
                           std::chrono::milliseconds limit = kWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto e = host->wait_for_event(name, left);
      if (!e) return std::nullopt;
      if (pred(*e)) return e;
    }
    return std::nullopt;
  }
  std::optional<Json> message(const std::string& text, std::chrono::milliseconds limit = kWait) {
    return next("message", [&](const Json& m) { return m["plaintext"] == text; }, limit);
  }
  // A "message" event with that text, taken or not: for messages whose
  // handlers run side by side and may report in any order.
  bool got_message(const std::string& text, std::chrono::milliseconds limit = kWait) {
    return host->wait_for_event_matching("message", [&](const Json& m) { return m["plaintext"] == text; }, limit)
        .has_value();
  }
  bool connected(std::chrono::milliseconds limit = kWait) {
    return next("connection", [](const Json& c) { return c["status"] == "connected"; }, limit).has_value();
  }
  void listen(const std::string& expected = "listening on 1 relay(s)") {
    EXPECT_EQ(ok("start_listener"), Json(expected));
    ASSERT_TRUE(connected());
  }

  // Every event of a name seen so far (taken or not).
  std::vector<Json> seen(const std::string& name) const {
    std::vector<Json> out;
    for (auto& line : host->other_lines())
      if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
    return out;
  }
  std::size_t count_messages(const std::string& text) const {
    std::size_t n = 0;
    for (auto& m : seen("message")) n += m["plaintext"] == text;
    return n;
  }

  // The program starts again: a new process on a copy of the same files.
  void restart_on_same_files() {
    auto old_data = host->data_dir();
    auto fresh = std::make_unique<ht::HeadlessInstallation>();
    fs::create_directories(fresh->data_dir());
    for (auto& e : fs::directory_iterator(old_data))
      fs::copy(e.path(), fresh->data_dir() / e.path().filename(), fs::copy_options::recursive);
    host = std::move(fresh);
  }

  std::unique_ptr<ht::HeadlessInstallation> host;
  std::string address, signing_pub;
};

Json args(std::initializer_list<std::pair<const std::string, Json>> kv) {
  Json j = Json::object();
  for (auto& [k, v] : kv) j[k] = v;
  return j;
}

// Two installations on one relay that know each other by address.
class TwoInstallations : public ::testing::Test {
 protected:
  void SetUp() override {
    ht::RelayOptions options;
    // A 5 MiB file travels as one event of about 10.5 million hex digits.
    options.max_content = 16u << 20;
    options.log_file = (log_dir.path() / "relay.log").string();
    relay = ht::RelayPeer::start(options);
    for (auto* p : {&alice, &bob}) p->ok("set_relays", args({{"urls", Json::array({relay.url()})}}));
    alice.ok("add_contact", args({{"label", "Bob"}, {"address", bob.address}}));
    bob.ok("add_contact", args({{"label", "Alice"}, {"address", alice.address}}));
  }

  // Both listen; each binds the other after the first text.
  void introduce() {
    alice.listen();
    bob.listen();
    alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "hello bob"}}));
    ASSERT_TRUE(bob.message("hello bob"));
    bob.ok("bind_last_unbound_sender", args({{"contactLabel", "Alice"}}));
    bob.ok("send_message", args({{"contactLabel", "Alice"}, {"body", "hello alice"}}));
    ASSERT_TRUE(alice.message("hello alice"));
    alice.ok("bind_last_unbound_sender", args({{"contactLabel", "Bob"}}));
  }

  // One text each way between bound contacts, each answered by its delivered
  // receipt. Bob's text goes first: Alice's receipt for it holds the session
  // lock until its session is saved, so her own text, sent once Bob saw that
  // receipt, is answered only after that save. When Bob's receipt for it is
  // in, nothing of Alice's is in flight and her sessions.json is final.
  void settle() {
    auto settled = [](Peer& from, Peer& to, const std::string& to_label, const std::string& text) {
      auto id = from.ok("send_message", args({{"contactLabel", to_label}, {"body", text}}));
      ASSERT_TRUE(to.message(text));
      ASSERT_TRUE(from.next("receipt", [&](const Json& r) { return r["msg_id"] == id; })) << text;
    };
    settled(bob, alice, "Alice", "settle b");
    settled(alice, bob, "Bob", "settle a");
  }

  std::size_t published_events() const {
    std::size_t n = 0;
    std::istringstream in(slurp(log_dir.path() / "relay.log"));
    for (std::string line; std::getline(in, line);) n += line.rfind("[\"EVENT\"", 0) == 0;
    return n;
  }

  ht::TempDir log_dir;
  ht::RelayPeer relay;
  Peer alice, bob;
};

}  // namespace

TEST_F(TwoInstallations, TextBindingReceiptsAndTyping) {
  alice.listen();
  bob.listen();
  auto id = alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "first"}}));
  auto first = bob.message("first");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["sender_label"], "?" + alice.signing_pub.substr(0, 8));
  EXPECT_EQ((*first)["sender_pub_hex"], alice.signing_pub);
  EXPECT_EQ((*first)["msg_id"], id);
  // An unknown sender gets no delivered receipt.
  bob.ok("bind_last_unbound_sender", args({{"contactLabel", "Alice"}}));
  bob.ok("send_message", args({{"contactLabel", "Alice"}, {"body", "hi"}}));
  ASSERT_TRUE(alice.message("hi"));
  alice.ok("bind_last_unbound_sender", args({{"contactLabel", "Bob"}}));

  auto second = alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "second"}}));
  auto labelled = bob.message("second");
  ASSERT_TRUE(labelled);
  EXPECT_EQ((*labelled)["sender_label"], "Alice");
  auto delivered = alice.next("receipt", [&](const Json& r) { return r["msg_id"] == second; });
  ASSERT_TRUE(delivered);
  EXPECT_EQ(json::dump_compact(*delivered),
            R"({"from_label":"Bob","msg_id":)" + json::dump_compact(second) + R"(,"kind":"delivered"})");
  bob.ok("mark_read", args({{"msgId", second}, {"contactLabel", "Alice"}}));
  auto read = alice.next("receipt", [&](const Json& r) { return r["kind"] == "read"; });
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["msg_id"], second);

  alice.ok("typing_ping", args({{"contactLabel", "Bob"}}));
  auto typing = bob.next("typing", [](const Json&) { return true; });
  ASSERT_TRUE(typing);
  EXPECT_EQ(json::dump_compact(*typing), R"({"from_label":"Alice","ttl_secs":5})");

  EXPECT_EQ(alice.rejected("send_message", args({{"contactLabel", "bob"}, {"body", "x"}})), "unknown contact 'bob'");
  EXPECT_TRUE(alice.seen("error").empty()) << Json(alice.seen("error")).dump();
  EXPECT_TRUE(bob.seen("error").empty()) << Json(bob.seen("error")).dump();
}

TEST_F(TwoInstallations, FilesOfZeroOneAndFiveMebibytes) {
  introduce();
  struct Case {
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {{"empty.txt", 0}, {"one.bin", 1u << 20}, {"cap.bin", 5u << 20}};
  for (const auto& c : cases) {
    Bytes content = crypto::os_random_bytes(c.size);
    fs::path source = alice.host->home() / c.name;
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    auto sent = alice.ok("send_file", args({{"contactLabel", "Bob"}, {"filePath", source.string()}}), 300s);
    std::string digest = crypto::hex_encode(crypto::sha256(content));
    EXPECT_EQ(sent["sha256_hex"], digest);
    EXPECT_EQ(sent["size"], c.size);
    auto got = bob.next("file_received", [&](const Json& f) { return f["filename"] == c.name; }, 300s);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ((*got)["sha256_ok"], true);
    EXPECT_EQ((*got)["sha256_hex"], digest);
    EXPECT_EQ((*got)["from_label"], "Alice");
    auto saved = slurp((*got)["saved_path"].get<std::string>());
    EXPECT_EQ(crypto::hex_encode(crypto::sha256(as_bytes(saved))), digest);
    EXPECT_EQ(saved, std::string(content.begin(), content.end()));
  }
  // The same name again: saved beside the first.
  alice.ok("send_file", args({{"contactLabel", "Bob"}, {"filePath", (alice.host->home() / "empty.txt").string()}}));
  auto second = bob.next("file_received", [](const Json& f) { return f["filename"] == "empty.txt"; }, 300s);
  ASSERT_TRUE(second);
  EXPECT_EQ(fs::path((*second)["saved_path"].get<std::string>()).filename(), "empty (2).txt");

  // One byte over the cap: refused, nothing published, the sessions untouched.
  fs::path over = alice.host->home() / "over.bin";
  std::ofstream(over, std::ios::binary) << std::string((5u << 20) + 1, 'x');
  auto events_before = published_events();
  EXPECT_GT(events_before, 0u);  // the files above were seen in the relay's log
  auto sessions_before = slurp(alice.host->data_dir() / "sessions.json");
  EXPECT_EQ(alice.rejected("send_file", args({{"contactLabel", "Bob"}, {"filePath", over.string()}})),
            "file too large: 5.0 MiB (max 5.0 MiB)");
  EXPECT_EQ(published_events(), events_before);
  EXPECT_TRUE(slurp(alice.host->data_dir() / "sessions.json") == sessions_before) << "sessions.json changed";
  EXPECT_EQ(alice.rejected("send_file", args({{"contactLabel", "Bob"}, {"filePath", "/dev/zero"}})),
            "read /dev/zero: not a regular file");
}

TEST_F(TwoInstallations, HostileFileMessagesWriteNothingOutsideTheDownloads) {
  introduce();
  // A text that begins with the file prefix is a file message for the
  // receiver; manifests below 128 bytes need a one-byte length, which is text.
  auto file_message = [](const std::string& manifest, const std::string& payload) {
    EXPECT_LT(manifest.size(), 128u);
    return "FILE1:01" + std::string(1, static_cast<char>(manifest.size())) + manifest + payload;
  };
  auto man = [](const std::string& name, std::size_t size) {
    return R"({"filename":)" + name + R"(,"size":)" + std::to_string(size) + R"(,"mime":"x","sha256_hex":"00"})";
  };
  struct Case {
    std::string body;
    std::string error;       // the start of the "error" event's text; empty: saved
    std::string saved_name;  // the name in the downloads folder when saved
  };
  const Case cases[] = {
      {file_message(man(R"("../x")", 3), "abc"), "", "x"},
      {file_message(man(R"("../../../escape")", 3), "abc"), "", "escape"},
      {file_message(man(R"("..\\..\\y")", 3), "abc"), "", "y"},
      {file_message(man(R"("..")", 3), "abc"), "FILE1:01 unsafe filename: invalid filename '..'", ""},
      {file_message(man(R"("a/..")", 3), "abc"), "FILE1:01 unsafe filename: filename 'a/..' has no basename", ""},
      {file_message(man(R"("a\u0000b")", 3), "abc"), "FILE1:01 unsafe filename: filename contains NUL byte", ""},
      {file_message(man(R"("z")", 9), "abc"), "FILE1:01 size mismatch: manifest 9 vs actual 3", ""},
      {file_message(man(R"("z")", 2), "abc"), "FILE1:01 size mismatch: manifest 2 vs actual 3", ""},
      {file_message(man(R"("z")", 5242881), "abc"), "FILE1:01 oversized: claimed 5242881 actual 3 (cap 5242880)", ""},
      {file_message(R"({"filename":"z","size":3})", "abc"), "FILE1:01 manifest JSON: ", ""},
      {"FILE1:01" + std::string(1, '\x14') + "{}", "FILE1:01 meta_len 20 exceeds body of 3 bytes", ""},
  };

  // Bob's home has no Downloads folder, so received files go to
  // ~/Halvorstine. Files where an escaping name would land hold known bytes;
  // every file outside the data directory is recorded before and after.
  const fs::path home = bob.host->home();
  const fs::path downloads = home / "Halvorstine";
  const fs::path data = bob.host->data_dir();
  for (const char* name : {"x", "escape", "y", "z"}) std::ofstream(home / name, std::ios::binary) << "keep";
  auto snapshot = [&] {
    std::map<fs::path, std::string> files;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == data) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory()) files[it->path()] = crypto::hex_encode(crypto::sha256(as_bytes(slurp(it->path()))));
    }
    return files;
  };
  const auto before = snapshot();

  std::set<std::string> saved;
  for (const auto& c : cases) {
    alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", c.body}}));
    if (c.error.empty()) {
      auto got = bob.next("file_received", [](const Json&) { return true; });
      ASSERT_TRUE(got) << c.saved_name;
      fs::path p = (*got)["saved_path"].get<std::string>();
      EXPECT_EQ(p, downloads / c.saved_name);
      EXPECT_EQ((*got)["filename"], c.saved_name);
      EXPECT_EQ(slurp(p), "abc");
      saved.insert(c.saved_name);
      continue;
    }
    auto err = bob.next("error", [](const Json&) { return true; });
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err->get<std::string>().rfind(c.error, 0), 0u) << err->dump();
  }

  // Outside the data directory only the saved files are new, all of them
  // directly in the downloads folder, and nothing that was there changed;
  // refused files left nothing behind, not even a temporary file.
  auto after = snapshot();
  for (const auto& [path, digest] : before) {
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_EQ(after[path], digest) << path;
    after.erase(path);
  }
  std::set<std::string> added;
  for (const auto& [path, digest] : after) {
    EXPECT_EQ(path.parent_path(), downloads) << path;
    added.insert(path.filename().string());
  }
  EXPECT_EQ(added, saved);
  EXPECT_EQ(added, (std::set<std::string>{"x", "escape", "y"}));
  // Only the introduction was shown as text: no hostile body became a message.
  EXPECT_EQ(bob.seen("message").size(), 1u);
}

TEST_F(TwoInstallations, TwentyConcurrentSendsWhileTheOtherSendsBack) {
  introduce();
  std::vector<std::int64_t> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(alice.host->send("send_message", args({{"contactLabel", "Bob"}, {"body", "a" + std::to_string(i)}})));
  std::vector<std::int64_t> back;
  for (int i = 0; i < 5; ++i)
    back.push_back(bob.host->send("send_message", args({{"contactLabel", "Alice"}, {"body", "b" + std::to_string(i)}})));
  for (auto id : calls) EXPECT_TRUE(alice.host->await(id, 300s).ok());
  for (auto id : back) EXPECT_TRUE(bob.host->await(id, 300s).ok());
  // Messages arrive in any order: poll what was seen rather than take events in turn.
  auto all_seen = [](Peer& p, const std::string& prefix, int n, std::size_t receipts) {
    auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (int i = 0; i < n && all; ++i) all = p.count_messages(prefix + std::to_string(i)) > 0;
      if (all && p.seen("receipt").size() >= receipts) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(all_seen(bob, "a", 20, 0));
  // Alice also waits for the 20 delivered receipts (the introduction brought
  // none, neither side was bound yet): then all traffic has been handled.
  ASSERT_TRUE(all_seen(alice, "b", 5, 20));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bob.count_messages("a" + std::to_string(i)), 1u) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(alice.count_messages("b" + std::to_string(i)), 1u) << i;
  EXPECT_TRUE(alice.seen("error").empty()) << Json(alice.seen("error")).dump();
  EXPECT_TRUE(bob.seen("error").empty()) << Json(bob.seen("error")).dump();
}

// A send that no relay took keeps its message number used; the next
// message arrives all the same, without an error at the recipient.
TEST_F(TwoInstallations, RelayDownThenBack) {
  introduce();
  // Nothing may change the file while it is compared.
  ASSERT_NO_FATAL_FAILURE(settle());
  auto sessions = alice.host->data_dir() / "sessions.json";
  std::string before = slurp(sessions);
  relay.stop();
  ASSERT_TRUE(bob.next("connection", [](const Json& c) { return c["status"] != "connected"; }));
  auto err = alice.rejected("send_message", args({{"contactLabel", "Bob"}, {"body", "lost"}}));
  EXPECT_EQ(err.rfind("relay publish: ", 0), 0u) << err;
  EXPECT_FALSE(slurp(sessions) == before) << "the advanced session was not kept";  // not printed: it holds keys
  relay.restart();
  ASSERT_TRUE(bob.connected());
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "found"}}));
  ASSERT_TRUE(bob.message("found"));
  EXPECT_EQ(bob.count_messages("lost"), 0u);
  EXPECT_TRUE(bob.seen("error").empty()) << Json(bob.seen("error")).dump();
}

TEST_F(TwoInstallations, OfflineRecipientThenRestartWithoutDuplicates) {
  introduce();
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(bob.host->stop(), 0);
  std::vector<Json> offline_ids;
  for (int i = 0; i < 5; ++i)
    offline_ids.push_back(
        alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "offline " + std::to_string(i)}})));
  // Bob's installation starts again: a new process on the same files.
  bob.restart_on_same_files();
  bob.listen();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bob.got_message("offline " + std::to_string(i))) << i;
  // The introduction and the settling texts come again from the relay and
  // are not shown again.
  EXPECT_EQ(bob.seen("message").size(), 5u) << Json(bob.seen("message")).dump();
  // Bob shuts down at once: the shutdown waits for the delivered receipts
  // still on their way, so Alice gets one for each message.
  EXPECT_EQ(bob.host->stop(), 0);
  for (const auto& id : offline_ids)
    ASSERT_TRUE(alice.host->wait_for_event_matching("receipt", [&](const Json& r) { return r["msg_id"] == id; }, kWait));
  EXPECT_TRUE(bob.seen("error").empty()) << Json(bob.seen("error")).dump();
  bob.restart_on_same_files();
  bob.listen();
  auto marker = alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "marker"}}));
  ASSERT_TRUE(bob.message("marker"));
  ASSERT_TRUE(alice.host->wait_for_event_matching("receipt", [&](const Json& r) { return r["msg_id"] == marker; }, kWait));
  EXPECT_EQ(bob.seen("message").size(), 1u) << Json(bob.seen("message")).dump();
  EXPECT_TRUE(bob.seen("error").empty()) << Json(bob.seen("error")).dump();
}

TEST_F(TwoInstallations, HistorySavedLoadedAndSearched) {
  Json rows = Json::array();
  auto row = [](std::string text, std::string label, std::string direction, std::optional<std::string> kind) {
    Json r = args({{"plaintext", text}, {"timestamp", "10:00:00"}, {"sender_label", label}, {"sig_ok", true},
                   {"sender_pub_hex", nullptr}, {"direction", direction}});
    if (kind) r["kind"] = *kind;
    return r;
  };
  rows.push_back(row("Hello there", "Bob", "incoming", "text"));                       // 0
  rows.push_back(row("gr\xC3\xB6\xC3\x9F" "e: 5", "you", "outgoing", "text"));        // 1: größe: 5
  rows.push_back(row("aaaa", "Bob", "incoming", "text"));                              // 2
  rows.push_back(row("\xC3\x9C" "ber \xC3\xBC" "ber", "Bob", "incoming", std::nullopt));  // 3: Über über
  Json file = row("sent a file", "Bob", "incoming", "file");                           // 4
  file["file_meta"] = args({{"filename", "Report.PDF"}, {"size", 3}, {"sha256_hex", "00"}});
  rows.push_back(file);

  EXPECT_EQ(alice.ok("load_history"), Json::array());
  EXPECT_FALSE(fs::exists(alice.host->data_dir() / "messages.json"));
  alice.ok("save_history", args({{"messages", rows}}));
  auto loaded = alice.ok("load_history");
  ASSERT_EQ(loaded.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(loaded[i]["plaintext"], rows[i]["plaintext"]) << i;
    EXPECT_FALSE(loaded[i].contains("sender_pub_hex")) << i;  // null is left out
  }
  EXPECT_EQ(loaded[4]["file_meta"]["filename"], "Report.PDF");
  auto file_path = alice.host->data_dir() / "messages.json";
  EXPECT_EQ(fs::status(file_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // One hit written out whole: the keys in order, "kind" kept.
  EXPECT_EQ(json::dump_compact(alice.ok("search_messages", args({{"query", " AA "}}))),
            R"([{"msg_idx":2,"timestamp":"10:00:00","direction":"incoming","sender_label":"Bob","plaintext":"aaaa",)"
            R"("kind":"text","match_ranges":[[0,2],[1,3],[2,4]]}])");
  // The rest as (index, byte ranges) in the order answered: newest first.
  struct Case {
    std::string query;
    Json sender_filter;
    Json limit;
    std::string expected;
  };
  const Case cases[] = {
      {"5", nullptr, nullptr, "1:[[9,10]]"},
      {"\xC3\xBC" "ber", nullptr, nullptr, "3:[[6,11]]"},
      {"\xC3\x9C" "ber", nullptr, nullptr, "3:[[0,5]]"},
      {"E", nullptr, nullptr, "4:[[1,2],[10,11]] 3:[[3,4],[9,10]] 1:[[6,7]] 0:[[1,2],[8,9],[10,11]]"},
      {"e", nullptr, 2, "4:[[1,2],[10,11]] 3:[[3,4],[9,10]]"},
      {"e", nullptr, 0, "4:[[1,2],[10,11]]"},
      {"e", "you", nullptr, "1:[[6,7]]"},
      {"e", "bob", nullptr, ""},
      {"report", nullptr, nullptr, "4:[]"},
      {" \t ", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto hits = alice.ok("search_messages",
                         args({{"query", c.query}, {"senderFilter", c.sender_filter}, {"limit", c.limit}}));
    std::string got;
    for (const auto& h : hits) {
      if (!got.empty()) got += ' ';
      got += json::dump_compact(h["msg_idx"]) + ":" + json::dump_compact(h["match_ranges"]);
    }
    EXPECT_EQ(got, c.expected) << c.query << " " << c.sender_filter.dump() << " " << c.limit.dump();
  }
  auto no_kind = alice.ok("search_messages", args({{"query", "ber"}, {"limit", 0}}));
  ASSERT_EQ(no_kind.size(), 1u);
  EXPECT_FALSE(no_kind[0].contains("kind"));

  // A history that is not UTF-8 is refused by the load and the search alike;
  // a blank query does not read it.
  std::ofstream(file_path, std::ios::binary | std::ios::trunc) << "[\"\xFF\"]";
  auto unreadable = alice.rejected("load_history");
  EXPECT_EQ(unreadable.rfind("read " + file_path.string() + ": ", 0), 0u) << unreadable;
  EXPECT_EQ(alice.rejected("search_messages", args({{"query", "a"}})), unreadable);
  EXPECT_EQ(alice.ok("search_messages", args({{"query", "  "}})), Json::array());

  // A history that does not parse is kept aside before the next save.
  std::ofstream(file_path, std::ios::binary | std::ios::trunc) << "[{\"plaintext\": \"cut";
  EXPECT_EQ(alice.ok("load_history"), Json::array());
  alice.ok("save_history", args({{"messages", Json::array()}}));
  EXPECT_EQ(slurp(file_path), "[]");
  std::size_t kept = 0;
  for (auto& e : fs::directory_iterator(alice.host->data_dir()))
    if (e.path().filename().string().rfind("messages.json.unreadable-", 0) == 0) {
      ++kept;
      EXPECT_EQ(slurp(e.path()), "[{\"plaintext\": \"cut");
    }
  EXPECT_EQ(kept, 1u);
}

TEST(MessagingE2e, MaximumStealthThroughSocksToTheTlsRelay) {
  ht::TestCa ca;
  ht::RelayOptions options;
  options.tls = &ca;
  auto relay = ht::RelayPeer::start(options);
  auto socks = ht::SocksPeer::start();
  ht::HeadlessInstallation::Options trust;
  trust.extra_env = {{"SSL_CERT_FILE", ca.ca_file().string()}};
  Peer alice(trust), bob(trust);
  Json privacy = args({{"mode", "MaximumStealth"}, {"proxy_addr", socks.address()}, {"proxy_kind", "Tor"}});
  for (auto* p : {&alice, &bob}) {
    p->ok("set_relays", args({{"urls", Json::array({relay.url()})}}));
    p->ok("set_privacy_config", args({{"cfg", privacy}}));
  }
  alice.ok("add_contact", args({{"label", "Bob"}, {"address", bob.address}}));
  bob.ok("add_contact", args({{"label", "Alice"}, {"address", alice.address}}));
  alice.listen();
  bob.listen();
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "via the proxy"}}));
  ASSERT_TRUE(bob.message("via the proxy"));
  bob.ok("send_message", args({{"contactLabel", "Alice"}, {"body", "and back"}}));
  ASSERT_TRUE(alice.message("and back"));
  socks.stop();
  auto err = alice.rejected("send_message", args({{"contactLabel", "Bob"}, {"body", "no proxy"}}));
  EXPECT_EQ(err.rfind("relay publish: ", 0), 0u) << err;
}

TEST(MessagingE2e, ThreeRelaysOneDeadFanOutToTwo) {
  auto r1 = ht::RelayPeer::start();
  auto r2 = ht::RelayPeer::start();
  std::string dead = "ws://127.0.0.1:" + std::to_string(ht::free_port());
  Peer alice, bob, carol;
  for (auto* p : {&alice, &bob, &carol}) p->ok("set_relays", args({{"urls", Json::array({dead, r1.url(), r2.url()})}}));
  alice.ok("add_contact", args({{"label", "Bob"}, {"address", bob.address}}));
  alice.ok("add_contact", args({{"label", "Carol"}, {"address", carol.address}}));
  bob.listen("listening on 3 relay(s)");
  carol.listen("listening on 3 relay(s)");
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "to bob"}}));
  alice.ok("send_message", args({{"contactLabel", "Carol"}, {"body", "to carol"}}));
  ASSERT_TRUE(bob.message("to bob"));
  ASSERT_TRUE(carol.message("to carol"));
  // Each envelope comes from two live relays and is shown once.
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "marker"}}));
  ASSERT_TRUE(bob.message("marker"));
  EXPECT_EQ(bob.count_messages("to bob"), 1u);
  EXPECT_EQ(bob.count_messages("to carol"), 0u);
  EXPECT_GE(bob.seen("scanned").size(), 1u);  // Carol's envelope, not Bob's
  EXPECT_TRUE(bob.seen("error").empty()) << Json(bob.seen("error")).dump();
}

namespace {

// Publishes envelopes to a relay with seed_events.mjs, each event created
// at `created_at` (Unix seconds) or now.
void seed(const ht::RelayPeer& relay, const std::vector<core::Envelope>& envelopes,
          std::optional<std::int64_t> created_at = std::nullopt) {
  ht::TempDir dir;
  {
    std::ofstream out(dir / "contents.txt");
    for (const auto& e : envelopes) out << crypto::hex_encode(core::envelope_to_bytes(e)) << "\n";
  }
  std::vector<std::string> argv{"node", (ht::support_dir() / "seed_events.mjs").string(), "--url", relay.url(),
                                "--file", (dir / "contents.txt").string()};
  if (created_at) argv.insert(argv.end(), {"--created-at", std::to_string(*created_at)});
  ASSERT_TRUE(ht::run_output(argv).has_value()) << "seeding " << relay.url();
}

core::Envelope for_no_one() {
  core::InnerPayload payload;
  payload.ratchet_header = crypto::os_random_bytes(core::kRatchetHeaderBytes);
  payload.ratchet_ciphertext = crypto::os_random_bytes(32);
  return *core::seal_envelope_v1(core::generate_x25519_keypair().public_key, core::generate_x25519_keypair().public_key,
                                 payload, core::kEnvelopeFixedWord, 8);
}

// The first message of a sender nobody heard of, claiming the number 1001:
// its chain is stepped on as 1000 sealed messages would have done.
core::Envelope far_ahead(const core::PeerAddress& to, const std::string& text) {
  core::SessionStore theirs;
  auto signing = core::generate_signing_secret();
  EXPECT_TRUE(core::session_seal(theirs, to, as_bytes("1"), signing, 8).ok());
  auto& state = theirs.sessions.begin()->second;
  for (int i = 0; i < 999; ++i) {
    state.send_chain = core::chain_key_step(state.send_chain).first;
    state.send_count += 1;
  }
  return *core::session_seal(theirs, to, as_bytes(text), signing, 8);
}

// Until `peer` has seen `n` events of that name (taken or not).
bool seen_count(const Peer& peer, const std::string& name, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (peer.seen(name).size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::size_t kept_keys_in(const fs::path& sessions) {
  auto store = json::parse_strict(slurp(sessions));
  EXPECT_TRUE(store.ok());
  std::size_t n = 0;
  for (const auto& [key, state] : (*store)["sessions"].items())
    if (state.contains("skipped_message_keys")) n += state["skipped_message_keys"].size();
  return n;
}

}  // namespace

// A relay that keeps everything hands it all over again on every new
// subscription. Bob is first sent Alice's third message (his store keeps
// the keys of the first two, which went to another relay), then the first
// messages of 200 unknown senders who each claim the number 1001. The keys
// kept stay within the store's bound, the oldest (Alice's) going first; when
// Alice's first two messages reach Bob later, each is reported as lost
// rather than dropped in silence; and the envelopes Bob opened come again on
// every subscription, in this run and after a restart, without a sound.
TEST(MessagingE2e, DroppedKeysAreReportedAndCopiesOfOpenedEnvelopesStayQuiet) {
  ht::RelayOptions options;
  options.default_limit = 5000;  // every stored event, not the relay's usual 100
  auto relay = ht::RelayPeer::start(options);
  auto side = ht::RelayPeer::start(options);
  // The relay hands its stored events over newest first: an envelope for no
  // one, made an hour ago, comes last, and its "scanned" event tells that
  // everything before it from that relay was handled.
  auto an_hour_ago = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
  ASSERT_NO_FATAL_FAILURE(seed(relay, {for_no_one()}, an_hour_ago));

  Peer alice, bob;
  alice.ok("set_relays", args({{"urls", Json::array({side.url()})}}));
  bob.ok("set_relays", args({{"urls", Json::array({relay.url()})}}));
  alice.ok("add_contact", args({{"label", "Bob"}, {"address", bob.address}}));
  bob.listen();
  ASSERT_TRUE(seen_count(bob, "scanned", 1));
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "m1"}}));
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "m2"}}));
  alice.ok("set_relays", args({{"urls", Json::array({relay.url()})}}));
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "m3"}}));
  ASSERT_TRUE(bob.message("m3"));
  const auto sessions = bob.host->data_dir() / "sessions.json";
  EXPECT_EQ(kept_keys_in(sessions), 2u);

  auto address = core::parse_address(bob.address);
  ASSERT_TRUE(address.has_value());
  std::vector<core::Envelope> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(far_ahead(*address, "far " + std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(seed(relay, flood));
  ASSERT_TRUE(seen_count(bob, "message", 201));
  EXPECT_EQ(kept_keys_in(sessions), core::kMaxKeptKeysPerStore);
  EXPECT_LT(fs::file_size(sessions), 1'500'000u);  // 200 such senders made 47 MB before there was a bound
  EXPECT_TRUE(bob.seen("error").empty()) << Json(bob.seen("error")).dump();

  const std::string lost = "decrypt: ratchet decrypt failed: Schl\xC3\xBCssel der Nachricht nicht mehr vorhanden";
  auto replayed_quietly = [&](std::size_t scanned, std::size_t messages) {
    ASSERT_TRUE(seen_count(bob, "error", 2));
    ASSERT_TRUE(seen_count(bob, "scanned", scanned));
    EXPECT_EQ(bob.seen("error"), std::vector<Json>({Json(lost), Json(lost)}));
    EXPECT_EQ(bob.seen("message").size(), messages);
  };
  // Bob also listens to the other relay now: m1 and m2 arrive, their keys
  // long dropped; the first relay hands everything over again.
  bob.ok("set_relays", args({{"urls", Json::array({relay.url(), side.url()})}}));
  EXPECT_EQ(bob.ok("restart_listener"), Json("listening on 2 relay(s)"));
  ASSERT_NO_FATAL_FAILURE(replayed_quietly(2, 201));

  // The program starts again on the same files: the same.
  EXPECT_EQ(bob.host->stop(), 0);
  bob.restart_on_same_files();
  bob.listen("listening on 2 relay(s)");
  ASSERT_NO_FATAL_FAILURE(replayed_quietly(1, 0));
}

// A relay stored the envelope but its OK never came (here the connection is
// cut in its place): the send fails, yet the message arrives. Its number
// stays used, so the next messages are not taken for repeats of it and
// dropped without a word: all four arrive, each once, and no error shows.
TEST(MessagingE2e, LostOkNeverCostsTheNextMessage) {
  auto good = ht::RelayPeer::start();
  ht::RelayOptions lossy_options;
  lossy_options.lose_ok = true;
  auto lossy = ht::RelayPeer::start(lossy_options);
  Peer alice, bob;
  alice.ok("set_relays", args({{"urls", Json::array({good.url()})}}));
  bob.ok("set_relays", args({{"urls", Json::array({good.url(), lossy.url()})}}));
  alice.ok("add_contact", args({{"label", "Bob"}, {"address", bob.address}}));
  bob.listen("listening on 2 relay(s)");

  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "m1"}}));
  ASSERT_TRUE(bob.got_message("m1"));
  alice.ok("set_relays", args({{"urls", Json::array({lossy.url()})}}));
  auto err = alice.rejected("send_message", args({{"contactLabel", "Bob"}, {"body", "m2"}}));
  EXPECT_EQ(err.rfind("relay publish: ", 0), 0u) << err;
  ASSERT_TRUE(bob.got_message("m2"));
  alice.ok("set_relays", args({{"urls", Json::array({good.url()})}}));
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "m3"}}));
  alice.ok("send_message", args({{"contactLabel", "Bob"}, {"body", "m4"}}));
  ASSERT_TRUE(bob.got_message("m4"));
  ASSERT_TRUE(bob.got_message("m3"));
  for (const char* m : {"m1", "m2", "m3", "m4"}) EXPECT_EQ(bob.count_messages(m), 1u) << m;
  EXPECT_TRUE(bob.seen("error").empty()) << Json(bob.seen("error")).dump();
}

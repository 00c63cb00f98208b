// Group traffic through the receiving end of the messaging pipeline: every
// group message an installation sends is sealed for the recipient's address
// with the sender's real session store, and the recipient's inbox opens the
// envelope and hands it to the group handlers that start-up installs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/address.hpp"
#include "core/session/session_store.hpp"
#include "desktop/groups/commands.hpp"
#include "desktop/groups/invite.hpp"
#include "desktop/groups/membership.hpp"
#include "desktop/groups/tests/group_fixture.hpp"
#include "desktop/groups/wiring.hpp"
#include "desktop/messaging/inbox.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/settings.hpp"

namespace halvorstine::groups {
namespace {

using json::Json;
using test::Installation;

// Envelopes sealed by the senders, in the order they were sent.
struct Outbox {
  std::mutex mutex;
  std::vector<std::pair<std::string, core::Envelope>> sent;  // recipient address, envelope

  std::vector<core::Envelope> take_for(const std::string& address) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<core::Envelope> mine;
    std::vector<std::pair<std::string, core::Envelope>> rest;
    for (auto& s : sent) {
      if (s.first == address)
        mine.push_back(std::move(s.second));
      else
        rest.push_back(std::move(s));
    }
    sent = std::move(rest);
    return mine;
  }
};

async::Task<Status> seal_into(std::filesystem::path data, std::shared_ptr<Outbox> out, std::string address,
                              Bytes plaintext) {
  auto peer = core::parse_address(address);
  if (!peer) co_return fail("invalid recipient address '" + address + "'");
  auto keys = stores::load_secret_keys(data / stores::kKeysFile);
  if (!keys) co_return fail(std::string("keys"));
  auto store = core::SessionStore::load(data / messaging::kSessionsFile);
  if (!store) co_return fail(std::string("sessions"));
  auto env = core::session_seal(*store, *peer, plaintext, keys->signing_secret, messaging::kProofOfWorkBits);
  if (!env || !store->save(data / messaging::kSessionsFile)) co_return fail(std::string("seal"));
  std::lock_guard<std::mutex> g(out->mutex);
  out->sent.emplace_back(std::move(address), std::move(*env));
  co_return Status{};
}

GroupSend sealing_send(const Installation& from, const std::shared_ptr<Outbox>& out) {
  return [data = from.data(), out](shell::AppHandle&, std::string address, Bytes plaintext) {
    return seal_into(data, out, std::move(address), std::move(plaintext));
  };
}

// The group events (and errors) `who` has seen so far, in order.
std::vector<std::pair<std::string, Json>> group_events(const Installation& who) {
  std::vector<std::pair<std::string, Json>> out;
  for (auto& e : who.app.events())
    if (e.first.starts_with("mls_") || e.first == "error") out.push_back(e);
  return out;
}

// The same once there are at least `n` of them (waiting generously).
std::vector<std::pair<std::string, Json>> group_events(const Installation& who, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto out = group_events(who);
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = group_events(who);
  }
  return out;
}

// Keeps `who`'s group slot taken for a moment from another thread, as a
// group command of the user would: a handler of group traffic has to wait.
class SlotBusy {
 public:
  explicit SlotBusy(Installation& who) {
    thread_ = std::thread([this, &who] {
      auto guard = who.state.mls_bundle.lock();
      taken_.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    taken_.get_future().wait();
  }
  ~SlotBusy() { thread_.join(); }

 private:
  std::promise<void> taken_;
  std::thread thread_;
};

// Opens every envelope sealed for `who`, in the order they were sent, through
// one inbox as its listener would; with `busy_first`, the group slot is taken
// while the first one is opened. Gives how many group events `who` had seen
// right after each opening: a group message must be handled before the next
// envelope is opened, or a message could overtake the commit it depends on.
std::vector<std::size_t> receive(Installation& who, Outbox& out, bool busy_first = false) {
  std::vector<std::size_t> seen_after;
  auto keys = stores::load_secret_keys(who.data() / stores::kKeysFile);
  EXPECT_TRUE(keys.ok());
  if (!keys) return seen_after;
  auto inbox = std::make_shared<messaging::Inbox>(messaging::ListenerContext{
      &who.app, who.data() / messaging::kSessionsFile, who.data() / stores::kContactsFile, std::move(keys->view),
      std::move(keys->spend)});
  for (auto& env : out.take_for(who.address())) {
    std::optional<SlotBusy> busy;
    if (busy_first && seen_after.empty()) busy.emplace(who);
    async::block_on([](std::shared_ptr<messaging::Inbox> inbox, core::Envelope env) -> async::Task<void> {
      co_await inbox->open_one(std::move(env));
    }(inbox, std::move(env)));
    seen_after.push_back(group_events(who).size());
  }
  return seen_after;
}

std::string describe(const std::vector<std::pair<std::string, Json>>& events) {
  std::string s;
  for (auto& [name, payload] : events) s += name + " " + json::dump_compact(payload) + "\n";
  return s;
}

class GroupWiring : public ::testing::Test {
 protected:
  Installation ann, bob, carol;
  std::shared_ptr<Outbox> out = std::make_shared<Outbox>();

  void SetUp() override {
    install_inbox_handlers();
    ASSERT_TRUE(stores::set_my_label(ann.app, "Ann").ok());
    ASSERT_TRUE(mls_init(ann.app, ann.state, "Ann").ok());
    ASSERT_TRUE(mls_create_group(ann.app, ann.state).ok());
  }
  void TearDown() override {
    messaging::set_group_handlers({});
    EXPECT_TRUE(messaging::wait_for_inbox_tasks(std::chrono::seconds(60)));
  }

  void invite(Installation& who, const std::string& label) {
    ASSERT_TRUE(mls_init(who.app, who.state, label).ok());
    auto kp = mls_publish_key_package(who.state);
    ASSERT_TRUE(kp.ok());
    auto added = async::block_on(
        mls_add_member(ann.app, ann.state, *kp, label, who.address(), who.signing_hex(), sealing_send(ann, out)));
    ASSERT_TRUE(added.ok()) << added.error();
  }
  void say(Installation& who, const std::string& text) {
    auto sent = async::block_on(mls_encrypt(who.app, who.state, text, sealing_send(who, out)));
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
};

TEST_F(GroupWiring, SealedGroupTrafficReachesTheGroupHandlersInOrder) {
  invite(bob, "Bob");
  EXPECT_EQ(receive(bob, *out), std::vector<std::size_t>{1});
  auto seen = group_events(bob, 1);
  ASSERT_EQ(seen.size(), 1u) << describe(seen);
  EXPECT_EQ(seen[0].first, "mls_joined");
  EXPECT_EQ(json::dump_compact(seen[0].second), R"({"from_label":"Ann","group_member_count":2})");

  // Bob gets the commit that adds Carol and, right behind it, messages of
  // the epoch that commit opens: each is read only after the commit.
  invite(carol, "Carol");
  say(ann, "one");
  say(ann, "two");
  say(ann, "three");
  EXPECT_EQ(receive(bob, *out, /*busy_first=*/true), (std::vector<std::size_t>{2, 3, 4, 5}));
  EXPECT_EQ(receive(carol, *out), (std::vector<std::size_t>{1, 2, 3, 4}));
  seen = group_events(bob, 5);
  ASSERT_EQ(seen.size(), 5u) << describe(seen);
  EXPECT_EQ(seen[1].first, "mls_epoch") << describe(seen);
  EXPECT_EQ(seen[1].second["member_count"], 3);
  const char* texts[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[2 + i].first, "mls_message") << describe(seen);
    EXPECT_EQ(seen[2 + i].second["from_label"], "Ann");
    EXPECT_EQ(seen[2 + i].second["plaintext"], texts[i]);
    EXPECT_EQ(seen[2 + i].second["member_count"], 3);
  }
  auto carols = group_events(carol, 4);
  ASSERT_EQ(carols.size(), 4u) << describe(carols);
  EXPECT_EQ(carols[0].first, "mls_joined");
  EXPECT_EQ(carols[0].second["group_member_count"], 3);
  EXPECT_EQ(carols[3].second["plaintext"], "three");

  // The way back: the members know the inviter by the welcome, and Ann knows
  // them by her directory.
  say(bob, "from Bob");
  say(carol, "from Carol");
  EXPECT_EQ(receive(ann, *out), (std::vector<std::size_t>{1, 2}));
  auto anns = group_events(ann, 2);
  ASSERT_EQ(anns.size(), 2u) << describe(anns);
  EXPECT_EQ(anns[0].second["from_label"], "Bob");
  EXPECT_EQ(anns[0].second["plaintext"], "from Bob");
  EXPECT_EQ(anns[1].second["from_label"], "Carol");
  EXPECT_EQ(anns[1].second["plaintext"], "from Carol");
}

}  // namespace
}  // namespace halvorstine::groups

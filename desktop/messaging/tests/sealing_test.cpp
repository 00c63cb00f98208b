// Seals that wait for the session-store lock together: one load, one save,
// each its own message number.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/address.hpp"
#include "desktop/messaging/inbox.hpp"
#include "desktop/messaging/sealing.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/messaging/tests/file_text.hpp"
#include "desktop/messaging/tests/installation.hpp"
#include "desktop/stores/keyfile.hpp"
#include "platform/base/atomic_file.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
using halvorstine::messaging::test::Installation;
using halvorstine::messaging::test::slurp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One seal to start. Its place in the vector is its place in the queue for the lock and in the
// results.
struct Request {
  core::PeerAddress to;
  std::string text;
};

// Two installations under one temporary directory: alice seals, bob receives. `tmp` is declared
// first because the paths of both installations come from it, and so it also outlives them.
class Sealing : public ::testing::Test {
 protected:
  // Starts one seal per request while the test holds the lock, lets them
  // all queue, then releases the lock; answers their results in order.
  std::vector<Result<core::Envelope>> seal_together(const std::vector<Request>& requests) {
    // With the lock held here no seal can go ahead, so all of them are waiting at the moment it is
    // released.
    auto held = session_store_lock().try_lock();
    EXPECT_TRUE(held.has_value());
    std::vector<std::future<std::optional<Result<core::Envelope>>>> running;
    for (const auto& r : requests) {
      // The keys are read again for each request because the signing secret is moved into that
      // request's seal.
      auto keys = stores::load_secret_keys(alice.data / stores::kKeysFile);
      EXPECT_TRUE(keys.ok());
      // Each seal needs a thread of its own, since `block_on` holds its thread until the seal has
      // finished, which cannot happen before the release below. A deferred launch would not start
      // anything until `get()`, and the queue would stay empty.
      running.push_back(std::async(std::launch::async, [this, r, secret = std::move(keys->signing_secret)]() mutable {
        return async::block_on([](fs::path file, core::PeerAddress to, Bytes text,
                                  SecretArray<32> secret) -> async::Task<std::optional<Result<core::Envelope>>> {
          co_return co_await seal_and_save(std::move(file), std::move(to), std::move(text), std::move(secret));
        }(alice.data / kSessionsFile, r.to, to_bytes(r.text), std::move(secret)));
      }));
      // One at a time, so that they queue in this order.
      auto until = std::chrono::steady_clock::now() + 60s;
      // After the second request has started, for example, this waits for two waiters. The
      // deadline turns a seal that never queues into a failed expectation instead of an endless
      // loop.
      while (session_store_lock().waiting() < running.size() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      EXPECT_EQ(session_store_lock().waiting(), running.size());
    }
    // The release must come before the first `get()`: waiting for a seal while still holding its
    // lock would never end.
    held.reset();
    std::vector<Result<core::Envelope>> out;
    for (auto& f : running) out.push_back(std::move(*f.get()));
    return out;
  }

  // Counts the saves of alice's sessions.json while it lives.
  struct SaveCounter {
    // Without `fail_with` the hook lets every write through and only counts. With it, every step
    // on `file` reports that error and `saves` stays 0.
    explicit SaveCounter(fs::path file, std::errc fail_with = {}) {
      set_write_hook_for_testing([this, file, fail_with](WriteStep step, const fs::path& target) {
        // Writes to other files pass uncounted and never fail.
        if (target != file) return std::error_code{};
        if (fail_with != std::errc{}) return std::make_error_code(fail_with);
        // One save passes several steps, so only the rename is counted.
        if (step == WriteStep::kRenamed) ++saves;
        return std::error_code{};
      });
    }
    // The hook holds `this` and must be gone before the counter is.
    ~SaveCounter() { set_write_hook_for_testing(nullptr); }
    std::atomic<int> saves{0};
  };

  halvorstine::testing::TempDir tmp;
  Installation alice{tmp.path() / "alice"};
  Installation bob{tmp.path() / "bob"};
  core::PeerAddress to_bob = *core::parse_address(bob.address);
};

// Lets `who` open the envelopes in order. They are moved out, so `sealed` cannot be used for them
// again.
void open_all(Installation& who, std::vector<Result<core::Envelope>>& sealed) {
  auto keys = stores::load_secret_keys(who.data / stores::kKeysFile);
  ASSERT_TRUE(keys.ok());
  auto inbox = std::make_shared<Inbox>(ListenerContext{&who.app, who.data / kSessionsFile,
                                                        who.data / stores::kContactsFile, std::move(keys->view),
                                                        std::move(keys->spend)});
  for (auto& s : sealed) {
    if (!s) continue;
    async::block_on([](std::shared_ptr<Inbox> inbox, core::Envelope e) -> async::Task<void> {
      co_await inbox->open_one(std::move(e));
    }(inbox, std::move(*s)));
  }
}

}  // namespace

TEST_F(Sealing, WaitingSealsShareOneSaveAndEachHasItsOwnNumber) {
  std::vector<Request> requests;
  for (int i = 0; i < 5; ++i) requests.push_back({to_bob, "batched " + std::to_string(i)});
  SaveCounter counter(alice.data / kSessionsFile);
  auto sealed = seal_together(requests);
  EXPECT_EQ(counter.saves.load(), 1);
  // Checked before `open_all`, which skips failed seals without a word.
  for (auto& s : sealed) ASSERT_TRUE(s.ok()) << s.error();
  open_all(bob, sealed);
  ASSERT_TRUE(bob.wait_count("message", 5));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(bob.events_named("message").at(i).second["plaintext"], "batched " + std::to_string(i));
  EXPECT_TRUE(bob.events_named("error").empty());
}

TEST_F(Sealing, AFailingSealFailsAloneAFailingSaveFailsTheBatch) {
  core::PeerAddress unusable;  // all-zero keys: of small order
  {
    // The block ends this counter, whose destructor clears the hook, before the next counter
    // installs its own.
    SaveCounter counter(alice.data / kSessionsFile);
    auto sealed = seal_together({{to_bob, "first"}, {unusable, "lost"}, {to_bob, "third"}});
    EXPECT_EQ(counter.saves.load(), 1);
    EXPECT_TRUE(sealed[0].ok());
    ASSERT_FALSE(sealed[1].ok());
    EXPECT_EQ(sealed[1].error().rfind("seal: ", 0), 0u) << sealed[1].error();
    EXPECT_TRUE(sealed[2].ok());
  }
  // Taken after the first batch, so the last comparison shows that the failed save left the
  // earlier sessions in place.
  const std::string before = slurp(alice.data / kSessionsFile);
  SaveCounter full(alice.data / kSessionsFile, std::errc::no_space_on_device);
  auto sealed = seal_together({{to_bob, "a"}, {to_bob, "b"}});
  for (auto& s : sealed) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "saving sessions to " + (alice.data / kSessionsFile).string());
  }
  EXPECT_EQ(slurp(alice.data / kSessionsFile), before);
}

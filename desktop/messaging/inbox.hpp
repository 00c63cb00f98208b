#pragma once
// The receiving end: every envelope the listener's relay client delivers is
// opened here, in the order of arrival (the ratchet of a peer must see that
// peer's messages in order), and each opened plaintext is then handled by
// its prefix: group messages at once and in that order (each may depend on
// the one before), everything else in a task of its own. Envelopes for other
// identities are told apart by their view tag alone; the rest are opened a
// batch at a time, with one read and one write of sessions.json.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/envelope/envelope.hpp"
#include "core/session/session_store.hpp"
#include "core/keys.hpp"
#include "desktop/messaging/app_events.hpp"
#include "desktop/shell/app_handle.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/stop.hpp"

namespace halvorstine::messaging {

struct ListenerContext {
  shell::AppHandle* app = nullptr;
  std::filesystem::path sessions_path;
  std::filesystem::path contacts_path;
  core::X25519KeyPair view;
  core::X25519KeyPair spend;
};

// Handlers of the group prefixes; group messaging installs them at start-up.
// Without them such plaintexts are dropped.
struct GroupHandlers {
  using Handler = std::function<void(shell::AppHandle&, ByteView body, const SenderInfo&)>;
  Handler welcome_v2;
  Handler welcome_v1;
  Handler app_message;
};
void set_group_handlers(GroupHandlers handlers);

// Dispatches one opened plaintext by its prefix (text messages included).
void dispatch_plaintext(shell::AppHandle& app, const std::filesystem::path& contacts_path, Bytes plaintext,
                        const SenderInfo& sender);

// Waits until the dispatch and delivered-receipt tasks that inboxes started
// have ended (shutdown, tests); false when some still run after `limit`.
bool wait_for_inbox_tasks(std::chrono::milliseconds limit);
// Starts work that a handler of received traffic leaves behind (sends that
// answer it), counted among the inbox's tasks so that shutdown waits for it.
void spawn_inbox_task(async::Task<void> task, std::string name);

class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  explicit Inbox(ListenerContext context);

  // The envelope callback: queues the envelope and returns at once.
  void on_relay_event(core::Envelope envelope);

  // Opens queued envelopes in order until the queue is closed or `stop`
  // fires; each opened plaintext is dispatched in a task of its own.
  async::Task<void> run(async::StopToken stop);
  // No envelope is accepted after this; `run` ends once the queue is empty.
  void close();

  // Opens one envelope under the session-store lock and dispatches it (a
  // group message before returning, anything else in a task of its own).
  async::Task<void> open_one(core::Envelope envelope);
  // The same for envelopes in the order received: those for others give
  // "scanned" at once; the rest are opened, up to kMaxOpenedTogether with
  // one read and at most one write of sessions.json, and dispatched in order.
  async::Task<void> open_batch(std::vector<core::Envelope> envelopes);

  // At most this many queued envelopes are taken together, and of those
  // addressed here at most this many are opened under one hold of the
  // session-store lock (one read and one write of sessions.json).
  static constexpr std::size_t kMaxBatch = 4096;
  static constexpr std::size_t kMaxOpenedTogether = 256;

 private:
  // Opens envelopes addressed here under the lock and saves the store once.
  async::Task<std::vector<core::OpenedMessage>> open_ours(std::span<const core::Envelope> envelopes);
  void dispatch_opened(core::OpenedMessage opened);

  ListenerContext context_;
  async::Queue<core::Envelope> queue_;
};

}  // namespace halvorstine::messaging

#include "desktop/messaging/inbox.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/session/session_store.hpp"
#include "desktop/messaging/control.hpp"
#include "desktop/messaging/file_transfer.hpp"
#include "desktop/messaging/message_id.hpp"
#include "desktop/messaging/message_record.hpp"
#include "desktop/messaging/receipts.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/messaging/text.hpp"
#include "platform/async/timeout.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

namespace {

// Dispatch and receipt tasks still running (they hold the application handle).
std::atomic<int> g_in_flight{0};
struct InFlight {
  InFlight() { ++g_in_flight; }
  ~InFlight() { --g_in_flight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

std::mutex g_group_mutex;
GroupHandlers g_group_handlers;

GroupHandlers group_handlers() {
  std::lock_guard lock(g_group_mutex);
  return g_group_handlers;
}

bool starts_with(ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && as_chars(b.first(prefix.size())) == prefix;
}

// Group messages build on one another: a commit moves the group to the epoch
// in which the next message is sealed, so a message handled before the commit
// it follows cannot be read and is lost. They are therefore handled in the
// inbox's own loop, in the order their envelopes were opened.
bool is_group_plaintext(ByteView p) {
  return starts_with(p, kPrefixMlsWelcomeV2) || starts_with(p, kPrefixMlsWelcomeV1) || starts_with(p, kPrefixMlsApp);
}

void handle_text_message(shell::AppHandle& app, const std::filesystem::path& contacts_path, const Bytes& plaintext,
                         const SenderInfo& sender) {
  auto who = attribute_sender(app, sender, contacts_path);
  IncomingMessage message;
  message.plaintext = json::utf8_lossy(as_chars(plaintext));
  message.timestamp = local_time_hms();
  message.sender_label = who.label;
  message.sig_ok = who.sig_ok;
  message.sender_pub_hex = who.pub_hex;
  message.direction = "incoming";
  message.msg_id = message_id(plaintext);
  notify_if_unfocused(app, "From " + who.label, message.plaintext);
  app.emit("message", to_json(message));

  const std::string& label = who.label;
  if (label == "INBOX" || label == "INBOX!" || label.starts_with("?")) return;
  shell::AppHandle* handle = &app;
  async::spawn(
      [](shell::AppHandle* app, std::string label, std::string id,
         std::shared_ptr<InFlight>) -> async::Task<void> {
        auto sent = co_await send_receipt(*app, label, id, "delivered");
        if (!sent) emit_error(*app, "send delivered receipt: " + sent.error());
      }(handle, label, *message.msg_id, std::make_shared<InFlight>()),
      async::log_failure("send_delivered_receipt"));
}

}  // namespace

bool wait_for_inbox_tasks(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (g_in_flight.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void spawn_inbox_task(async::Task<void> task, std::string name) {
  async::spawn(
      [](async::Task<void> inner, std::shared_ptr<InFlight>) -> async::Task<void> { co_await std::move(inner); }(
          std::move(task), std::make_shared<InFlight>()),
      async::log_failure(std::move(name)));
}

void set_group_handlers(GroupHandlers handlers) {
  std::lock_guard lock(g_group_mutex);
  g_group_handlers = std::move(handlers);
}

void dispatch_plaintext(shell::AppHandle& app, const std::filesystem::path& contacts_path, Bytes plaintext,
                        const SenderInfo& sender) {
  ByteView p = plaintext;
  if (p.size() >= 8) {
    auto groups = group_handlers();
    auto group = [&](std::string_view prefix, const GroupHandlers::Handler& h) {
      if (!starts_with(p, prefix)) return false;
      if (h) h(app, p.subspan(8), sender);
      return true;
    };
    if (group(kPrefixMlsWelcomeV2, groups.welcome_v2)) return;
    if (group(kPrefixMlsWelcomeV1, groups.welcome_v1)) return;
    if (group(kPrefixMlsApp, groups.app_message)) return;
    if (starts_with(p, kPrefixFile)) return handle_file_message(app, p.subspan(8), sender, contacts_path);
  }
  if (p.size() >= 7) {
    if (starts_with(p, kPrefixReceipt)) return handle_receipt_message(app, p.subspan(7), sender, contacts_path);
    if (starts_with(p, kPrefixTyping)) return handle_typing_message(app, p.subspan(7), sender, contacts_path);
  }
  handle_text_message(app, contacts_path, plaintext, sender);
}

Inbox::Inbox(ListenerContext context) : context_(std::move(context)) {}

void Inbox::on_relay_event(core::Envelope envelope) { queue_.push(std::move(envelope)); }

void Inbox::close() { queue_.close(); }

async::Task<void> Inbox::run(async::StopToken stop) {
  while (!stop.stopped()) {
    auto next = co_await async::unless_stopped(stop, queue_.pop());
    if (!next || !*next) break;  // stopped, or closed and drained
    // What queued up meanwhile goes with it: a relay that hands over its
    // stored events on a new subscription, while one batch reads and writes
    // sessions.json, queues many, and the next batch then pays for one read
    // and one write however many of them are addressed here.
    std::vector<core::Envelope> batch;
    batch.push_back(std::move(**next));
    while (batch.size() < kMaxBatch) {
      auto more = queue_.try_pop();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    co_await open_batch(std::move(batch));
  }
}

async::Task<void> Inbox::open_one(core::Envelope envelope) {
  std::vector<core::Envelope> batch;
  batch.push_back(std::move(envelope));
  co_await open_batch(std::move(batch));
}

async::Task<void> Inbox::open_batch(std::vector<core::Envelope> envelopes) {
  shell::AppHandle& app = *context_.app;
  // Most envelopes on a relay are for others: the view tag tells them apart
  // with one key agreement, without the lock or sessions.json.
  std::vector<core::Envelope> ours;
  for (auto& envelope : envelopes) {
    if (core::envelope_is_for(envelope, context_.view.secret)) ours.push_back(std::move(envelope));
    else app.emit("scanned", json::Json(nullptr));
  }
  // A few at a time under the lock, so that a long backlog does not keep a
  // send waiting for all of it.
  for (std::size_t first = 0; first < ours.size(); first += kMaxOpenedTogether) {
    const std::size_t last = std::min(ours.size(), first + kMaxOpenedTogether);
    auto opened = co_await open_ours(std::span<const core::Envelope>(ours).subspan(first, last - first));
    for (auto& message : opened) dispatch_opened(std::move(message));
  }
}

async::Task<std::vector<core::OpenedMessage>> Inbox::open_ours(std::span<const core::Envelope> envelopes) {
  shell::AppHandle& app = *context_.app;
  std::vector<core::OpenedMessage> opened;
  auto guard = co_await session_store_lock().lock();
  auto store = core::SessionStore::load(context_.sessions_path);
  if (!store) {
    for (std::size_t i = 0; i < envelopes.size(); ++i) emit_error(app, "decrypt: " + store.error().message());
    co_return opened;
  }
  for (const auto& envelope : envelopes) {
    auto result = core::session_open(*store, envelope, context_.view.secret, context_.spend);
    if (!result) {
      // Every new subscription brings the stored events again: a copy of an
      // envelope opened before is no news and no failure. Anything else that
      // does not open is reported, so that a lost message is seen.
      if (result.error().kind() != core::SessionError::Kind::AlreadyOpened)
        emit_error(app, "decrypt: " + result.error().message());
      continue;
    }
    if (!*result) {
      app.emit("scanned", json::Json(nullptr));
      continue;
    }
    opened.push_back(std::move(**result));
  }
  // Without the advanced sessions the next messages of these peers cannot be
  // opened, and these would open again after a restart: say so.
  if (!opened.empty()) {
    if (auto saved = store->save(context_.sessions_path); !saved)
      emit_error(app, "saving sessions to " + json::utf8_lossy(context_.sessions_path.string()) + ": " +
                          saved.error().message());
  }
  co_return opened;
}

void Inbox::dispatch_opened(core::OpenedMessage opened) {
  shell::AppHandle& app = *context_.app;
  SenderInfo sender;
  if (opened.sender) {
    sender.key = opened.sender->signing_public;
    sender.verified = opened.sender->verified;
  }
  if (is_group_plaintext(opened.plaintext)) {
    dispatch_plaintext(app, context_.contacts_path, std::move(opened.plaintext), sender);
    return;
  }
  auto* app_ptr = &app;
  async::spawn(
      [](shell::AppHandle* app, std::filesystem::path contacts, Bytes plaintext, SenderInfo sender,
         std::shared_ptr<InFlight>) -> async::Task<void> {
        dispatch_plaintext(*app, contacts, std::move(plaintext), sender);
        co_return;
      }(app_ptr, context_.contacts_path, std::move(opened.plaintext), sender, std::make_shared<InFlight>()),
      async::log_failure("inbox dispatch"));
}

}  // namespace halvorstine::messaging

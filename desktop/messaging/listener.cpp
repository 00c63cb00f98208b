#include "desktop/messaging/listener.hpp"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/session/session_store.hpp"
#include "desktop/messaging/app_events.hpp"
#include "desktop/messaging/inbox.hpp"
#include "desktop/messaging/relay_settings.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/keyfile.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/stop.hpp"
#include "platform/async/timeout.hpp"

namespace halvorstine::messaging {

namespace {

using namespace std::chrono_literals;
using ListenerPhase = shell::AppState::ListenerPhase;
constexpr auto kRestartWait = 3s;
constexpr const char* kClosedText = "listener not started: the program is shutting down";

// Marks the listener as started: a first start only from kNotStarted, a
// restart from either open phase; never once closed.
Status enter_started(shell::AppState* state, bool restart) {
  if (state == nullptr) return {};
  auto phase = state->listener_phase.lock();
  if (!phase) return fail(phase.error());
  if (**phase == ListenerPhase::kClosed) return fail(kClosedText);
  if (!restart && **phase == ListenerPhase::kStarted) return fail("listener already running");
  **phase = ListenerPhase::kStarted;
  return {};
}

// After a failed start a later one may try again, unless the program ended.
void leave_started(shell::AppState* state) {
  if (state == nullptr) return;
  if (auto phase = state->listener_phase.lock(); phase && **phase == ListenerPhase::kStarted)
    **phase = ListenerPhase::kNotStarted;
}

// A state whose lock was poisoned counts as closed: nothing should start on it.
bool listener_closed(shell::AppState* state) {
  if (state == nullptr) return false;
  auto phase = state->listener_phase.lock();
  return !phase || **phase == ListenerPhase::kClosed;
}

void close_listener(shell::AppState* state) {
  if (state == nullptr) return;
  if (auto phase = state->listener_phase.lock()) **phase = ListenerPhase::kClosed;
}

// One running subscriber task and the means to stop, await and abort it.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  explicit Subscriber(std::vector<std::string> relays)
      : relays(std::move(relays)), strand_(boost::asio::make_strand(async::executor())) {}

  const std::vector<std::string> relays;  // the addresses it subscribes to
  async::StopSource stop;  // the stop signal
  boost::asio::strand<async::Executor>& strand() { return strand_; }
  boost::asio::cancellation_signal& cancel_signal() { return cancel_; }

  // Cancels the task on its strand. The task may end (on that strand) just
  // before: a request then would reach operations it has already freed.
  void abort() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      if (!self->ended()) self->cancel_.emit(boost::asio::cancellation_type::terminal);
    });
  }

  void mark_ended(std::optional<std::string> failure) {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      failure_ = std::move(failure);
    }
    cv_.notify_all();
    finished_.fire();
  }
  async::StopToken finished() const { return finished_.token(); }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // Blocks a thread that is not a runtime worker until the task ended.
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  boost::asio::strand<async::Executor> strand_;
  boost::asio::cancellation_signal cancel_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::optional<std::string> failure_;
  async::StopSource finished_;
};

// What the listener slot holds. Dropping it fires the stop signal.
struct ListenerHandle {
  std::shared_ptr<Subscriber> subscriber;
  std::optional<shell::AppState::StopperId> stopper;
  shell::AppState* state = nullptr;

  ListenerHandle(std::shared_ptr<Subscriber> s, std::optional<shell::AppState::StopperId> id, shell::AppState* st)
      : subscriber(std::move(s)), stopper(id), state(st) {}
  ListenerHandle(ListenerHandle&& o) noexcept
      : subscriber(std::move(o.subscriber)), stopper(std::exchange(o.stopper, std::nullopt)),
        state(std::exchange(o.state, nullptr)) {}
  ListenerHandle& operator=(ListenerHandle&&) = delete;
  ListenerHandle(const ListenerHandle&) = delete;
  ~ListenerHandle() {
    if (subscriber) subscriber->stop.fire();
    if (state && stopper) state->unregister_stopper(*stopper);
  }
};

struct ListenerSlot {
  async::AsyncMutex lock;
  std::optional<ListenerHandle> handle;
};

// One slot per application state (a process normally has one; tests run
// several installations side by side).
ListenerSlot& listener_slot(const shell::AppHandle& app) {
  static std::mutex mutex;
  static std::map<const shell::AppState*, std::unique_ptr<ListenerSlot>> slots;
  std::lock_guard lock(mutex);
  auto& slot = slots[app.app_state()];
  if (!slot) slot = std::make_unique<ListenerSlot>();
  return *slot;
}

struct SubscriberInputs {
  shell::AppHandle* app;
  RelaySettings relays;
  std::shared_ptr<Inbox> inbox;
};

async::Task<void> run_subscriber(SubscriberInputs in, std::shared_ptr<Subscriber> sub) {
  shell::AppHandle& app = *in.app;
  auto stop = sub->stop.token();
  auto relay = build_relay_client(in.relays);

  // The opener of the inbox runs beside the subscription and ends with it.
  auto opener_done = std::make_shared<async::StopSource>();
  auto opener_token = opener_done->token();
  auto inbox = in.inbox;
  async::spawn(
      [](std::shared_ptr<Inbox> inbox, async::StopToken stop,
         std::shared_ptr<async::StopSource> done) -> async::Task<void> {
        struct Fire {
          std::shared_ptr<async::StopSource> d;
          ~Fire() { d->fire(); }
        } fire{done};
        co_await inbox->run(stop);
      }(inbox, stop, opener_done),
      async::log_failure("inbox opener"));

  relays::EnvelopeHandler on_envelope = [inbox](core::Envelope e) { inbox->on_relay_event(std::move(e)); };
  relays::StateCallback on_state = [app_ptr = in.app](relays::ConnectionState s) { on_relay_status(*app_ptr, s); };

  auto answer = co_await async::unless_stopped(stop, relay->subscribe_with_state(std::move(on_envelope),
                                                                                 std::move(on_state)));
  if (answer && !answer->ok()) {
    std::string text = "subscribe: " + answer->error();
    emit_error(app, text);
    set_connection_status(app, "disconnected", text);
  } else if (answer) {
    co_await stop.wait();
  }
  // Releasing the client ends its tasks; no callback runs after this.
  relay.reset();
  inbox->close();
  co_await async::with_timeout(opener_token.wait(), 10s);
}

void start_subscriber(SubscriberInputs in, const std::shared_ptr<Subscriber>& sub) {
  auto task = [](SubscriberInputs in, std::shared_ptr<Subscriber> sub) -> async::Task<void> {
    co_await run_subscriber(std::move(in), sub);
  }(std::move(in), sub);
  boost::asio::co_spawn(sub->strand(), std::move(task),
                        boost::asio::bind_cancellation_slot(
                            sub->cancel_signal().slot(), [sub](std::exception_ptr e) {
                              sub->mark_ended(e ? std::optional<std::string>(async::detail::describe(e))
                                                : std::nullopt);
                            }));
}

}  // namespace

std::pair<std::string, std::optional<std::string>> describe_connection(const relays::ConnectionState& state) {
  if (std::holds_alternative<relays::Connecting>(state)) return {"connecting", std::nullopt};
  if (std::holds_alternative<relays::Connected>(state)) return {"connected", std::nullopt};
  if (auto* d = std::get_if<relays::Disconnected>(&state)) return {"disconnected", d->reason};
  const auto& r = std::get<relays::Reconnecting>(state);
  return {"connecting", "retry #" + std::to_string(r.attempt) + " in " + std::to_string(r.delay_secs) + "s"};
}

void set_connection_status(shell::AppHandle& app, const std::string& status, std::optional<std::string> detail) {
  if (auto* state = app.app_state()) {
    if (auto guard = state->connection_status.lock()) **guard = status;
  }
  json::Json event = json::Json::object();
  event["status"] = status;
  event["detail"] = detail ? json::Json(*detail) : json::Json(nullptr);
  app.emit("connection", event);
}

void on_relay_status(shell::AppHandle& app, const relays::ConnectionState& state) {
  auto [status, detail] = describe_connection(state);
  set_connection_status(app, status, std::move(detail));
}

Result<std::string> get_connection_status(shell::AppHandle& app) {
  auto* state = app.app_state();
  if (state == nullptr) return std::string("connecting");
  auto guard = state->connection_status.lock();
  if (!guard) return fail(guard.error());
  return (*guard)->empty() ? std::string("connecting") : **guard;
}

namespace {

async::Task<Result<std::string>> restart_with(shell::AppHandle& app, std::optional<RelaySettings> relays);

// After a wipe that failed the listener that the wipe stopped runs again, on
// the relays it had (relays.json may be among what the wipe removed), with
// the keys and sessions that are left. When it cannot, the connection status
// and an "error" event say why, and start_listener may try again.
void resume_after_failed_wipe(shell::AppHandle& app, const RelaySettings& relays) {
  async::block_on([](shell::AppHandle& app, RelaySettings relays) -> async::Task<void> {
    auto restarted = co_await restart_with(app, std::move(relays));
    if (restarted || restarted.error() == kClosedText) co_return;
    std::string text = "restart_listener: " + restarted.error();
    emit_error(app, text);
    set_connection_status(app, "disconnected", text);
  }(app, relays));
}

async::Task<Result<std::string>> spawn_with(shell::AppHandle& app, RelaySettings relays) {
  auto dir = stores::ensure_data_dir(app);
  if (!dir) co_return fail(dir.error().message);
  const auto keys_file = *dir / stores::kKeysFile;
  const auto contacts_file = *dir / stores::kContactsFile;
  const auto sessions_file = *dir / kSessionsFile;

  auto keys = stores::load_secret_keys(keys_file);
  if (!keys) co_return fail(keys.error().message);
  if (keys->upgraded)
    app.emit("status", json::Json("Upgraded keyfile: generated fresh Ed25519 signing key for sealed-sender attribution."));

  {
    auto guard = co_await session_store_lock().lock();
    auto check = core::SessionStore::load(sessions_file);
    if (!check) co_return fail(check.error().message());
  }

  ListenerContext context{&app, sessions_file, contacts_file, std::move(keys->view), std::move(keys->spend)};
  auto inbox = std::make_shared<Inbox>(std::move(context));

  set_connection_status(app, "connecting", std::nullopt);

  const std::size_t count = relays.urls.size();
  auto sub = std::make_shared<Subscriber>(relays.urls);
  std::optional<shell::AppState::StopperId> stopper;
  shell::AppState* state = app.app_state();
  if (state != nullptr) {
    // Wiping the data ends the listener first, so that nothing it does
    // writes into a directory that is being removed; the status says so.
    auto stop = [app_ptr = &app, weak = std::weak_ptr<Subscriber>(sub)] {
      if (auto s = weak.lock()) {
        s->stop.fire();
        s->wait_ended(std::chrono::seconds(10));
        set_connection_status(*app_ptr, "disconnected", std::string("listener stopped for the wipe"));
      }
    };
    auto resume = [app_ptr = &app, relays] { resume_after_failed_wipe(*app_ptr, relays); };
    stopper = state->register_stopper(std::move(stop), std::move(resume));
    if (!stopper) co_return fail("resolve app_data_dir: the data is being wiped");
  }
  start_subscriber(SubscriberInputs{&app, std::move(relays), inbox}, sub);

  // Placed under the slot's lock, which the shutdown takes after closing:
  // either the shutdown finds this listener in the slot, or this start sees
  // the close and ends its own subscriber.
  auto& slot = listener_slot(app);
  bool placed = false;
  {
    auto guard = co_await slot.lock.lock();
    if (!listener_closed(state)) {
      // A handle replaced here is dropped: its stop signal fires.
      slot.handle.reset();
      slot.handle.emplace(sub, stopper, state);
      placed = true;
    }
  }
  if (!placed) {
    { ListenerHandle dropped(sub, stopper, state); }
    co_await async::with_timeout(sub->finished().wait(), kRestartWait);
    co_return fail(kClosedText);
  }
  co_return "listening on " + std::to_string(count) + " relay(s)";
}

async::Task<Result<std::string>> restart_with(shell::AppHandle& app, std::optional<RelaySettings> relays) {
  std::optional<ListenerHandle> old;
  {
    auto& slot = listener_slot(app);
    auto guard = co_await slot.lock.lock();
    if (slot.handle) old.emplace(std::move(*slot.handle));
    slot.handle.reset();
  }
  if (old && old->subscriber) {
    auto sub = old->subscriber;
    sub->stop.fire();
    bool ended = co_await async::with_timeout(sub->finished().wait(), kRestartWait);
    if (!ended) {
      std::fputs("restart_listener: prior subscriber did not exit within 3s \xE2\x80\x94 falling back to abort()\n",
                 stderr);
      sub->abort();
    } else if (auto failure = sub->failure()) {
      std::fprintf(stderr, "restart_listener: prior task join error: %s\n", failure->c_str());
    }
    old.reset();
  }
  auto* state = app.app_state();
  if (auto entered = enter_started(state, /*restart=*/true); !entered) co_return fail(entered.error());
  Result<std::string> result = fail("not started");
  if (relays) result = co_await spawn_with(app, std::move(*relays));
  else result = co_await spawn_listener(app, std::nullopt);
  if (!result) leave_started(state);
  co_return result;
}

}  // namespace

async::Task<Result<std::string>> spawn_listener(shell::AppHandle& app, std::optional<std::string> relay_url) {
  // Never the defaults because relays.json or privacy.json could not be
  // read: a wipe under way, or a file that exists but cannot be read, fails
  // the start.
  auto relays = read_relay_settings(app, std::move(relay_url));
  if (!relays) co_return fail(relays.error());
  co_return co_await spawn_with(app, std::move(*relays));
}

async::Task<Result<std::string>> start_listener(shell::AppHandle& app, std::optional<std::string> relay_url) {
  auto* state = app.app_state();
  if (auto entered = enter_started(state, /*restart=*/false); !entered) co_return fail(entered.error());
  auto result = co_await spawn_listener(app, std::move(relay_url));
  if (!result) leave_started(state);
  co_return result;
}

async::Task<Result<std::string>> restart_listener(shell::AppHandle& app) {
  co_return co_await restart_with(app, std::nullopt);
}

async::Task<std::optional<std::vector<std::string>>> listener_relays(shell::AppHandle& app) {
  auto& slot = listener_slot(app);
  auto guard = co_await slot.lock.lock();
  if (!slot.handle || !slot.handle->subscriber) co_return std::nullopt;
  co_return slot.handle->subscriber->relays;
}

void stop_listener(shell::AppHandle& app) {
  std::optional<ListenerHandle> old;
  async::block_on([](shell::AppHandle& app, std::optional<ListenerHandle>& out) -> async::Task<void> {
    auto& slot = listener_slot(app);
    auto guard = co_await slot.lock.lock();
    if (slot.handle) out.emplace(std::move(*slot.handle));
    slot.handle.reset();
  }(app, old));
  if (old && old->subscriber) {
    auto sub = old->subscriber;
    sub->stop.fire();
    sub->wait_ended(std::chrono::seconds(10));
  }
}

bool stop_messaging(shell::AppHandle& app, std::chrono::milliseconds limit) {
  close_listener(app.app_state());
  stop_listener(app);
  return wait_for_inbox_tasks(limit);
}

}  // namespace halvorstine::messaging

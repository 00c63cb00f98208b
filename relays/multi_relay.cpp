/*
 * Fans a publish, probe or subscription out to several relays and merges what comes back. publish
 * and probe spawn a task per relay and collect the outcomes from a queue. A subscription lives in
 * a shared Subscription: envelopes pass the DedupWindow and go straight to the handler, while
 * relay states go through the StateCombiner, which yields a combined state when its kind changes,
 * and a reporter task hands those to the caller. The tasks hold the Subscription by shared
 * pointer, and the destructor's stop ends their waits.
 */
#include "relays/multi_relay.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "platform/async/queue.hpp"
#include "platform/async/timeout.hpp"
#include "platform/base/log.hpp"
#include "platform/crypto/hash.hpp"

namespace halvorstine::relays {

namespace {

auto log() {
  static auto l = logger("halvorstine_relays");
  return l;
}

struct DigestHash {
  std::size_t operator()(const ByteArray<32>& d) const noexcept {
    // A SHA-256 digest is already evenly spread, so its first bytes serve as the hash; memcpy
    // avoids an unaligned read.
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace

// order and seen hold the same digests, order with the oldest in front. Both change together under
// the mutex.
struct DedupWindow::Impl {
  std::mutex mutex;
  std::deque<ByteArray<32>> order;
  std::unordered_set<ByteArray<32>, DigestHash> seen;
  std::size_t capacity;
};

DedupWindow::DedupWindow(std::size_t capacity) : impl_(std::make_unique<Impl>()) {
  impl_->capacity = capacity;
  impl_->seen.reserve(capacity);
}
DedupWindow::~DedupWindow() = default;

// The digest covers the envelope's whole byte form, so two envelopes that differ in one byte are
// both new. It is computed before the lock to keep the locked part short.
bool DedupWindow::first_sighting(const core::Envelope& envelope) {
  auto digest = crypto::sha256(core::envelope_to_bytes(envelope));
  std::lock_guard lock(impl_->mutex);
  if (impl_->seen.count(digest)) return false;
  // With capacity 3 and a, b, c stored, d pushes out a, and a later copy of a counts as new. A
  // repeat does not renew its place in the order. The check for empty keeps capacity 0 from
  // reading the front of an empty deque.
  if (impl_->order.size() >= impl_->capacity && !impl_->order.empty()) {
    impl_->seen.erase(impl_->order.front());
    impl_->order.pop_front();
  }
  impl_->seen.insert(digest);
  impl_->order.push_back(digest);
  return true;
}

StateCombiner::StateCombiner(std::size_t relays, async::Duration all_down_after)
    : relays_(relays), all_down_after_(all_down_after) {}

std::optional<ConnectionState> StateCombiner::report(std::size_t i, const ConnectionState& state,
                                                     async::Clock::time_point now) {
  if (i >= relays_.size()) return std::nullopt;
  auto& r = relays_[i];
  if (std::holds_alternative<Connected>(state)) {
    r.status = Status::Connected;
    r.down_since.reset();
  } else if (std::holds_alternative<Disconnected>(state)) {
    r.status = Status::Down;
    // Keeps the start of the outage: only Connected clears it. A relay that goes down at 0 s,
    // reconnects at 5 s and is down again at 10 s has been down since 0 s, so failed retries do
    // not restart the clock.
    if (!r.down_since) r.down_since = now;
  } else if (std::holds_alternative<Reconnecting>(state)) {
    r.status = Status::Reconnecting;
  } else {
    r.status = Status::Connecting;
  }
  return decide(now);
}

std::optional<ConnectionState> StateCombiner::recheck(async::Clock::time_point now) {
  // all_of is true for an empty list, so decide would report Disconnected for no relays.
  if (relays_.empty()) return std::nullopt;
  return decide(now);
}

// The first match wins: one connected relay is enough, and a long outage of all outranks
// Reconnecting. With a limit of 30 s and relays down since 0 s and 20 s, Disconnected is due from
// 50 s, when the later one reaches the limit. The caller must hold whatever lock guards the
// combiner, since last_ changes here.
std::optional<ConnectionState> StateCombiner::decide(async::Clock::time_point now) {
  auto any = [&](auto pred) { return std::any_of(relays_.begin(), relays_.end(), pred); };
  auto all = [&](auto pred) { return std::all_of(relays_.begin(), relays_.end(), pred); };
  Kind kind;
  if (any([](const RelayStatus& r) { return r.status == Status::Connected; })) {
    kind = Kind::Connected;
  } else if (all([&](const RelayStatus& r) { return r.down_since && now - *r.down_since >= all_down_after_; })) {
    kind = Kind::Disconnected;
  } else if (!relays_.empty() && all([](const RelayStatus& r) { return r.status == Status::Reconnecting; })) {
    kind = Kind::Reconnecting;
  } else {
    kind = Kind::Connecting;
  }
  if (kind == last_) return std::nullopt;
  last_ = kind;
  switch (kind) {
    case Kind::Connected: return Connected{};
    case Kind::Disconnected: return Disconnected{"all underlying relays down >30s"};
    case Kind::Reconnecting: return Reconnecting{0, 0};
    default: return Connecting{};
  }
}

namespace {

// One subscription's shared state. Decisions are made under `mutex` and
// queued in that order; one reporter task hands them to the caller, so the
// last state reported is always the last one decided and the caller's code
// never runs under a lock of ours.
struct Subscription {
  Subscription(std::size_t n, Timings t, EnvelopeHandler h, StateCallback cb, async::StopToken s)
      : combiner(n, t.all_down_after), timings(t), handler(std::move(h)), on_state(std::move(cb)), stop(std::move(s)) {}

  DedupWindow window;
  std::mutex mutex;
  StateCombiner combiner;
  async::Queue<ConnectionState> reports;
  Timings timings;
  EnvelopeHandler handler;
  StateCallback on_state;
  async::StopToken stop;

  void relay_state(std::size_t i, const ConnectionState& s) {
    std::lock_guard lock(mutex);
    if (auto combined = combiner.report(i, s, async::Clock::now())) reports.push(std::move(*combined));
  }
  void recheck() {
    std::lock_guard lock(mutex);
    if (auto combined = combiner.recheck(async::Clock::now())) reports.push(std::move(*combined));
  }
  void envelope(core::Envelope e) {
    // The envelope is recorded before the handler runs, so if the handler throws, a copy from
    // another relay is still suppressed.
    if (!window.first_sighting(e)) {
      log()->trace("MultiRelay: dedup hit, suppressing duplicate");
      return;
    }
    stop.call([&] {
      try {
        handler(std::move(e));
      } catch (const std::exception& x) {
        log()->error("MultiRelay: envelope handler failed: {}", x.what());
      }
    });
  }
};

// Hands the decided states to the caller, in order. The wait for the next
// one has no time limit: a timed wait can take a report off the queue at
// the very moment its timer fires, and the race of the two then drops the
// report, so that the caller sees the kind before it twice in a row.
Task<void> report_states(std::shared_ptr<Subscription> sub) {
  for (;;) {
    auto waiting = async::unless_stopped(sub->stop, sub->reports.pop());
    auto popped = co_await std::move(waiting);
    if (!popped || !*popped) co_return;  // stopped, or closed
    bool ran = sub->stop.call([&] {
      try {
        sub->on_state(std::move(**popped));
      } catch (const std::exception& x) {
        log()->error("MultiRelay: state callback failed: {}", x.what());
      }
    });
    if (!ran) co_return;
  }
}

// Decides again now and then, so that relays that fell silent still reach
// Disconnected once they have been down long enough.
Task<void> recheck_states(std::shared_ptr<Subscription> sub) {
  // A limit of 30 s gives a check every 3 s; one of 50 ms gives 10 ms, not 5. The floor keeps a
  // tiny or zero limit from turning the loop into a busy one.
  auto period = std::max<async::Duration>(sub->timings.all_down_after / 10, std::chrono::milliseconds(10));
  for (;;) {
    auto sleeping = async::unless_stopped(sub->stop, async::sleep_for(period));
    if (!co_await std::move(sleeping)) co_return;  // stopped
    sub->recheck();
  }
}

Task<void> subscribe_one(std::shared_ptr<Relay> relay, std::shared_ptr<Subscription> sub, std::size_t i) {
  // Callbacks and tasks are named before they are awaited: g++ 12 may
  // destroy class temporaries of a co_await expression twice.
  EnvelopeHandler on_envelope = [sub](core::Envelope e) { sub->envelope(std::move(e)); };
  StateCallback on_state = [sub, i](ConnectionState s) { sub->relay_state(i, s); };
  auto subscribing = relay->subscribe_with_state(std::move(on_envelope), std::move(on_state));
  auto watched = async::unless_stopped(sub->stop, std::move(subscribing));
  auto result = co_await std::move(watched);
  // An empty result means the stop came first and is no error. A relay's failure is logged here
  // and does not reach the subscriber as an error.
  if (result && !*result) log()->error("MultiRelay: relay #{} subscribe_with_state error: {}", i, result->error());
}

template <class T>
struct Gathered {
  std::size_t index;
  T value;
};

}  // namespace

MultiRelay::MultiRelay(std::string name, std::vector<std::shared_ptr<Relay>> relays, Timings timings)
    : name_(std::move(name)), relays_(std::move(relays)), timings_(timings) {}

// The stop goes first so that waiting subscription tasks end before the relays are let go. A task
// that still holds a shared pointer keeps its relay until it finishes.
MultiRelay::~MultiRelay() {
  stop_.fire();
  relays_.clear();  // each relay's own stop fires as it goes
}

Task<Status> MultiRelay::publish(core::Envelope envelope) {
  const std::size_t n = relays_.size();
  async::Queue<Gathered<Status>> done;
  for (std::size_t i = 0; i < n; ++i) {
    // The lambda captures nothing and takes all it needs as parameters: a coroutine keeps its
    // parameters in its own frame, while captures would die with the temporary lambda. Each relay
    // gets its own copy of the envelope.
    async::spawn(
        [](std::shared_ptr<Relay> relay, core::Envelope e, std::size_t i, async::Queue<Gathered<Status>> done) -> Task<void> {
          Status s = fail(std::string("publish task failed"));
          try {
            auto publishing = relay->publish(std::move(e));
            s = co_await std::move(publishing);
          } catch (const std::exception& x) {
            s = fail(std::string(x.what()));
          }
          done.push({i, std::move(s)});
        }(relays_[i], envelope, i, done),
        async::log_failure("MultiRelay publish task"));
  }
  // Results arrive in order of completion and are stored by relay index, so the error text does
  // not depend on timing.
  std::vector<std::optional<Status>> results(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto r = co_await done.pop();
    if (r) results[r->index] = std::move(r->value);
  }
  // One success is enough, but the answer comes after every relay has finished. If #1 of three
  // succeeds, the failures of #0 and #2 are just logged; if all fail, the error quotes #2, the
  // highest index. With no relays the result is a failure too.
  bool any_ok = false;
  std::string last = "no underlying relays";
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = *results[i];
    if (r) {
      any_ok = true;
    } else {
      log()->debug("MultiRelay publish: relay #{} failed: {}", i, r.error());
      last = "relay #" + std::to_string(i) + ": " + r.error();
    }
  }
  if (any_ok) co_return Status{};
  co_return fail("all " + std::to_string(n) + " relays failed to publish (last: " + last + ")");
}

Task<RelayHealth> MultiRelay::probe() {
  const std::size_t n = relays_.size();
  async::Queue<RelayHealth> done;
  for (std::size_t i = 0; i < n; ++i) {
    async::spawn(
        [](std::shared_ptr<Relay> relay, async::Queue<RelayHealth> done) -> Task<void> {
          auto probing = relay->probe();
          done.push(co_await std::move(probing));
        }(relays_[i], done),
        async::log_failure("MultiRelay probe task"));
  }
  // Starts from the worst values so that any real figure improves on them; with no relays they are
  // returned as they stand. Each field is the best on its own: 40 ms with success 0.5 and 90 ms
  // with 0.9 combine to 40 ms and 0.9. A NaN rate is left out.
  RelayHealth best;
  best.latency_ms = UINT32_MAX;
  best.success_rate = 0.0f;
  best.error_rate = 1.0f;
  for (std::size_t k = 0; k < n; ++k) {
    auto h = co_await done.pop();
    if (!h) break;
    best.latency_ms = std::min(best.latency_ms, h->latency_ms);
    if (!std::isnan(h->success_rate)) best.success_rate = std::max(best.success_rate, h->success_rate);
    if (!std::isnan(h->error_rate)) best.error_rate = std::min(best.error_rate, h->error_rate);
  }
  co_return best;
}

// Returns success as soon as the tasks are spawned, without waiting for a relay to connect; later
// progress shows in on_state.
Task<Status> MultiRelay::subscribe_with_state(EnvelopeHandler handler, StateCallback on_state) {
  auto sub = std::make_shared<Subscription>(relays_.size(), timings_, std::move(handler), std::move(on_state),
                                            stop_.token());
  // Called directly, before the reporter task exists, so Connecting comes ahead of every combined
  // state. With no relays it is the only state reported.
  sub->stop.call([&] { sub->on_state(Connecting{}); });
  if (!relays_.empty()) {
    async::spawn(report_states(sub), async::log_failure("MultiRelay state reporter"));
    async::spawn(recheck_states(sub), async::log_failure("MultiRelay state recheck"));
  }
  for (std::size_t i = 0; i < relays_.size(); ++i)
    async::spawn(subscribe_one(relays_[i], sub, i), async::log_failure("MultiRelay subscribe task"));
  co_return Status{};
}

}  // namespace halvorstine::relays

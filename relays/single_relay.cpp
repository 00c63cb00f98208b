#include "relays/nostr_relay.hpp"

#include <openssl/ssl.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/queue.hpp"
#include "platform/async/strand.hpp"
#include "platform/async/timeout.hpp"
#include "platform/base/log.hpp"
#include "platform/crypto/random.hpp"
#include "relays/connection.hpp"

namespace halvorstine::relays {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// OpenSSL frees a thread's state when the thread ends only while OpenSSL is
// still initialised. Initialising it before the runtime's worker threads
// exist makes its exit-time cleanup run after they have been joined, so no
// thread's state is left behind at exit.
[[maybe_unused]] const bool openssl_initialised = OPENSSL_init_ssl(0, nullptr) == 1;

auto log() {
  static auto l = logger("halvorstine_relays");
  return l;
}

// What differs between the direct and the proxied client.
struct Route {
  std::string type;                  // "NostrRelay" / "StealthNostrRelay", for log lines
  std::string url;
  std::optional<std::string> proxy;  // set: through SOCKS5
  Timings timings;

  bool stealth() const { return proxy.has_value(); }
  UrlRule rule() const { return stealth() ? UrlRule::Stealth : UrlRule::Direct; }
  std::string_view subscription_id() const { return stealth() ? kStealthSubscriptionId : kDirectSubscriptionId; }

  // The connection steps, each bounded; the error text as the caller shows it.
  // An address without a host or a usable port fails here, like a relay
  // that cannot be reached: the subscription tries again later.
  Task<Result<Connection>> connect(RelayUrl parsed) const {
    auto target = relay_target(parsed, rule());
    if (stealth()) {
      if (!target) co_return fail(std::move(target).error());
      co_return co_await open_stealth(std::move(*target), *proxy, timings);
    }
    if (!target) co_return fail("WebSocket connect failed: " + target.error());
    auto c = co_await open_direct(std::move(*target), timings);
    if (!c) co_return fail("WebSocket connect failed: " + c.error());
    log()->debug("NostrRelay: connected to {}", url);
    co_return c;
  }
};

// Every task of a client runs on a strand of its own: the WebSocket stream
// and its keep-alive timer must never run handlers in parallel. A caller's
// cancellation reaches the task on that strand too.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto spawned = async::run_on(asio::make_strand(async::executor()), std::move(task));
  co_return co_await std::move(spawned);
}

std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Task<Status> publish_over(Route route, std::shared_ptr<const EventKeys> keys, core::Envelope envelope) {
  auto url = parse_relay_url(route.url);
  if (!url) co_return fail(std::move(url).error());
  auto conn = co_await route.connect(std::move(*url));
  if (!conn) co_return fail(conn.error());
  auto& c = **conn;

  // The event is made only now, so its time is that of the connection.
  NostrEvent event = build_signed_event(core::envelope_to_bytes(envelope), *keys);
  auto sending = async::with_timeout(c.send_text(event_message(event)), route.timings.step_timeout);
  auto sent = co_await std::move(sending);
  std::string send_prefix = route.stealth() ? "WS send: " : "WS send error: ";
  if (!sent) co_return fail(send_prefix + "timed out");
  if (!*sent) co_return fail(send_prefix + sent->error());

  // Success only when the relay took the event: its "OK" for this id.
  Status outcome = fail("no answer from the relay within " + seconds_text(route.timings.step_timeout));
  std::string notice;
  auto deadline = async::Clock::now() + route.timings.step_timeout;
  for (;;) {
    auto left = deadline - async::Clock::now();
    if (left <= async::Duration::zero()) break;
    auto reading = async::with_timeout(c.read(), left);
    auto msg = co_await std::move(reading);
    if (!msg) break;
    if (msg->kind == WsConnection::Message::Kind::Ended) {
      outcome = fail(std::string("relay closed the connection without an answer"));
      break;
    }
    if (msg->kind == WsConnection::Message::Kind::Failed) {
      outcome = fail("WS read error: " + msg->data);
      break;
    }
    if (msg->kind != WsConnection::Message::Kind::Text) continue;
    auto answer = read_publish_answer(msg->data, event.id);
    using Kind = PublishAnswer::Kind;
    if (answer.kind == Kind::Accepted) {
      outcome = Status{};
      break;
    }
    if (answer.kind == Kind::Refused) {
      outcome = fail("relay refused the event: " + answer.message);
      break;
    }
    if (answer.kind == Kind::Closed) {
      outcome = fail("relay closed: " + answer.message);
      break;
    }
    if (answer.kind == Kind::Notice) notice = answer.message;
  }
  if (!outcome && !notice.empty() && outcome.error().rfind("no answer", 0) == 0)
    outcome = fail(outcome.error() + " (notice: " + notice + ")");
  if (outcome) {
    if (route.stealth())
      log()->debug("StealthNostrRelay: published event {} via proxy", event.id);
    else
      log()->debug("NostrRelay: published event {}", event.id);
  }
  auto closing = async::with_timeout(c.close(), route.timings.step_timeout);
  co_await std::move(closing);
  co_return outcome;
}

Task<RelayHealth> probe_over(Route route) {
  auto start = async::Clock::now();
  bool ok = false;
  Connection conn;
  if (auto url = parse_relay_url(route.url)) {
    auto c = co_await route.connect(std::move(*url));
    ok = c.ok();
    if (ok) conn = std::move(*c);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::now() - start);
  if (conn) {
    auto closing = async::with_timeout(conn->close(), route.timings.step_timeout);
    co_await std::move(closing);
  }
  RelayHealth h;
  h.latency_ms = static_cast<std::uint32_t>(elapsed.count());
  h.success_rate = ok ? 1.0f : 0.0f;
  h.error_rate = ok ? 0.0f : 1.0f;
  co_return h;
}

// Reports go through the stop token: none starts once the client is gone.
struct Reporter {
  std::shared_ptr<StateCallback> on_state;
  async::StopToken stop;
  std::string type;
  void operator()(ConnectionState s) const {
    stop.call([&] {
      try {
        (*on_state)(std::move(s));
      } catch (const std::exception& e) {
        log()->error("{}: state callback failed: {}", type, e.what());
      }
    });
  }
};

Task<void> subscription_loop(Route route, async::Queue<core::Envelope> queue, Reporter report,
                             async::StopToken stop) {
  struct CloseQueue {
    async::Queue<core::Envelope>& q;
    ~CloseQueue() { q.close(); }
  } close_queue{queue};
  auto url = parse_relay_url(route.url);
  if (!url) {
    std::string why = url.error();
    if (why.rfind("Invalid relay URL: ", 0) == 0) why = why.substr(19);
    log()->error("{} subscribe: bad URL: {}", route.type, why);
    report(Disconnected{"bad URL: " + why});
    co_return;
  }
  std::uint32_t attempt = 0;
  const auto sub_id = route.subscription_id();
  for (;;) {
    report(Connecting{});
    auto connecting = async::unless_stopped(stop, route.connect(*url));
    auto conn = co_await std::move(connecting);
    if (!conn) co_return;  // stopped
    std::string reason;
    if (!*conn) {
      log()->debug("{}: connect failed (attempt {}): {}", route.type, attempt, conn->error());
      if (route.stealth()) log()->error("StealthNostrRelay subscribe connect: {}", conn->error());
      report(Disconnected{"connect: " + conn->error()});
    } else {
      auto& c = ***conn;
      attempt = 0;
      log()->debug("{}: subscribe connected to {}", route.type, route.url);
      report(Connected{});
      c.keep_alive(route.timings.idle_timeout);
      auto request = req_message(sub_id);
      auto sending = async::unless_stopped(stop, async::with_timeout(c.send_text(std::move(request)), route.timings.step_timeout));
      auto sent = co_await std::move(sending);
      if (!sent) co_return;
      if (!*sent || !**sent) {
        std::string why = !*sent ? std::string("timed out") : (*sent)->error();
        log()->debug("{}: send REQ failed: {}", route.type, why);
        report(Disconnected{"send REQ: " + why});
      } else {
        reason = "stream ended";
        for (;;) {
          auto reading = async::unless_stopped(stop, c.read());
          auto msg = co_await std::move(reading);
          if (!msg) co_return;  // stopped: the connection is dropped, nothing more is sent
          using Kind = WsConnection::Message::Kind;
          if (msg->kind == Kind::Text) {
            if (auto env = envelope_from_frame(msg->data)) queue.push(std::move(*env));
            continue;
          }
          if (msg->kind == Kind::Binary) continue;
          if (msg->kind == Kind::Failed) reason = "ws error: " + msg->data;
          break;
        }
        log()->debug("{}: ws exit ({})", route.type, reason);
        report(Disconnected{reason});
      }
    }
    // Back-off: 2, 4, 8, 16, 32, then 60 seconds, plus 0-4 s of jitter.
    if (attempt < UINT32_MAX) ++attempt;
    auto jitter = static_cast<std::uint32_t>(crypto::thread_random_below(5));
    auto delay = backoff_delay_secs(attempt, jitter);
    report(Reconnecting{attempt, delay});
    auto sleeping = async::unless_stopped(stop, async::sleep_for(route.timings.backoff_second * delay));
    auto slept = co_await std::move(sleeping);
    if (!slept) co_return;
  }
}

Task<void> forward_envelopes(async::Queue<core::Envelope> queue, EnvelopeHandler handler, async::StopToken stop,
                             std::string type) {
  for (;;) {
    std::optional<core::Envelope> next = queue.try_pop();
    if (!next) {
      auto popping = async::unless_stopped(stop, queue.pop());
      auto popped = co_await std::move(popping);
      if (!popped || !*popped) co_return;  // stopped, or closed and drained
      next = std::move(*popped);
    }
    bool ran = stop.call([&] {
      try {
        handler(std::move(*next));
      } catch (const std::exception& e) {
        log()->error("{}: envelope handler failed: {}", type, e.what());
      }
    });
    if (!ran) co_return;
  }
}

}  // namespace

SingleRelay::SingleRelay(std::string name, std::string url, std::optional<std::string> proxy, Timings timings)
    : name_(std::move(name)), url_(std::move(url)), proxy_(std::move(proxy)), timings_(timings) {}

SingleRelay::~SingleRelay() { stop_.fire(); }

Task<Status> SingleRelay::publish(core::Envelope envelope) {
  Route route{proxy_ ? "StealthNostrRelay" : "NostrRelay", url_, proxy_, timings_};
  // The keys are borrowed for the call: the caller keeps the client alive
  // until the publish answers.
  std::shared_ptr<const EventKeys> keys(std::shared_ptr<void>(), &keys_);
  auto publishing = on_own_strand(publish_over(std::move(route), std::move(keys), std::move(envelope)));
  co_return co_await std::move(publishing);
}

Task<RelayHealth> SingleRelay::probe() {
  Route route{proxy_ ? "StealthNostrRelay" : "NostrRelay", url_, proxy_, timings_};
  auto probing = on_own_strand(probe_over(std::move(route)));
  co_return co_await std::move(probing);
}

Task<Status> SingleRelay::subscribe_with_state(EnvelopeHandler handler, StateCallback on_state) {
  Route route{proxy_ ? "StealthNostrRelay" : "NostrRelay", url_, proxy_, timings_};
  async::Queue<core::Envelope> queue;
  auto token = stop_.token();
  Reporter report{std::make_shared<StateCallback>(std::move(on_state)), token, route.type};
  auto type = route.type;
  auto strand = asio::make_strand(async::executor());
  async::spawn(strand, subscription_loop(std::move(route), queue, std::move(report), token),
               async::log_failure(type + " connection task"));
  async::spawn(async::executor(), forward_envelopes(queue, std::move(handler), token, type),
               async::log_failure(type + " forwarding task"));
  co_return Status{};
}

NostrRelay::NostrRelay(std::string url, Timings timings) : SingleRelay(url, url, std::nullopt, timings) {}

StealthNostrRelay::StealthNostrRelay(std::string url, std::string proxy, Timings timings)
    : SingleRelay("stealth:" + url, url, std::move(proxy), timings) {}

}  // namespace halvorstine::relays

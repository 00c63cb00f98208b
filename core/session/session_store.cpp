/*
 * Keeps the ratchet sessions of one identity, stores them as JSON and uses them to seal and open
 * envelopes. Sealing finds or starts the session for an address, encrypts with its ratchet and
 * wraps the result in an envelope. Opening goes the other way: it checks the view tag and the
 * record of opened envelopes, removes the outer layer, then tries the sessions in an order that
 * lets the best-informed one answer first. Both change the store in memory, and the caller has to
 * save it for the change to last.
 */
#include "core/session/session_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <queue>
#include <vector>

#include "core/kdf.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::core {

// ---- errors ----

std::string SessionError::message() const {
  // ratchet_ is read for Kind::Ratchet alone, so an error of that kind must be built with its
  // ratchet error set.
  switch (kind_) {
    case Kind::NotAddressed: return "envelope was not addressed to this identity";
    case Kind::OuterDecryptFailed: return "envelope scanned but the outer AEAD decryption failed";
    case Kind::MissingHeader: return "outer payload did not carry a ratchet header";
    case Kind::Ratchet: return "ratchet decrypt failed: " + std::string(ratchet_error_text(*ratchet_));
    case Kind::Io: return "session store i/o: " + cause_;
    case Kind::Json: return "session store json: " + cause_;
    case Kind::AlreadyOpened: return "envelope was already opened";
    case Kind::UnusablePeerKey: return "peer address key cannot be used for key agreement";
  }
  return {};
}

std::string SessionError::debug() const {
  switch (kind_) {
    case Kind::NotAddressed: return "NotAddressed";
    case Kind::OuterDecryptFailed: return "OuterDecryptFailed";
    case Kind::MissingHeader: return "MissingHeader";
    case Kind::Ratchet: return "Ratchet(" + std::string(ratchet_error_name(*ratchet_)) + ")";
    case Kind::Io: return "Io(\"" + cause_ + "\")";
    case Kind::Json: return "Json(\"" + cause_ + "\")";
    case Kind::AlreadyOpened: return "AlreadyOpened";
    case Kind::UnusablePeerKey: return "UnusablePeerKey";
  }
  return {};
}

// ---- keys ----

std::string sending_session_key(const ByteArray<32>& spend_public) {
  // The first 8 bytes become 16 hex digits. Sessions for sending are found by the peer's spend
  // key.
  return crypto::hex_encode(ByteView(spend_public).first(8));
}

std::string receiving_session_key(const ByteArray<32>& ratchet_public) {
  // The prefix keeps these names apart from the sending ones, since "p" is no hex digit. One map
  // can then hold both kinds.
  return "peer:" + crypto::hex_encode(ByteView(ratchet_public).first(8));
}

// Both sides can compute this without having spoken: the sender from the address, the receiver
// from its own public key. It is built from public values; the secret part enters with the X25519
// result in kdf_root.
SecretArray<32> initial_root_key(const ByteArray<32>& spend_public) {
  return derive_key32(spend_public, kSessionLabel);
}

// ---- stored form ----

SessionStore SessionStore::clone() const {
  SessionStore c;
  for (const auto& [key, state] : sessions) c.sessions.emplace(key, state.clone());
  c.opened = opened;
  return c;
}

namespace {
constexpr const char* kOpenedKey = "opened_envelopes";
}

std::string SessionStore::to_json_text() const {
  json::Json sessions_obj = json::Json::object();
  for (const auto& [key, state] : sessions) sessions_obj[key] = ratchet_state_to_json(state);
  json::Json root = json::Json::object();
  root["sessions"] = std::move(sessions_obj);
  // An empty record is not written, and from_json_text accepts a file without it.
  if (!opened.empty()) root[kOpenedKey] = opened.to_hex();
  return json::dump_pretty(root);
}

std::size_t SessionStore::kept_key_count() const {
  std::size_t n = 0;
  for (const auto& [key, state] : sessions) n += state.skipped.size();
  return n;
}

// Found from the keys still held and not from a stored counter. A number may come up again once
// its keys are gone, but the result is above that of each remaining key, which is what the
// trimming needs. An empty store gives 1.
std::uint64_t SessionStore::next_kept_order() const {
  std::uint64_t newest = 0;
  for (const auto& [key, state] : sessions)
    for (const auto& k : state.skipped) newest = std::max(newest, k.kept_order);
  return newest + 1;
}

// Drops the oldest keys across the sessions. With orders 3 and 7 in one session, 5 in another and
// at_most 1, key 3 goes first, 7 moves up as that session's front, then 5 goes and 7 stays.
void SessionStore::limit_kept_keys(std::size_t at_most) {
  std::size_t total = kept_key_count();
  if (total <= at_most) return;
  // Each session's keys are oldest first, so the oldest of the store is the
  // oldest front among the sessions.
  using Front = std::pair<std::uint64_t, RatchetState*>;
  // A priority_queue puts the greatest element on top; the reversed comparison brings the lowest
  // kept order there.
  auto newer = [](const Front& a, const Front& b) { return a.first > b.first; };
  std::priority_queue<Front, std::vector<Front>, decltype(newer)> fronts(newer);
  for (auto& [key, state] : sessions)
    if (!state.skipped.empty()) fronts.emplace(state.skipped.front().kept_order, &state);
  while (total > at_most && !fronts.empty()) {
    // The pointer stays valid because the loop changes the key lists and neither adds nor removes
    // a session.
    RatchetState* state = fronts.top().second;
    fronts.pop();
    state->skipped.pop_front();
    --total;
    if (!state->skipped.empty()) fronts.emplace(state->skipped.front().kept_order, state);
  }
}

// Builds the store from scratch and gives it back once everything has been read, so one bad
// session refuses the whole text and no partly filled store gets out.
Result<SessionStore, SessionError> SessionStore::from_json_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(SessionError::json(parsed.error()));
  if (!parsed->is_object()) return fail(SessionError::json("invalid type: expected struct SessionStore"));
  const json::Json* sessions = json::find_member(*parsed, "sessions");
  if (!sessions) return fail(SessionError::json("missing field `sessions` in struct SessionStore"));
  if (!sessions->is_object())
    return fail(SessionError::json("invalid type for `sessions`: expected a map in struct SessionStore"));
  SessionStore store;
  for (const auto& [key, value] : sessions->items()) {
    auto state = ratchet_state_from_json(value);
    if (!state) return fail(SessionError::json(state.error()));
    // The stored form has no live key pair, and without it the session could neither step to a new
    // peer key nor write correct headers.
    restore_ratchet_secret(*state);
    store.sessions.emplace(key, std::move(*state));
  }
  if (const json::Json* opened = json::find_member(*parsed, kOpenedKey)) {
    std::optional<OpenedRecord> record;
    if (opened->is_string()) record = OpenedRecord::from_hex(opened->get_ref<const std::string&>());
    // Reached with no record both when the member is not a string and when its hex is bad.
    if (!record)
      return fail(SessionError::json(std::string("invalid value for `") + kOpenedKey + "` in struct SessionStore"));
    store.opened = std::move(*record);
  }
  // The text may hold more keys than the store's bound, since each session was limited by itself.
  store.limit_kept_keys(kMaxKeptKeysPerStore);
  return store;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Result<SessionStore, SessionError> SessionStore::load(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // No file yet: a first run starts with an empty store. Any other reason
    // the file cannot be reached is reported, so that a store which exists
    // is never replaced by an empty one.
    if (errno == ENOENT) return SessionStore{};
    return fail(SessionError::io(errno_text(errno)));
  }
  auto text = read_whole_file(path);
  if (!text) return fail(SessionError::io(text.error().message()));
  auto store = from_json_text(*text);
  // The text contains the session secrets, so it is cleared whether or not it could be parsed.
  secure_wipe(text->data(), text->size());
  return store;
}

Result<void, SessionError> SessionStore::save(const std::filesystem::path& path) const {
  std::string text = to_json_text();
  auto written = write_file_atomic(path, text);
  // Wiped before the result is looked at, so a failed write clears the text too.
  secure_wipe(text.data(), text.size());
  if (!written) return fail(SessionError::io(written.error().code.message()));
  return {};
}

// ---- seal and open ----

Result<Envelope, SessionError> session_seal(SessionStore& store, const PeerAddress& address, ByteView plaintext,
                                            const SecretArray<32>& signing_secret, std::uint32_t difficulty) {
  // The address is checked before the store is touched, so one that is refused here leaves no
  // session behind.
  if (is_small_order_point(address.view_public) || is_small_order_point(address.spend_public))
    return fail(SessionError::unusable_peer_key());
  // The hybrid form needs an ML-KEM key of exactly the right size; an address with none, or with
  // one of another size, gets a version 1 envelope.
  const bool hybrid = address.mlkem_public && address.mlkem_public->size() == kMlkemPublicBytes;
  if (hybrid && !mlkem::check_encapsulation_key(*address.mlkem_public))
    return fail(SessionError::unusable_peer_key());
  const auto key = sending_session_key(address.spend_public);
  auto it = store.sessions.find(key);
  if (it == store.sessions.end()) {
    auto state = ratchet_init_sender(initial_root_key(address.spend_public), address.spend_public);
    if (!state) return fail(SessionError::unusable_peer_key());
    it = store.sessions.emplace(key, std::move(*state)).first;
  }
  // The session moves on here. If the store is not saved afterwards, a later load brings the old
  // chain back, and the next message gets the same counter and message key again.
  auto message = ratchet_encrypt(it->second, plaintext);

  InnerPayload payload;
  crypto::thread_random(payload.payload_id);
  // The signature covers the ratchet header and ciphertext, so it has to be made before the two
  // lines below move them away.
  payload.sender = sign_sender(signing_secret, message.header, message.ciphertext);
  payload.ratchet_header = std::move(message.header);
  payload.ratchet_ciphertext = std::move(message.ciphertext);

  auto env = hybrid ? seal_envelope_v2(address.view_public, address.spend_public, *address.mlkem_public,
                                        std::move(payload), kEnvelopeFixedWord, difficulty)
                    : seal_envelope_v1(address.view_public, address.spend_public, std::move(payload),
                                       kEnvelopeFixedWord, difficulty);
  if (!env) return fail(SessionError::unusable_peer_key());  // ruled out above
  return std::move(*env);
}

// Refusing version 2 without a hybrid secret also protects session_open, which dereferences that
// pointer for version 2 after this check.
bool envelope_is_for(const Envelope& envelope, const SecretArray<32>& view_secret, const HybridSecret* hybrid) {
  if (envelope.version == 2 && hybrid == nullptr) return false;
  return check_view_tag(envelope, view_secret);
}

namespace {

// A session knows a ratchet key when it is the peer's current one, or when a kept key still
// belongs to an earlier chain of that peer.
bool knows_ratchet_key(const RatchetState& s, const ByteArray<32>& hk) {
  if (s.recv_initialised && s.peer_ratchet_public == hk) return true;
  return std::any_of(s.skipped.begin(), s.skipped.end(),
                     [&](const SkippedMessageKey& k) { return k.ratchet_public == hk; });
}

// A signature that does not verify does not hold the message back. The result of verify_sender is
// handed over with the plaintext, and the caller has to look at it.
Result<std::optional<OpenedMessage>, SessionError> opened(Bytes plaintext, const InnerPayload& payload) {
  OpenedMessage m;
  m.plaintext = std::move(plaintext);
  if (payload.sender) {
    m.sender = OpenedSender{payload.sender->signing_public, payload.sender->signature,
                            verify_sender(*payload.sender, payload.ratchet_header, payload.ratchet_ciphertext)};
  }
  return std::optional<OpenedMessage>(std::move(m));
}

}  // namespace

// Has three outcomes: an empty optional for an envelope meant for someone else, an error for one
// that is ours but cannot be opened, and the message itself.
Result<std::optional<OpenedMessage>, SessionError> session_open(SessionStore& store, const Envelope& envelope,
                                                                const SecretArray<32>& view_secret,
                                                                const X25519KeyPair& spend,
                                                                const HybridSecret* hybrid) {
  if (!envelope_is_for(envelope, view_secret, hybrid)) return std::optional<OpenedMessage>();
  const auto digest = envelope_digest(envelope);
  // Asked before any decryption, because the key of a true copy is already used up and the ratchet
  // could report just KeyNotKept.
  if (store.opened.contains(digest)) return fail(SessionError::already_opened());
  std::optional<InnerPayload> payload =
      envelope.version == 2 ? open_envelope_v2(envelope, *hybrid) : open_envelope_v1(envelope, spend.secret);
  if (!payload) return fail(SessionError::outer_decrypt_failed());
  const Bytes& header = payload->ratchet_header;
  const Bytes& ciphertext = payload->ratchet_ciphertext;
  // This much is needed to pick a session. A header of 32 to 59 bytes passes here and is refused
  // by ratchet_decrypt as InvalidHeader.
  if (header.size() < 32) return fail(SessionError::missing_header());
  ByteArray<32> hk;
  std::copy(header.begin(), header.begin() + 32, hk.begin());

  // Whatever opens it: record the envelope and keep the store's kept keys
  // within their bound.
  auto done = [&](Bytes plaintext) {
    store.opened.add(digest);
    store.limit_kept_keys(kMaxKeptKeysPerStore);
    return opened(std::move(plaintext), *payload);
  };
  // Taken once before the trials, so the keys skipped by this envelope share one number, newer
  // than those already kept.
  const KeepRule keep{kMaxKeptKeysPerSession, store.next_kept_order()};

  // ratchet_decrypt leaves a state untouched unless the message opens, so
  // the trials run on the stored states themselves. Sessions that know the
  // header's ratchet key come first: their answer (including "key not
  // kept") is the one that counts.
  for (auto& [key, state] : store.sessions) {
    if (!knows_ratchet_key(state, hk)) continue;
    auto r = ratchet_decrypt(state, header, ciphertext, keep);
    if (r) return done(std::move(*r));
    // Another error lets the search go on, since a different session may still open the message.
    if (r.error() == RatchetError::KeyNotKept) return fail(SessionError::ratchet(r.error()));
  }

  // A ratchet key no session knows: the first message of a new sender, the
  // one case that happens between installations (each seals with a session
  // of its own; a reply never moves the receiving session). It is tried
  // before the other sessions, each of which costs a key agreement and a
  // walk down its chain to the header's number.
  const auto key = receiving_session_key(hk);
  auto existing = store.sessions.find(key);
  // The error reported if nothing opens the envelope. The starting value stands when no receiving
  // session can be set up with the header's key.
  Result<Bytes, RatchetError> first = fail(RatchetError::DecryptionFailed);
  if (existing != store.sessions.end()) {
    first = ratchet_decrypt(existing->second, header, ciphertext, keep);
    if (first) return done(std::move(*first));
  } else if (auto state = ratchet_init_receiver(initial_root_key(spend.public_key), spend.secret, hk)) {
    // Its very first message may claim to be far ahead: only a few of the
    // skipped keys are kept for a session nothing was received on yet.
    first = ratchet_decrypt(*state, header, ciphertext, KeepRule{kMaxKeptKeysFirstMessage, keep.kept_order});
    if (first) {
      // The new session enters the store after its first message has opened, so envelopes that
      // fail leave no sessions behind.
      store.sessions.emplace(key, std::move(*state));
      return done(std::move(*first));
    }
  }

  // A session of ours whose peer answered on it with a new ratchet key.
  for (auto& [session_key, state] : store.sessions) {
    // Sessions tried above are passed over. For the rest the header key is new, so ratchet_decrypt
    // makes a full ratchet step on its copy and leaves the stored state alone if the message does
    // not open.
    if (session_key == key || knows_ratchet_key(state, hk)) continue;
    auto r = ratchet_decrypt(state, header, ciphertext, keep);
    if (r) return done(std::move(*r));
  }
  // Errors from the last loop are dropped: sessions that do not know the key are expected to fail
  // and say nothing about the envelope.
  return fail(SessionError::ratchet(first.error()));
}

}  // namespace halvorstine::core

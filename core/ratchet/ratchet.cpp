/*
 * Derives a fresh key for each message of a session and turns session states into JSON and back.
 * The two init functions start matching chains on both sides; ratchet_encrypt then steps the
 * sending chain, and ratchet_decrypt steps the receiving one, replacing both chains when a header
 * carries a new peer key. Decryption works on a copy that takes the place of the state once the
 * message has opened. A state read from JSON lacks its live key pair until restore_ratchet_secret
 * has run, which must happen before it is used.
 */
#include "core/ratchet/ratchet.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::core {

namespace {

// Reads bytes 32 to 35, lowest first: 01 02 00 00 gives 513. The casts come before the shifts
// because a plain byte would be shifted as a signed int. The caller must have checked the header's
// length.
std::uint32_t header_counter(ByteView header) {
  return static_cast<std::uint32_t>(header[32]) | static_cast<std::uint32_t>(header[33]) << 8 |
         static_cast<std::uint32_t>(header[34]) << 16 | static_cast<std::uint32_t>(header[35]) << 24;
}

ByteArray<32> header_public(ByteView header) {
  ByteArray<32> hk;
  std::copy(header.begin(), header.begin() + 32, hk.begin());
  return hk;
}

// The nonce is bytes 36 to 59 of the header. The whole header is authenticated along with the
// ciphertext, so a changed ratchet key, counter or nonce makes the opening fail just as a changed
// ciphertext does.
std::optional<Bytes> open_message(const SecretArray<32>& mk, ByteView header, ByteView ciphertext) {
  auto pt = crypto::xchacha20poly1305_open(mk.view(), header.subspan(36, 24), ciphertext, header);
  if (!pt) return std::nullopt;
  return Bytes(pt->view().begin(), pt->view().end());
}

// Sets the three fields together, as they must agree: ratchet_secret_bytes is what gets stored,
// live_secret is the same value in use, and live_public is what the peer sees in the headers.
void new_ratchet_secret(RatchetState& s) {
  s.ratchet_secret_bytes = crypto::x25519_generate_secret();
  s.live_secret = s.ratchet_secret_bytes.clone();
  s.live_public = crypto::x25519_public(s.live_secret);
}


}  // namespace

// The text for people, which SessionError::message() appends to its own. The empty result is
// reached just for a value outside the enum.
std::string_view ratchet_error_text(RatchetError e) {
  switch (e) {
    case RatchetError::DecryptionFailed: return "Entschlüsselung fehlgeschlagen";
    case RatchetError::InvalidHeader: return "Ungültiger Header";
    case RatchetError::KeyNotKept: return "Schlüssel der Nachricht nicht mehr vorhanden";
  }
  return "";
}

std::string_view ratchet_error_name(RatchetError e) {
  switch (e) {
    case RatchetError::DecryptionFailed: return "DecryptionFailed";
    case RatchetError::InvalidHeader: return "InvalidHeader";
    case RatchetError::KeyNotKept: return "KeyNotKept";
  }
  return "";
}

namespace {

// Copies field by field, since the secrets are duplicated through clone(). A field added to
// RatchetState has to be added here as well, or both clone() and a successful ratchet_decrypt
// would reset it to its default.
RatchetState clone_without_skipped(const RatchetState& s) {
  RatchetState c;
  c.root_key = s.root_key.clone();
  c.send_chain = s.send_chain.clone();
  c.recv_chain = s.recv_chain.clone();
  c.ratchet_secret_bytes = s.ratchet_secret_bytes.clone();
  c.peer_ratchet_public = s.peer_ratchet_public;
  c.send_count = s.send_count;
  c.recv_count = s.recv_count;
  c.recv_initialised = s.recv_initialised;
  c.live_secret = s.live_secret.clone();
  c.live_public = s.live_public;
  return c;
}

}  // namespace

RatchetState RatchetState::clone() const {
  RatchetState c = clone_without_skipped(*this);
  for (const auto& k : skipped)
    c.skipped.push_back(SkippedMessageKey{k.ratchet_public, k.counter, k.message_key.clone(), k.kept_order});
  return c;
}

// One 64-byte output is cut in two: the first half is the next root key, the second a chain key.
// Callers unpack the pair in that order, and both sides of a session must do so alike to get the
// same chains.
std::pair<SecretArray<32>, SecretArray<32>> kdf_root(const SecretArray<32>& root, const SecretArray<32>& dh) {
  auto out = crypto::hkdf(root.view(), dh.view(), as_bytes(kRootLabel), 64);
  if (!out) throw std::runtime_error(out.error());  // only when OpenSSL lacks HKDF
  return {SecretArray<32>(out->view().subspan(0, 32)), SecretArray<32>(out->view().subspan(32, 32))};
}

// Two different input bytes give two unrelated outputs from one chain key. HMAC cannot be run
// backwards, so a chain never returns to an earlier message. That is why keys of skipped messages
// have to be kept when the chain passes them.
std::pair<SecretArray<32>, SecretArray<32>> chain_key_step(const SecretArray<32>& ck) {
  static const std::uint8_t next_byte = 0x01, message_byte = 0x02;
  return {SecretArray<32>(crypto::hmac_sha256(ck.view(), ByteView(&next_byte, 1))),
          SecretArray<32>(crypto::hmac_sha256(ck.view(), ByteView(&message_byte, 1)))};
}

// The receiving side stays uninitialised, so the first answer is treated as a new chain whatever
// its ratchet key. The agreement of the fresh secret with the peer key gives the same value as the
// receiver's agreement of its own secret with the header key.
std::optional<RatchetState> ratchet_init_sender(const SecretArray<32>& root0, const ByteArray<32>& peer) {
  RatchetState s;
  new_ratchet_secret(s);
  auto dh = crypto::x25519(s.live_secret, peer);
  if (!dh) return std::nullopt;
  std::tie(s.root_key, s.send_chain) = kdf_root(root0, *dh);
  s.peer_ratchet_public = peer;
  return s;
}

std::optional<RatchetState> ratchet_init_receiver(const SecretArray<32>& root0, const SecretArray<32>& own,
                                                  const ByteArray<32>& hk) {
  // The first agreement rebuilds the sender's sending chain as the receiving chain here; the
  // second, with a fresh secret, opens a sending chain of our own. recv_count stays 0 and the
  // header key is already recorded, so the message that caused the call is then opened by
  // ratchet_decrypt as an ordinary message on a known chain.
  RatchetState s;
  auto dh1 = crypto::x25519(own, hk);
  if (!dh1) return std::nullopt;
  SecretArray<32> root1;
  std::tie(root1, s.recv_chain) = kdf_root(root0, *dh1);
  new_ratchet_secret(s);
  auto dh2 = crypto::x25519(s.live_secret, hk);
  if (!dh2) return std::nullopt;
  std::tie(s.root_key, s.send_chain) = kdf_root(root1, *dh2);
  s.peer_ratchet_public = hk;
  s.recv_initialised = true;
  return s;
}

// Advances the state before the message exists, so a message that is sealed but not delivered
// still uses up its number. The receiver steps over it as a skipped one.
RatchetMessage ratchet_encrypt(RatchetState& s, ByteView plaintext) {
  auto [next, mk] = chain_key_step(s.send_chain);
  s.send_chain = std::move(next);
  // Raised before the header is written, so the first message carries 1.
  s.send_count += 1;
  RatchetMessage m;
  m.header.assign(s.live_public.begin(), s.live_public.end());
  for (int i = 0; i < 4; ++i) m.header.push_back(static_cast<std::uint8_t>(s.send_count >> (8 * i)));
  auto nonce = crypto::thread_random_array<24>();
  m.header.insert(m.header.end(), nonce.begin(), nonce.end());
  // The header is passed in as authenticated data and must therefore be complete, nonce included,
  // before this call.
  m.ciphertext = crypto::xchacha20poly1305_seal(mk.view(), nonce, plaintext, m.header);
  return m;
}

Result<Bytes, RatchetError> ratchet_decrypt(RatchetState& state, ByteView header, ByteView ciphertext,
                                            const KeepRule& keep) {
  // The fixed offsets in header_public, header_counter and open_message rely on this check. A
  // longer header is let through, and its extra bytes are authenticated too.
  if (header.size() < kRatchetHeaderBytes) return fail(RatchetError::InvalidHeader);
  const auto hk = header_public(header);
  const auto n = header_counter(header);
  // Counters start at 1; no sender writes 0.
  if (n == 0) return fail(RatchetError::InvalidHeader);

  // A late message whose key was kept when its chain moved past it.
  auto kept = std::find_if(state.skipped.begin(), state.skipped.end(),
                           [&](const SkippedMessageKey& k) { return k.counter == n && k.ratchet_public == hk; });
  // The key is erased after the message has opened. A damaged message with the same counter fails
  // without using it up, and the real one can still be read.
  if (kept != state.skipped.end()) {
    auto pt = open_message(kept->message_key, header, ciphertext);
    if (!pt) return fail(RatchetError::DecryptionFailed);
    state.skipped.erase(kept);
    return std::move(*pt);
  }

  // A new peer key starts its own numbering, so its chain is counted from 0 and not from where the
  // old one stood.
  const bool new_chain = !state.recv_initialised || hk != state.peer_ratchet_public;
  const std::uint32_t from = new_chain ? 0 : state.recv_count;
  // This test and the one for 0 keep the next subtraction from wrapping below zero. With the chain
  // at 5, message 8 skips 8 - 5 - 1 = 2 keys; message 1006 skips 1000 and is the furthest
  // accepted.
  if (!new_chain && n <= from) return fail(RatchetError::KeyNotKept);
  if (n - from - 1 > kMaxSkipAhead) return fail(RatchetError::DecryptionFailed);

  // Every other change is made on a copy that replaces the state only when
  // the message opens, so a forged or damaged message moves nothing. The
  // kept keys are not copied: new ones are collected beside the copy.
  RatchetState next = clone_without_skipped(state);
  std::vector<SkippedMessageKey> newly_skipped;
  if (new_chain) {
    // The receiving chain comes from the secret whose public key the peer has seen, so this
    // agreement must run before new_ratchet_secret replaces it. The second agreement uses the
    // replacement and gives the new sending chain.
    auto dh = crypto::x25519(next.live_secret, hk);
    if (!dh) return fail(RatchetError::DecryptionFailed);
    next.peer_ratchet_public = hk;
    next.recv_count = 0;
    std::tie(next.root_key, next.recv_chain) = kdf_root(next.root_key, *dh);
    next.recv_initialised = true;
    new_ratchet_secret(next);
    // Our headers now carry a new public key, and the peer will count its messages from 1.
    next.send_count = 0;
    auto dh2 = crypto::x25519(next.live_secret, hk);
    if (!dh2) return fail(RatchetError::DecryptionFailed);
    std::tie(next.root_key, next.send_chain) = kdf_root(next.root_key, *dh2);
  }

  // Only the newest `keep.at_most` of the skipped keys can stay; older ones
  // are stepped over without being kept.
  const std::uint32_t first_kept = n - 1 > keep.at_most ? n - static_cast<std::uint32_t>(keep.at_most) : 1;
  SecretArray<32> mk;
  // With at_most 3, message 10 and the chain at 0, first_kept is 7. Keys 1 to 6 are stepped over
  // and lost, 7 to 9 are collected, and the tenth becomes mk.
  while (next.recv_count < n) {
    auto [chain, key] = chain_key_step(next.recv_chain);
    next.recv_chain = std::move(chain);
    next.recv_count += 1;
    if (next.recv_count == n) mk = std::move(key);
    else if (next.recv_count >= first_kept)
      newly_skipped.push_back(SkippedMessageKey{hk, next.recv_count, std::move(key), keep.kept_order});
  }
  auto pt = open_message(mk, header, ciphertext);
  if (!pt) return fail(RatchetError::DecryptionFailed);
  // Nothing can be refused after this point, so the old kept keys may be moved out of the state;
  // earlier, a failure would have lost them. The new keys go to the back, which keeps the list
  // oldest first and lets the trim take from the front.
  next.skipped = std::move(state.skipped);
  for (auto& k : newly_skipped) next.skipped.push_back(std::move(k));
  while (next.skipped.size() > keep.at_most) next.skipped.pop_front();
  state = std::move(next);
  return std::move(*pt);
}

// Needed after ratchet_state_from_json, which leaves the live pair at its defaults. Headers
// written without it would carry a public key of zeros.
void restore_ratchet_secret(RatchetState& s) {
  s.live_secret.wipe();
  s.live_secret = s.ratchet_secret_bytes.clone();
  s.live_public = crypto::x25519_public(s.live_secret);
}

// ---- stored form ----

namespace {

constexpr const char* kType = "struct RatchetState";

json::Json bytes_array(ByteView b) {
  json::Json a = json::Json::array();
  for (auto v : b) a.push_back(v);
  return a;
}

// Tells a missing field, a wrong type, a wrong length and a value that is no byte apart, so the
// error says what is wrong with the stored field.
Result<ByteArray<32>> read_array32(const json::Json& obj, const char* key) {
  const json::Json* v = json::find_member(obj, key);
  if (!v) return fail(std::string("missing field `") + key + "` in " + kType);
  if (!v->is_array()) return fail(std::string("invalid type for `") + key + "`: expected an array of 32 numbers in " + kType);
  if (v->size() != 32)
    return fail(std::string("invalid length ") + std::to_string(v->size()) + " for `" + key + "`: expected an array of 32 numbers in " + kType);
  ByteArray<32> out;
  for (std::size_t i = 0; i < 32; ++i) {
    auto byte = json::exact_integer<std::uint8_t>((*v)[i]);
    if (!byte) return fail(std::string("invalid value in `") + key + "`: expected an integer from 0 to 255 in " + kType);
    out[i] = *byte;
  }
  return out;
}

Result<std::uint32_t> read_u32(const json::Json& obj, const char* key) {
  const json::Json* v = json::find_member(obj, key);
  if (!v) return fail(std::string("missing field `") + key + "` in " + kType);
  auto n = json::exact_integer<std::uint32_t>(*v);
  if (!n) return fail(std::string("invalid value for `") + key + "`: expected u32 in " + kType);
  return *n;
}

Result<std::deque<SkippedMessageKey>> read_skipped(const json::Json& obj) {
  std::deque<SkippedMessageKey> out;
  const json::Json* v = json::find_member(obj, "skipped_message_keys");
  // An absent list is normal: ratchet_state_to_json writes the member when there are keys to keep.
  if (!v) return out;
  const std::string bad = std::string("invalid value for `skipped_message_keys` in ") + kType;
  if (!v->is_array()) return fail(bad);
  for (const auto& e : *v) {
    const json::Json* pub = json::find_member(e, "ratchet_public");
    const json::Json* key = json::find_member(e, "message_key");
    const json::Json* counter = json::find_member(e, "counter");
    const json::Json* order = json::find_member(e, "kept_order");
    if (!pub || !key || !counter || !pub->is_string() || !key->is_string()) return fail(bad);
    auto p = crypto::hex_decode_array<32>(pub->get_ref<const std::string&>());
    auto k = crypto::hex_decode_array<32>(key->get_ref<const std::string&>());
    auto c = json::exact_integer<std::uint32_t>(*counter);
    // A missing order becomes 0, below the numbers the store gives out from 1, so such keys are
    // the first to go when the store is trimmed.
    auto o = order ? json::exact_integer<std::uint64_t>(*order) : std::optional<std::uint64_t>(0);
    if (!p || !k || !c || !o) return fail(bad);
    out.push_back(SkippedMessageKey{*p, *c, SecretArray<32>(*k), *o});
    // The decoded key has been copied into its SecretArray; this clears the plain copy.
    secure_wipe(k->data(), k->size());
  }
  // Oldest first, as they were kept (the list is written in that order).
  while (out.size() > kMaxKeptKeysPerSession) out.pop_front();
  return out;
}

}  // namespace

// The live pair is left out because it follows from ratchet_secret_bytes.
json::Json ratchet_state_to_json(const RatchetState& s) {
  json::Json j = json::Json::object();
  j["root_key"] = bytes_array(s.root_key.view());
  j["send_chain"] = bytes_array(s.send_chain.view());
  j["recv_chain"] = bytes_array(s.recv_chain.view());
  j["ratchet_secret_bytes"] = bytes_array(s.ratchet_secret_bytes.view());
  j["peer_ratchet_public"] = bytes_array(s.peer_ratchet_public);
  j["send_count"] = s.send_count;
  j["recv_count"] = s.recv_count;
  j["recv_initialised"] = s.recv_initialised;
  // Kept message keys: hex rather than number arrays, so that a full list
  // stays a few hundred kilobytes instead of megabytes.
  if (!s.skipped.empty()) {
    json::Json list = json::Json::array();
    for (const auto& k : s.skipped) {
      json::Json e = json::Json::object();
      e["ratchet_public"] = crypto::hex_encode(k.ratchet_public);
      e["counter"] = k.counter;
      e["message_key"] = crypto::hex_encode(k.message_key.view());
      e["kept_order"] = k.kept_order;
      list.push_back(std::move(e));
    }
    j["skipped_message_keys"] = std::move(list);
  }
  return j;
}

Result<RatchetState> ratchet_state_from_json(const json::Json& v) {
  if (!v.is_object()) return fail(std::string("invalid type: expected ") + kType);
  RatchetState s;
  auto root = read_array32(v, "root_key");
  if (!root) return fail(root.error());
  auto send = read_array32(v, "send_chain");
  if (!send) return fail(send.error());
  auto recv = read_array32(v, "recv_chain");
  if (!recv) return fail(recv.error());
  auto secret = read_array32(v, "ratchet_secret_bytes");
  if (!secret) return fail(secret.error());
  auto peer = read_array32(v, "peer_ratchet_public");
  if (!peer) return fail(peer.error());
  auto send_count = read_u32(v, "send_count");
  if (!send_count) return fail(send_count.error());
  auto recv_count = read_u32(v, "recv_count");
  if (!recv_count) return fail(recv_count.error());
  const json::Json* init = json::find_member(v, "recv_initialised");
  if (!init) return fail(std::string("missing field `recv_initialised` in ") + kType);
  if (!init->is_boolean()) return fail(std::string("invalid value for `recv_initialised`: expected a boolean in ") + kType);
  auto skipped = read_skipped(v);
  if (!skipped) return fail(skipped.error());

  s.root_key = SecretArray<32>(*root);
  s.send_chain = SecretArray<32>(*send);
  s.recv_chain = SecretArray<32>(*recv);
  s.ratchet_secret_bytes = SecretArray<32>(*secret);
  // Clears the plain copies once the SecretArrays hold the values. The peer's key is public and
  // needs no wiping.
  for (auto* a : {&*root, &*send, &*recv, &*secret}) secure_wipe(a->data(), a->size());
  s.peer_ratchet_public = *peer;
  s.send_count = *send_count;
  s.recv_count = *recv_count;
  s.recv_initialised = init->get<bool>();
  s.skipped = std::move(*skipped);
  return s;
}

}  // namespace halvorstine::core

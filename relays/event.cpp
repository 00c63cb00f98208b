/*
 * Builds, signs, checks and reads signed events whose content is an envelope in hex, and writes
 * and reads the frames around them. Sending goes from envelope bytes to hex content, to a
 * serialisation, to its SHA-256 as the id, and last to a signature over that digest; verify_event
 * recomputes the digest and checks both. Receiving goes through read_event_text to the content,
 * then to an envelope. The calls share no state here: key generation and signing make a new
 * Context each time.
 */
#include "relays/event.hpp"

#include <cstring>
#include <stdexcept>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/strict_json.hpp"
#include "relays/event_reader.hpp"

namespace halvorstine::relays {

using json::Json;

// EventKeys stores the pair as 96 plain bytes and the code below casts that storage to
// secp256k1_keypair, so a library with another size must stop the build here.
static_assert(sizeof(secp256k1_keypair) == 96);

namespace {

// A context for one operation, randomised against side channels.
class Context {
 public:
  Context() : ctx_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    auto seed = crypto::thread_random_array<32>();
    if (!secp256k1_context_randomize(ctx_, seed.data())) throw std::runtime_error("secp256k1 randomize");
  }
  ~Context() { secp256k1_context_destroy(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  secp256k1_context* get() const { return ctx_; }

 private:
  secp256k1_context* ctx_;
};

std::string xonly_hex(const secp256k1_context* ctx, const secp256k1_keypair& kp) {
  secp256k1_xonly_pubkey xonly;
  unsigned char out[32];
  if (!secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &kp) ||
      !secp256k1_xonly_pubkey_serialize(ctx, out, &xonly))
    throw std::runtime_error("secp256k1 public key");
  return crypto::hex_encode(ByteView(out, 32));
}

Json event_object(const NostrEvent& e) {
  Json tags = Json::array();
  for (const auto& tag : e.tags) tags.push_back(tag);
  // Keys in byte order of their text.
  Json o = Json::object();
  o["content"] = e.content;
  o["created_at"] = e.created_at;
  o["id"] = e.id;
  o["kind"] = e.kind;
  o["pubkey"] = e.pubkey;
  o["sig"] = e.sig;
  o["tags"] = std::move(tags);
  return o;
}

}  // namespace

EventKeys::EventKeys() {
  Context ctx;
  auto* kp = reinterpret_cast<secp256k1_keypair*>(keypair_.data());
  // secp256k1 refuses a secret that is zero or not below the group order, so draw again until one
  // is accepted. Such values are so rare that the first draw nearly always ends the loop.
  for (;;) {
    SecretArray<32> secret;
    crypto::os_random(secret.span());
    if (secp256k1_keypair_create(ctx.get(), kp, secret.data())) break;
  }
  public_hex_ = xonly_hex(ctx.get(), *kp);
}

EventKeys::~EventKeys() = default;  // keypair_ wipes itself

// Signing and checking both hash exactly these bytes, so a change in order, number form or spacing
// changes the id. id and sig stay out, since they are derived from the result.
std::string event_serialisation(const NostrEvent& e) {
  Json tags = Json::array();
  for (const auto& tag : e.tags) tags.push_back(tag);
  Json arr = Json::array({0, e.pubkey, e.created_at, e.kind, std::move(tags), e.content});
  return json::dump_compact(arr);
}

NostrEvent build_signed_event(ByteView envelope_bytes, const EventKeys& keys,
                              std::chrono::system_clock::time_point now) {
  Context ctx;
  NostrEvent e;
  e.pubkey = keys.public_hex();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A plain cast would wrap: -5 seconds would become a number near 2^64.
  e.created_at = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  e.kind = kEnvelopeKind;
  e.content = crypto::hex_encode(envelope_bytes);
  // pubkey, created_at, kind and content must be set by now, because the digest covers them;
  // changing one afterwards makes verify_event fail. The signature below is over the 32 raw bytes,
  // not their hex.
  auto digest = crypto::sha256(as_bytes(event_serialisation(e)));
  e.id = crypto::hex_encode(digest);
  auto aux = crypto::thread_random_array<32>();
  unsigned char sig[64];
  if (!secp256k1_schnorrsig_sign32(ctx.get(), sig, digest.data(), reinterpret_cast<const secp256k1_keypair*>(keys.native()), aux.data()))
    throw std::runtime_error("secp256k1 signing failed");
  e.sig = crypto::hex_encode(ByteView(sig, 64));
  return e;
}

bool verify_event(const NostrEvent& e) {
  auto id = crypto::hex_decode_array<32>(e.id);
  auto pub = crypto::hex_decode_array<32>(e.pubkey);
  auto sig = crypto::hex_decode_array<64>(e.sig);
  if (!id || !pub || !sig) return false;
  // Ties the id to the other fields. The signature covers just the id, so changed content would
  // otherwise still pass.
  if (crypto::sha256(as_bytes(event_serialisation(e))) != *id) return false;
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &xonly, pub->data())) return false;
  return secp256k1_schnorrsig_verify(secp256k1_context_static, sig->data(), id->data(), 32, &xonly) == 1;
}

std::string event_json(const NostrEvent& e) { return json::dump_compact(event_object(e)); }

std::string event_message(const NostrEvent& e) {
  return json::dump_compact(Json::array({"EVENT", event_object(e)}));
}

std::string req_message(std::string_view subscription_id) {
  Json filter = Json::object();
  filter["kinds"] = Json::array({kEnvelopeKind});
  return json::dump_compact(Json::array({"REQ", std::string(subscription_id), std::move(filter)}));
}

std::optional<NostrEvent> event_from_json_text(std::string_view text) {
  if (text.size() > kMaxFrameBytes) return std::nullopt;
  // Tags are part of the serialisation; without them verify_event would compute another digest for
  // a tagged event.
  return read_event_text(text, EventText::Event, /*keep_tags=*/true);
}

std::optional<core::Envelope> envelope_from_frame(std::string_view text) {
  // Nothing larger carries an envelope; refused before any parsing, as are
  // the relay's other messages.
  if (text.size() > kMaxFrameBytes) return std::nullopt;
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '[') return std::nullopt;
  auto event = read_event_text(text, EventText::Frame, /*keep_tags=*/false);
  if (!event) return std::nullopt;
  return envelope_from_event(*event);
}

std::optional<core::Envelope> envelope_from_event(const NostrEvent& event) {
  // An event can arrive here without having passed the frame limit, and that limit leaves 64 KiB
  // of room beyond the content, so the content is measured on its own.
  if (event.content.size() > kMaxEventContentChars) return std::nullopt;
  auto bytes = crypto::hex_decode(event.content);
  if (!bytes) return std::nullopt;
  return core::envelope_from_bytes(*bytes);
}

PublishAnswer read_publish_answer(std::string_view text, std::string_view event_id) {
  using Kind = PublishAnswer::Kind;
  if (text.size() > kMaxAnswerFrameBytes) return {};
  auto v = json::parse_strict(text);
  if (!v || !v->is_array() || v->empty() || !(*v)[0].is_string()) return {};
  const auto& head = (*v)[0].get_ref<const std::string&>();
  auto text_at = [&](std::size_t i) -> std::string {
    if (v->size() > i && (*v)[i].is_string()) return (*v)[i].get<std::string>();
    return {};
  };
  if (head == "OK") {
    // An OK for another event counts as Unrelated. For the event id ab, ["OK","ab",false,"full"]
    // gives Refused with the message full; without the fourth element the message is empty.
    if (v->size() < 3 || !(*v)[1].is_string() || (*v)[1].get_ref<const std::string&>() != event_id ||
        !(*v)[2].is_boolean())
      return {};
    return {(*v)[2].get<bool>() ? Kind::Accepted : Kind::Refused, text_at(3)};
  }
  if (head == "CLOSED") return {Kind::Closed, text_at(2)};
  if (head == "NOTICE") return {Kind::Notice, text_at(1)};
  return {};
}

}  // namespace halvorstine::relays

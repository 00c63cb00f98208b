/*
 * Turns signed group content into its two wire forms and back: an encrypted message, and a
 * readable one with a membership tag. Encryption works in two layers. The content is sealed under
 * a key from the sender's ratchet, then the sender's position is sealed under a key derived from
 * that ciphertext, and receiving undoes these in the opposite order. Signing comes before
 * protection and verifying after it, as separate calls. The transcript hashes and proposal
 * references at the end are computed over the same authenticated content.
 */
#include "platform/mls/framing.hpp"

#include "platform/crypto/aead.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::mls {

Bytes sign_framed_content(ByteView signature_seed, std::uint16_t wire_format, const FramedContent& content,
                          const GroupContext& context) {
  // The signed bytes include the wire format, so a signature made for an encrypted message does
  // not verify on a public one.
  return sign_with_label(signature_seed, "FramedContentTBS", framed_content_tbs(wire_format, content, &context));
}

bool verify_framed_content(ByteView signature_key, const AuthenticatedContent& ac, const GroupContext& context) {
  return verify_with_label(signature_key, "FramedContentTBS", framed_content_tbs(ac.wire_format, ac.content, &context),
                           ac.auth.signature);
}

namespace {

// Binds the readable header fields to the ciphertext: changing the group, epoch, type or
// authenticated data in transit makes decryption fail.
Bytes content_aad(const Bytes& group_id, std::uint64_t epoch, std::uint8_t content_type, ByteView authenticated_data) {
  TlsWriter w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(content_type);
  w.opaque(authenticated_data);
  return w.take();
}

// Has the same header fields without the authenticated data, which the content layer already
// covers.
Bytes sender_data_aad(const Bytes& group_id, std::uint64_t epoch, std::uint8_t content_type) {
  TlsWriter w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(content_type);
  return w.take();
}

RatchetKind kind_of(std::uint8_t content_type) {
  // Everything other than application data, such as proposals and commits, uses the handshake
  // ratchet.
  return content_type == kContentApplication ? RatchetKind::kApplication : RatchetKind::kHandshake;
}

void apply_reuse_guard(SecretBytes& nonce, ByteView guard) {
  // XOR undoes itself, so sender and receiver call the same function. Only the first four of the
  // nonce's twelve bytes change; guard must hold at least four bytes.
  for (std::size_t i = 0; i < 4; ++i) nonce.data()[i] ^= guard[i];
}

}  // namespace

Result<PrivateMessage> protect_private(const AuthenticatedContent& ac, ByteView sender_data_secret,
                                       SecretTree& secrets) {
  const auto& c = ac.content;
  // The ratchet is chosen by leaf index, which only a member has.
  if (c.sender.type != kSenderMember) return fail("protect: only members send encrypted messages");
  auto key = secrets.next_for_sending(c.sender.index, kind_of(c.content_type));
  if (!key) return fail("protect: " + key.error());
  // A random guard makes nonces differ even if a sender restores old state and uses the same
  // ratchet key twice. The receiver needs it to decrypt, so it travels in the sender data.
  auto guard = crypto::os_random_array<4>();
  apply_reuse_guard(key->nonce, guard);

  TlsWriter body;
  encode_body(body, c);
  encode_auth(body, ac.auth, c.content_type);
  // No padding: the plaintext ends with the auth data.
  PrivateMessage pm;
  pm.group_id = c.group_id;
  pm.epoch = c.epoch;
  pm.content_type = c.content_type;
  pm.authenticated_data = c.authenticated_data;
  // The content must be sealed before the sender data, because the sender data key and nonce are
  // both derived from this ciphertext.
  pm.ciphertext = crypto::aes128gcm_seal(key->key.view(), key->nonce.view(), body.bytes(),
                                         content_aad(pm.group_id, pm.epoch, pm.content_type, pm.authenticated_data));
  TlsWriter sd;
  // Leaf, generation and guard make twelve bytes, and unprotect_private reads them back in this
  // order.
  sd.u32(c.sender.index);
  sd.u32(key->generation);
  sd.raw(guard);
  auto sd_key = sender_data_key(sender_data_secret, pm.ciphertext);
  auto sd_nonce = sender_data_nonce(sender_data_secret, pm.ciphertext);
  pm.encrypted_sender_data = crypto::aes128gcm_seal(sd_key.view(), sd_nonce.view(), sd.bytes(),
                                                    sender_data_aad(pm.group_id, pm.epoch, pm.content_type));
  return pm;
}

// Tests the outer layer only and takes no SecretTree, so no ratchet is touched. A true result says
// that the sender data matches this secret, not that the content will decrypt.
bool sender_data_opens(const PrivateMessage& pm, ByteView sender_data_secret) {
  auto sd_key = sender_data_key(sender_data_secret, pm.ciphertext);
  auto sd_nonce = sender_data_nonce(sender_data_secret, pm.ciphertext);
  return crypto::aes128gcm_open(sd_key.view(), sd_nonce.view(), pm.encrypted_sender_data,
                                sender_data_aad(pm.group_id, pm.epoch, pm.content_type))
      .has_value();
}

Result<AuthenticatedContent> unprotect_private(const PrivateMessage& pm, ByteView sender_data_secret,
                                               SecretTree& secrets) {
  auto sd_key = sender_data_key(sender_data_secret, pm.ciphertext);
  auto sd_nonce = sender_data_nonce(sender_data_secret, pm.ciphertext);
  auto sd = crypto::aes128gcm_open(sd_key.view(), sd_nonce.view(), pm.encrypted_sender_data,
                                   sender_data_aad(pm.group_id, pm.epoch, pm.content_type));
  if (!sd) return fail("sender data did not decrypt");
  TlsReader sr(sd->view());
  const auto leaf = sr.u32();
  const auto generation = sr.u32();
  const auto guard = sr.raw(4);
  sr.expect_end("sender data");
  // The three reads above are checked together here, so leaf, generation and guard must not be
  // used before this line.
  if (!sr.ok()) return fail("sender data: " + sr.error());

  auto key = secrets.for_receiving(leaf, kind_of(pm.content_type), generation);
  if (!key) return fail(key.error());
  // The nonce from the ratchet is the bare one; without the guard mixed back in, the open below
  // would fail.
  apply_reuse_guard(key->nonce, guard);
  auto plain = crypto::aes128gcm_open(key->key.view(), key->nonce.view(), pm.ciphertext,
                                      content_aad(pm.group_id, pm.epoch, pm.content_type, pm.authenticated_data));
  if (!plain) return fail("content did not decrypt");

  AuthenticatedContent ac;
  // The wire format is set here because the signature covers it and it is not a field of the
  // plaintext. The signature is only carried along; checking it is left to verify_framed_content.
  ac.wire_format = kWirePrivateMessage;
  auto& c = ac.content;
  c.group_id = pm.group_id;
  c.epoch = pm.epoch;
  c.sender = Sender{kSenderMember, leaf};
  c.authenticated_data = pm.authenticated_data;
  c.content_type = pm.content_type;
  TlsReader r(plain->view());
  decode_body(r, c);
  decode_auth(r, ac.auth, c.content_type);
  if (!r.ok()) return fail("content: " + r.error());
  // Whatever follows the auth data is padding. protect_private adds none, but another sender may,
  // and a non-zero byte there rejects the whole message.
  while (!r.done()) {
    if (r.u8() != 0) return fail("content: padding is not all zero");
  }
  return ac;
}

namespace {
// The tag covers the signed bytes plus the signature and other auth data, so neither part can be
// exchanged without the membership key.
Bytes tbm(const AuthenticatedContent& ac, const GroupContext& context) {
  TlsWriter w;
  w.raw(framed_content_tbs(ac.wire_format, ac.content, &context));
  encode_auth(w, ac.auth, ac.content.content_type);
  return w.take();
}
}  // namespace

PublicMessage protect_public(const AuthenticatedContent& ac, ByteView membership_key, const GroupContext& context) {
  PublicMessage pm{ac.content, ac.auth, {}};
  // Senders outside the group do not hold the membership key, so their messages leave the tag
  // empty.
  if (ac.content.sender.type == kSenderMember) pm.membership_tag = suite_mac(membership_key, tbm(ac, context));
  return pm;
}

AuthenticatedContent authenticated_content_of(const PublicMessage& pm) {
  return AuthenticatedContent{kWirePublicMessage, pm.content, pm.auth};
}

bool verify_membership_tag(const PublicMessage& pm, ByteView membership_key, const GroupContext& context) {
  // True here means that no tag applies, not that the sender was checked; for such messages the
  // signature has to do that.
  if (pm.content.sender.type != kSenderMember) return true;
  auto expected = suite_mac(membership_key, tbm(authenticated_content_of(pm), context));
  return constant_time_equal(expected, pm.membership_tag);
}

Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& ac) {
  TlsWriter w;
  // Written without a length prefix, so the hash continues directly from the previous interim hash
  // and each commit is chained to those before it.
  w.raw(interim_before);
  w.u16(ac.wire_format);
  encode(w, ac.content);
  // Only the signature is taken from the auth data. The confirmation tag is computed from this
  // hash, so it cannot be part of it and joins in interim_transcript_hash instead.
  w.opaque(ac.auth.signature);
  return suite_hash(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  TlsWriter w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return suite_hash(w.bytes());
}

Bytes proposal_ref(const AuthenticatedContent& ac) {
  // The label is written out in full because ref_hash adds no prefix. Hashing the whole
  // authenticated content makes the same proposal signed by two members give two references.
  return ref_hash("MLS 1.0 Proposal Reference", to_wire(ac));
}

}  // namespace halvorstine::mls

/*
 * Derives the secrets of one epoch as a chain: the previous epoch's init secret and the commit
 * secret give the joiner secret, the pre-shared keys are mixed in, and the result is bound to the
 * group context. A new member who holds the joiner secret enters the chain halfway and reaches the
 * same values. The resulting init secret feeds the next epoch.
 */
#include "platform/mls/key_schedule.hpp"

#include "platform/mls/hpke.hpp"

namespace halvorstine::mls {

SecretBytes joiner_secret_of(ByteView previous_init_secret, ByteView commit_secret, const GroupContext& context) {
  auto prk = suite_extract(previous_init_secret, commit_secret);
  return expand_with_label(prk.view(), "joiner", to_wire(context), kHashBytes);
}

// Leaves the group context out, so a joiner can compute it before knowing the context.
SecretBytes welcome_secret_of(ByteView joiner_secret, ByteView psk_secret) {
  auto member = suite_extract(joiner_secret, psk_secret);
  return derive_secret(member.view(), "welcome");
}

// The welcome secret comes from `member`, the others from `epoch`, which also depends on the
// context; members whose contexts differ share none of those.
EpochSecrets epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret, const GroupContext& context) {
  auto member = suite_extract(joiner_secret, psk_secret);
  auto epoch = expand_with_label(member.view(), "epoch", to_wire(context), kHashBytes);
  EpochSecrets s;
  s.joiner_secret = SecretBytes(joiner_secret);
  s.welcome_secret = derive_secret(member.view(), "welcome");
  s.sender_data_secret = derive_secret(epoch.view(), "sender data");
  s.encryption_secret = derive_secret(epoch.view(), "encryption");
  s.exporter_secret = derive_secret(epoch.view(), "exporter");
  s.epoch_authenticator = derive_secret(epoch.view(), "authentication");
  s.external_secret = derive_secret(epoch.view(), "external");
  s.confirmation_key = derive_secret(epoch.view(), "confirm");
  s.membership_key = derive_secret(epoch.view(), "membership");
  s.resumption_psk = derive_secret(epoch.view(), "resumption");
  s.init_secret = derive_secret(epoch.view(), "init");
  return s;
}

EpochSecrets epoch_secrets(ByteView previous_init_secret, ByteView commit_secret, ByteView psk_secret,
                           const GroupContext& context) {
  auto joiner = joiner_secret_of(previous_init_secret, commit_secret, context);
  return epoch_secrets_from_joiner(joiner.view(), psk_secret, context);
}

// Holders of the external secret can derive the matching private key the same way; only the public
// half leaves here.
Bytes external_public_key(ByteView external_secret) {
  auto kp = hpke::derive_key_pair(external_secret);
  return {kp.public_key.begin(), kp.public_key.end()};
}

// The context is hashed first, so it may have any length.
SecretBytes exporter(ByteView exporter_secret, std::string_view label, ByteView context, std::size_t length) {
  auto derived = derive_secret(exporter_secret, label);
  return expand_with_label(derived.view(), "exported", suite_hash(context), length);
}

// Each step salts with the current key and takes the previous result as input, so order matters.
// Index and count are bound in: two keys use (0, 2) and (1, 2). An empty list yields the zero
// secret.
SecretBytes psk_secret_of(const std::vector<PskInput>& psks) {
  SecretBytes secret(zero_bytes(kHashBytes));
  for (std::size_t i = 0; i < psks.size(); ++i) {
    auto extracted = suite_extract(zero_bytes(kHashBytes), psks[i].value.view());
    TlsWriter label;
    encode(label, psks[i].id);
    label.u16(static_cast<std::uint16_t>(i));
    label.u16(static_cast<std::uint16_t>(psks.size()));
    auto input = expand_with_label(extracted.view(), "derived psk", label.bytes(), kHashBytes);
    secret = suite_extract(input.view(), secret.view());
  }
  return secret;
}

// Key and nonce are both fixed by the welcome secret, so it may encrypt only one plaintext.
SecretBytes welcome_key(ByteView welcome_secret) {
  return expand_with_label(welcome_secret, "key", {}, kAeadKeyBytes);
}
SecretBytes welcome_nonce(ByteView welcome_secret) {
  return expand_with_label(welcome_secret, "nonce", {}, kAeadNonceBytes);
}

}  // namespace halvorstine::mls

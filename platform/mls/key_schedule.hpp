#pragma once
// The per-epoch key schedule: from the previous epoch's init secret, the
// commit secret and the pre-shared-key secret to every secret of the new
// epoch.
#include <vector>

#include "platform/mls/messages.hpp"

namespace halvorstine::mls {

struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes epoch_authenticator;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes init_secret;
};

SecretBytes joiner_secret_of(ByteView previous_init_secret, ByteView commit_secret, const GroupContext& context);
SecretBytes welcome_secret_of(ByteView joiner_secret, ByteView psk_secret);
// Everything of the epoch, starting from its joiner secret.
EpochSecrets epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret, const GroupContext& context);
EpochSecrets epoch_secrets(ByteView previous_init_secret, ByteView commit_secret, ByteView psk_secret,
                           const GroupContext& context);

// The serialised public key that outsiders would encrypt an external join to.
Bytes external_public_key(ByteView external_secret);
SecretBytes exporter(ByteView exporter_secret, std::string_view label, ByteView context, std::size_t length);

struct PskInput {
  PreSharedKeyId id;
  SecretBytes value;
};
// The combined secret of the epoch's pre-shared keys (all zero without any).
SecretBytes psk_secret_of(const std::vector<PskInput>& psks);

// The welcome's key and nonce for the encrypted group information.
SecretBytes welcome_key(ByteView welcome_secret);
SecretBytes welcome_nonce(ByteView welcome_secret);

}  // namespace halvorstine::mls

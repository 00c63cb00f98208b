#pragma once
// Fixed keys for the fuzz targets and their seed corpus: the recipient of
// the seed envelopes, and the member the seed welcomes invite. They are
// derived from fixed labels, so the targets open what the seed generator
// sealed in another process. Test keys only; nothing else uses them.
#include "core/envelope/envelope.hpp"
#include "core/keys.hpp"
#include "platform/mls/group.hpp"

namespace halvorstine::fuzz {

core::X25519KeyPair recipient_view();
core::X25519KeyPair recipient_spend();
SecretArray<32> sender_signing();
// The recipient's hybrid secret, for version 2 envelopes.
core::HybridSecret recipient_hybrid();
mlkem::EncapsulationKey recipient_mlkem_public();

// A key package with its private keys, signed with a fixed signature key.
mls::KeyPackageBundle invited_key_package();

}  // namespace halvorstine::fuzz

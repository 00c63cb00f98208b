#pragma once
// A member that breaks the rules, for tests of what the others refuse: it
// reaches into its own group state to send what an honest member never
// would. Test code only.
#include "platform/crypto/random.hpp"
#include "platform/mls/group.hpp"
#include "platform/mls/hpke.hpp"

namespace halvorstine::mls {

struct RuleBreaker {
  // A key pair whose public half is `public_key` (and whose secret is
  // random, so it belongs to no one).
  static hpke::KeyPair claiming(ByteView public_key) {
    hpke::KeyPair keys = hpke::generate_key_pair();
    std::copy(public_key.begin(), public_key.end(), keys.public_key.begin());
    return keys;
  }

  // A commit of nothing but an update path whose new leaf takes `leaf_keys`;
  // the sender does not merge it.
  static Result<CommitOutput> commit_with_leaf(Group& group, ByteView signature_seed,
                                               const hpke::KeyPair& leaf_keys) {
    auto out = group.build_commit({}, false, signature_seed, leaf_keys);
    group.clear_pending_commit();
    return out;
  }

  // An update proposal whose new leaf takes `leaf_keys`.
  static Result<MlsMessage> propose_update_with(Group& group, ByteView signature_seed,
                                                const hpke::KeyPair& leaf_keys) {
    return group.send_update(leaf_keys, signature_seed);
  }
};

}  // namespace halvorstine::mls

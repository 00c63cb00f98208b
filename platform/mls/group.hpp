#pragma once
// One member's view of a group: creation, joining from a welcome, sending
// and receiving encrypted messages, proposals, and commits with their
// epoch change. The signer's private key is handed to each operation that
// signs and never kept here.
#include <optional>
#include <set>

#include "platform/mls/framing.hpp"
#include "platform/mls/key_schedule.hpp"
#include "platform/mls/ratchet_tree.hpp"

namespace halvorstine::mls {

struct GroupConfig {
  RatchetLimits limits;
  // Every welcome carries the ratchet tree.
  bool ratchet_tree_extension = true;
  // Signed but unencrypted handshake messages; off for the messenger, which
  // sends and accepts only encrypted messages.
  bool accept_public_messages = false;
  // Resumption secrets of earlier epochs kept for pre-shared-key use.
  std::uint32_t resumption_psks_kept = 0;
};

struct KeyPackageBundle {
  KeyPackage key_package;
  SecretBytes init_private;
  SecretBytes encryption_private;
};

// Lifetime bounds relative to `now` (Unix seconds): valid an hour back and
// twelve weeks ahead.
inline constexpr std::uint64_t kLifetimeBefore = 3600;
inline constexpr std::uint64_t kLifetimeAfter = 7257600;

LeafNode make_leaf_template(const Credential& credential, ByteView signature_public);
// `leaf_extensions` go into the key package's leaf node (and so into every
// leaf the member holds in a group it joins with it).
KeyPackageBundle make_key_package(const Credential& credential, ByteView signature_public, ByteView signature_seed,
                                  std::uint64_t now, const Extensions& leaf_extensions = {});

// The application_id leaf extension: an opaque<V> chosen by the application.
// It is one of the default extensions, which every member supports without
// listing it among its capabilities.
Extension application_id_extension(ByteView id);
// The application id a leaf carries, or nothing when it has none (or one
// that does not decode).
std::optional<Bytes> application_id_of(const LeafNode& leaf);
// Checks a key package received for adding its owner.
Status validate_key_package(const KeyPackage& kp);
Bytes encode_key_package_bundle(const KeyPackageBundle& b);
Result<KeyPackageBundle> decode_key_package_bundle(ByteView data);

struct Member {
  std::uint32_t leaf_index = 0;
  Bytes identity;
  Bytes signature_key;
  std::optional<Bytes> application_id;  // the leaf's application_id extension
};

struct ProcessedMessage {
  std::uint8_t content_type = kContentApplication;
  std::uint32_t sender = 0;
  // The sender's leaf as the group knew it when the message arrived.
  Bytes sender_signature_key;
  std::optional<Bytes> sender_application_id;
  Bytes application_data;
  // For a proposal: its type and, for a removal, the leaf it removes.
  std::uint16_t proposal_type = 0;
  std::uint32_t proposal_removed = 0;
  bool removed_self = false;  // a commit that took this member out
};

// Proposals kept for the commits of one epoch. Their number is bounded by
// what one commit can refer to (and the stored state's reader takes back),
// their size so that the state written after every message stays small.
// One member may fill at most a quarter of that room, so that a member who
// floods the epoch cannot keep the others from proposing. Both are far above
// what a valid group needs: the interop vectors have epochs of about thirty
// proposals of at most half a kilobyte each, often most of them from one
// member.
inline constexpr std::size_t kMaxProposalsPerEpoch = kMaxProposals;
inline constexpr std::size_t kMaxProposalBytesPerEpoch = std::size_t{1} << 20;
inline constexpr std::size_t kMaxProposalsPerSender = kMaxProposalsPerEpoch / 4;
inline constexpr std::size_t kMaxProposalBytesPerSender = kMaxProposalBytesPerEpoch / 4;

struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;
  GroupInfo group_info;
};

class Group {
 public:
  static Result<Group> create(Bytes group_id, const Credential& credential, ByteView signature_public,
                              ByteView signature_seed, GroupConfig config, std::uint64_t now,
                              const Extensions& leaf_extensions = {});
  // Joins from a welcome; the tree comes from its extension unless given.
  // External pre-shared keys (id to value) the member holds.
  using ExternalPsks = std::map<Bytes, Bytes>;
  static Result<Group> join(const Welcome& welcome, const KeyPackageBundle& bundle, GroupConfig config,
                            const std::vector<OptionalNode>* tree = nullptr, const ExternalPsks& psks = {});

  Result<MlsMessage> encrypt(ByteView application_data, ByteView signature_seed);
  Result<MlsMessage> propose_remove_self(ByteView signature_seed);
  Result<MlsMessage> propose_update(ByteView signature_seed);
  Result<MlsMessage> propose_remove(std::uint32_t leaf, ByteView signature_seed);
  Result<MlsMessage> propose_add(const KeyPackage& key_package, ByteView signature_seed);

  // A commit of the given proposals (and, when asked, of every proposal
  // received this epoch, by reference). It stays pending until merged.
  Result<CommitOutput> commit(std::vector<Proposal> by_value, bool include_received, ByteView signature_seed);
  Result<CommitOutput> add_members(const std::vector<KeyPackage>& key_packages, ByteView signature_seed);
  Result<CommitOutput> remove_members(const std::vector<std::uint32_t>& leaves, ByteView signature_seed);
  Status merge_pending_commit();
  void clear_pending_commit() { pending_commit_.reset(); }
  bool has_pending_commit() const { return pending_commit_.has_value(); }

  // Why `process` refused a message: one sealed with keys this state does
  // not hold (those of another epoch, or of another line of the same epoch
  // after two commits were made for it) may be readable in a later state;
  // anything else is refused for good.
  enum class Refusal { kFinal, kUnreadable };
  Result<ProcessedMessage> process(const MlsMessage& message, Refusal* refusal = nullptr);

  std::vector<Member> members() const;
  std::uint32_t member_count() const { return tree_.member_count(); }
  const Bytes& group_id() const { return context_.group_id; }
  std::uint64_t epoch() const { return context_.epoch; }
  std::uint32_t own_leaf() const { return own_leaf_; }
  bool active() const { return active_; }
  const GroupContext& context() const { return context_; }
  const RatchetTree& tree() const { return tree_; }
  ByteView epoch_authenticator() const { return epoch_authenticator_.view(); }
  std::size_t received_proposal_count() const { return proposals_.size(); }

  Bytes encode() const;
  static Result<Group> decode(ByteView data);

 private:
  struct StoredProposal {
    Bytes ref;
    std::uint32_t sender = 0;
    Proposal proposal;
    std::size_t bytes = 0;  // its encoded size, for the bounds; not stored
  };
  struct Resolved {
    Proposal proposal;
    std::uint32_t sender = 0;
    Bytes ref;
  };
  struct Applied {
    std::vector<std::pair<std::uint32_t, KeyPackage>> added;
    bool path_required = false;
    Extensions extensions;
    std::vector<PreSharedKeyId> psks;
    // The leaves that the added members took.
    std::set<std::uint32_t> added_leaves() const;
  };
  // The context of the next epoch with the extensions `applied` leaves; its
  // tree and transcript hashes are filled in once the commit is known.
  GroupContext next_epoch_context(const Applied& applied) const;
  Result<SecretBytes> psk_secret(const std::vector<PreSharedKeyId>& ids) const;

  Group clone() const;
  Result<Applied> apply_proposals(const std::vector<Resolved>& proposals, std::uint32_t committer);
  void install_epoch(GroupContext context, EpochSecrets secrets, Bytes interim);
  Result<MlsMessage> send_proposal(Proposal p, ByteView signature_seed, std::optional<SecretBytes> update_secret);
  // The work of propose_update and commit, with the key pair of the new leaf
  // given.
  Result<MlsMessage> send_update(const hpke::KeyPair& keys, ByteView signature_seed);
  Result<CommitOutput> build_commit(std::vector<Proposal> by_value, bool include_received, ByteView signature_seed,
                                    const hpke::KeyPair& path_leaf_keys);
  // Whether one more proposal of `sender`, of `bytes` encoded, stays within
  // the bounds of the epoch and of its sender.
  Status proposal_room(std::uint32_t sender, std::size_t bytes) const;
  // What a received proposal must hold before it is kept (RFC 9420 §7.3):
  // an update's leaf and an added member's key package are valid, bring an
  // encryption key that neither the tree nor another proposal of this epoch
  // holds, and an added signature key that no other proposal brings. Whether
  // that key is still a member's is for the commit, which may remove the
  // member.
  Status check_received_proposal(std::uint32_t sender, const Proposal& proposal) const;
  Status check_update_leaf(std::uint32_t sender, const LeafNode& leaf) const;
  bool proposed_key(const Bytes& key) const;
  void keep_proposal(Bytes ref, std::uint32_t sender, Proposal proposal, std::size_t bytes);
  // Framing for something this member sends in the current epoch; the caller
  // fills in the body and signs it.
  AuthenticatedContent own_content(ContentType type) const;
  Result<MlsMessage> wrap(AuthenticatedContent ac);
  Result<ProcessedMessage> handle(AuthenticatedContent ac);
  Result<ProcessedMessage> handle_commit(const AuthenticatedContent& ac);

  // Tests play members that break the rules through it
  // (platform/mls/tests/rule_breaker.hpp); nothing else reaches in.
  friend struct RuleBreaker;

  GroupConfig config_;
  GroupContext context_;
  RatchetTree tree_;
  std::uint32_t own_leaf_ = 0;
  bool active_ = true;
  NodeSecrets node_secrets_;
  SecretBytes init_secret_;
  SecretBytes sender_data_secret_;
  SecretBytes exporter_secret_;
  SecretBytes epoch_authenticator_;
  SecretBytes confirmation_key_;
  SecretBytes membership_key_;
  SecretBytes resumption_psk_;
  SecretTree secret_tree_;
  Bytes interim_transcript_hash_;
  std::vector<StoredProposal> proposals_;
  std::map<Bytes, SecretBytes> update_secrets_;
  std::map<Bytes, SecretBytes> external_psks_;
  std::map<std::uint64_t, SecretBytes> past_resumption_psks_;
  std::optional<Bytes> pending_commit_;
};

}  // namespace halvorstine::mls

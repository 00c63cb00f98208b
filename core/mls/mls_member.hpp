#pragma once
// The installation's one member of MLS groups: its signature key pair and
// basic credential, the whole key-value storage of the group layer kept in
// memory, and the state files it writes after every change.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/mls/epoch_history.hpp"
#include "core/mls/mls_error.hpp"
#include "core/mls/mls_state.hpp"
#include "platform/mls/storage.hpp"

namespace halvorstine::core {

class LoadedGroup;

// A welcome that brings this member back into the group it is in, in the
// line the group chose after a race of commits.
enum class Rejoin {
  kTaken,         // the member now follows the group as the welcome gives it
  kAlreadyThere,  // an old copy, or the state the member has already
  kOtherGroup,    // a welcome into another group
};

class VelmoraMlsMember {
 public:
  // Opens (creating when needed) the member in `storage_dir`. `signing_seed`
  // becomes the signature key pair when none is restored from the files.
  static MlsResult<VelmoraMlsMember> new_with_storage_dir(std::string identity_label,
                                                          std::filesystem::path storage_dir,
                                                          std::optional<SecretArray<32>> signing_seed = std::nullopt);

  MlsResult<LoadedGroup> load_group(ByteView group_id);
  MlsResult<LoadedGroup> create_group();
  MlsResult<LoadedGroup> join_via_welcome(ByteView message);
  MlsResult<Bytes> publish_key_package();
  MlsResult<void> forget_group();
  // A welcome into the recorded group, from an inviter that had to invite
  // this member again (see Rejoin); persisted when taken.
  MlsResult<Rejoin> rejoin_via_welcome(ByteView message);
  // Wipes the epoch histories (and the key packages kept with them) of
  // every group but `keep`.
  void drop_other_histories(std::optional<ByteView> keep);
  // For a group this member is no longer part of: forgets it and also drops
  // its stored state (its keys are of no further use), then persists.
  MlsResult<void> discard_group();
  MlsResult<void> save_mls_state();

  std::filesystem::path storage_dir;
  std::shared_ptr<mls::KeyValueStorage> provider;
  std::optional<Bytes> group_id;
  mls::Credential credential;
  Bytes signature_key;
  std::string identity_label;
  // What this member tells the other members in its leaves' application_id
  // extension (the installation puts its messenger address there, so that
  // every member can reach every other); nothing leaves the leaves without
  // one. Not stored: the opener sets it each time.
  std::optional<Bytes> application_id;

  ByteView signer_seed() const { return signer_.view(); }
  mls::Extensions leaf_extensions() const;
  mls::GroupConfig group_config() const { return mls::GroupConfig{}; }

 private:
  SecretArray<32> signer_;
};

// What processing one received group message gave.
struct ProcessedGroupMessage {
  std::uint8_t content_type = mls::kContentApplication;
  std::optional<Bytes> application_data;  // application messages only
  // The sender's leaf as the group knew it.
  std::uint32_t sender_leaf = 0;
  Bytes sender_signature_key;
  std::optional<Bytes> sender_application_id;
  // A proposal's type and, for a removal, the leaf it removes.
  std::uint16_t proposal_type = 0;
  std::uint32_t proposal_removed = 0;
  // A commit that took this member out of the group.
  bool removed_self = false;
};

// What became of a group message handed to `LoadedGroup::receive`.
enum class Arrival {
  kTaken,         // processed in the group's current epoch
  kWentBack,      // a commit that wins the race for an epoch the group has
                  // left by another commit: the group went back to that
                  // epoch and took this one instead
  kAlreadyTaken,  // a copy of a commit the group took before
  kPassedOver,    // a commit that loses the race for its epoch
  kLate,          // a proposal of an epoch the group has left (read, then
                  // dropped: it cannot be committed any more)
  kNotYet,        // of a later epoch, or sealed in a line of the group this
                  // member is not in: worth trying again once the group
                  // has changed
};

struct Received {
  Arrival arrival = Arrival::kTaken;
  std::uint64_t epoch = 0;  // the epoch the message was sent in
  // kTaken, kWentBack and kLate: what the message was.
  ProcessedGroupMessage message;
  // kWentBack: the notes of this member's commits that the group dropped by
  // going back, oldest first; what they were for has to be done again.
  std::vector<Bytes> dropped_notes;
};

// A commit of this member, merged.
struct OwnCommit {
  Bytes commit;
  std::optional<Bytes> welcome;  // when it adds members
};

// One group of the member, used within one step of its caller.
//
// Every commit that moves the group on (received or its own) leaves the
// epoch it ends in the group's epoch history (see epoch_history.hpp), and
// `receive` settles races of commits with it. A member's own commit may
// carry a note: its caller's record of what the commit was for, handed back
// when the group drops the commit.
class LoadedGroup {
 public:
  LoadedGroup(mls::Group group, VelmoraMlsMember& member) : group_(std::move(group)), member_(&member) {}

  MlsResult<std::pair<Bytes, Bytes>> add_member(ByteView key_package, std::optional<Bytes> note = std::nullopt);
  MlsResult<Bytes> encrypt(ByteView plaintext);
  MlsResult<std::optional<Bytes>> decrypt(ByteView message);
  // `decrypt` with everything the group learnt about the message. Only a
  // message of the current epoch is taken.
  MlsResult<ProcessedGroupMessage> process(ByteView message);
  // Takes a received message as far as the group can: in its epoch, as one
  // side of a race of commits, or not yet. Fails for what is refused for
  // good (a bad signature, another group, an epoch older than the history,
  // an application message of an epoch the group has left).
  MlsResult<Received> receive(ByteView message);
  std::uint32_t member_count() const { return group_.member_count(); }
  std::uint64_t epoch() const { return group_.epoch(); }
  bool active() const { return group_.active(); }
  Bytes group_id_bytes() const { return group_.group_id(); }

  // The operations group messaging uses directly. Each writes the group
  // state back into the member's storage; persisting the files stays with
  // the caller (`save_mls_state`).
  std::vector<mls::Member> members() const { return group_.members(); }
  // A commit removing the given leaves; pending until merged.
  MlsResult<Bytes> remove_members(const std::vector<std::uint32_t>& leaves, std::optional<Bytes> note = std::nullopt);
  MlsResult<void> merge_pending_commit();
  // A proposal to remove this member, for another member to commit.
  MlsResult<Bytes> leave_group();
  // A commit of every proposal received this epoch, merged at once.
  MlsResult<Bytes> commit_received_proposals();
  // One commit that adds the owners of the key packages and removes the
  // members in the leaves, merged at once.
  MlsResult<OwnCommit> commit_changes(const std::vector<Bytes>& key_packages, const std::vector<std::uint32_t>& leaves,
                                      std::optional<Bytes> note);
  mls::Group& group() { return group_; }
  // The oldest epoch the group's history still holds (the group's own when
  // it holds none): a message of an earlier epoch can never be taken.
  std::uint64_t oldest_kept_epoch() const;

 private:
  struct PendingCommit {
    SecretBytes before;
    std::uint64_t epoch = 0;
    Bytes commit;
    std::optional<Bytes> note;
  };
  void store() { mls::store_group(*member_->provider, group_); }
  EpochHistory history() const;
  void keep(const EpochHistory& history);
  // Records the epoch that `commit_wire` ended, whose state was `before`.
  void retire(SecretBytes before, std::uint64_t epoch, ByteView commit_wire, std::optional<Bytes> note);
  // The group's current epoch takes the message.
  MlsResult<Received> take_current(const mls::MlsMessage& msg, ByteView wire);
  // A message of an epoch the group has left, taken by that epoch's state.
  MlsResult<Received> take_retired(const mls::MlsMessage& msg, ByteView wire, std::uint64_t epoch);
  MlsResult<OwnCommit> finish_own_commit(mls::CommitOutput out, SecretBytes before, std::uint64_t epoch,
                                         std::optional<Bytes> note);
  mls::Group group_;
  VelmoraMlsMember* member_;
  std::optional<PendingCommit> pending_;
};

}  // namespace halvorstine::core

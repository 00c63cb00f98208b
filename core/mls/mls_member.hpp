#pragma once
// The installation's one member of MLS groups: its signature key pair and
// basic credential, the whole key-value storage of the group layer kept in
// memory, and the state files it writes after every change.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/mls/mls_error.hpp"
#include "core/mls/mls_state.hpp"
#include "platform/mls/storage.hpp"

namespace halvorstine::core {

class LoadedGroup;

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

// One group of the member, used within one step of its caller.
class LoadedGroup {
 public:
  LoadedGroup(mls::Group group, VelmoraMlsMember& member) : group_(std::move(group)), member_(&member) {}

  MlsResult<std::pair<Bytes, Bytes>> add_member(ByteView key_package);
  MlsResult<Bytes> encrypt(ByteView plaintext);
  MlsResult<std::optional<Bytes>> decrypt(ByteView message);
  // `decrypt` with everything the group learnt about the message.
  MlsResult<ProcessedGroupMessage> process(ByteView message);
  std::uint32_t member_count() const { return group_.member_count(); }
  std::uint64_t epoch() const { return group_.epoch(); }
  bool active() const { return group_.active(); }
  Bytes group_id_bytes() const { return group_.group_id(); }

  // The operations group messaging uses directly. Each writes the group
  // state back into the member's storage; persisting the files stays with
  // the caller (`save_mls_state`).
  std::vector<mls::Member> members() const { return group_.members(); }
  // A commit removing the given leaves; pending until merged.
  MlsResult<Bytes> remove_members(const std::vector<std::uint32_t>& leaves);
  MlsResult<void> merge_pending_commit();
  // A proposal to remove this member, for another member to commit.
  MlsResult<Bytes> leave_group();
  // A commit of every proposal received this epoch, merged at once.
  MlsResult<Bytes> commit_received_proposals();
  mls::Group& group() { return group_; }

 private:
  void store() { mls::store_group(*member_->provider, group_); }
  mls::Group group_;
  VelmoraMlsMember* member_;
};

}  // namespace halvorstine::core

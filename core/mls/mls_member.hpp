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
  MlsResult<void> save_mls_state();

  std::filesystem::path storage_dir;
  std::shared_ptr<mls::KeyValueStorage> provider;
  std::optional<Bytes> group_id;
  mls::Credential credential;
  Bytes signature_key;
  std::string identity_label;

  ByteView signer_seed() const { return signer_.view(); }
  mls::GroupConfig group_config() const { return mls::GroupConfig{}; }

 private:
  SecretArray<32> signer_;
};

// One group of the member, used within one step of its caller.
class LoadedGroup {
 public:
  LoadedGroup(mls::Group group, VelmoraMlsMember& member) : group_(std::move(group)), member_(&member) {}

  MlsResult<std::pair<Bytes, Bytes>> add_member(ByteView key_package);
  MlsResult<Bytes> encrypt(ByteView plaintext);
  MlsResult<std::optional<Bytes>> decrypt(ByteView message);
  std::uint32_t member_count() const { return group_.member_count(); }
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

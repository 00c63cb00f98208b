#pragma once
// The MLS slot's content: the installation's one MLS member, the id of its
// one group, the label it was opened with, the member directory and the
// group's size. Every group step holds the slot's lock (AppState::mls_bundle)
// for its whole local work, state-file writes included, and never across a
// network send.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/mls/mls_member.hpp"
#include "desktop/groups/directory.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/app_state.hpp"
#include "platform/base/bytes.hpp"

namespace halvorstine::groups {

inline constexpr const char* kMlsStateDir = "mls_state";
inline constexpr const char* kNotInGroupText = "not in a group — call create_group/join_via_welcome first";
inline constexpr const char* kAlreadyInGroupText = "already in a group (single-group MVP)";
inline constexpr const char* kNotInitializedText = "MLS not initialized";

// A welcome that could not be delivered, kept so that inviting the same
// member again sends it once more. Only while the group is still at the
// epoch the welcome leads into: after that it would let the member join a
// group the others have left.
struct PendingWelcome {
  std::string label;
  std::string address;
  Bytes welcome;
  std::uint64_t epoch = 0;
};

struct MlsBundle {
  core::VelmoraMlsMember member;
  std::optional<Bytes> group_id;
  // The label of the stored member (the one its credential carries), so
  // that the directory written under it is found again whatever is typed.
  std::string identity_label;
  std::vector<MlsMemberRef> members;
  std::uint32_t member_count = 0;
  // By the invited member's signing key (lower-case hex); never stored.
  std::map<std::string, PendingWelcome> pending_welcomes;
  // The members whose refused claims the user was told of (signing keys,
  // lower-case hex): once a run is enough. Never stored.
  std::set<std::string> claims_told;
};

// What processing one received group message did to the bundle.
struct BundleProcessed {
  core::ProcessedGroupMessage message;
  // The group's members before and after (empty after a removal of this
  // member, whose group is then gone).
  std::vector<mls::Member> before;
  std::vector<mls::Member> after;
  // The group's size after the message (also after this member's removal).
  std::uint32_t member_count = 0;
};

using MlsSlot = std::shared_ptr<MlsBundle>;

// The data directory joined with "mls_state", created when missing.
Result<std::filesystem::path> mls_state_dir(const shell::AppHandle& app);

// Opens the member stored in `storage_dir` (or makes one whose signature key
// is `signing_seed`), with its recorded group when that group still loads.
// A stored member keeps its own label, and the bundle takes it.
Result<MlsBundle> open_mls_bundle(std::string identity_label, const std::filesystem::path& storage_dir,
                                  std::optional<SecretArray<32>> signing_seed = std::nullopt);

// Takes over mls_directory.json's members when it was written for the
// bundle's label; otherwise leaves the directory empty.
void adopt_directory(const shell::AppHandle& app, MlsBundle& bundle);

// The installation's Ed25519 signing seed from keys.json, so that the MLS
// signature key is the key contacts know; nothing when it cannot be read.
std::optional<SecretArray<32>> installation_signing_seed(const shell::AppHandle& app);

// Command: fills an empty slot; a filled slot stays as it is.
Status mls_init(const shell::AppHandle& app, shell::AppState& state, std::string_view identity_label);
// For a welcome arriving before the user initialised anything. The caller
// holds the slot's lock and passes its content.
Status mls_auto_init(const shell::AppHandle& app, MlsSlot& slot);
// At start-up: an installation whose stored member records a group opens it
// under the stored label, so that group traffic arriving before anyone
// initialises anything is not lost. Does nothing otherwise (or when the
// slot is filled already); a failure leaves the slot empty for mls_init.
void open_stored_group(const shell::AppHandle& app, shell::AppState& state);

// The group of a filled slot; the caller holds the slot's lock. Errors:
// kNotInitializedText, "not in a group", "load_group: {}".
Result<core::LoadedGroup> load_slot_group(const MlsSlot& slot);
// The bundle's group; errors kNotInGroupText, "load_group: {}".
Result<core::LoadedGroup> load_bundle_group(MlsBundle& bundle);

// Writes mls_directory.json from the bundle (label and entries); a failure
// is ignored, the next save writes the directory whole. The caller holds
// the slot's lock.
void save_bundle_directory(const shell::AppHandle& app, const MlsBundle& bundle);

// The bundle operations; the caller holds the slot's lock.
Result<std::pair<Bytes, Bytes>> bundle_add_member(MlsBundle& bundle, ByteView key_package);
Status bundle_join(MlsBundle& bundle, ByteView welcome);
Result<std::optional<Bytes>> bundle_decrypt(MlsBundle& bundle, ByteView message);
// `bundle_decrypt` with everything the group learnt. A commit that removed
// this member ends its group: the member discards it and the bundle is left
// without a group and with an empty directory.
Result<BundleProcessed> bundle_process(MlsBundle& bundle, ByteView message);
// The current group's members (empty without a group).
std::vector<mls::Member> bundle_members(MlsBundle& bundle);
Result<Bytes> bundle_encrypt(MlsBundle& bundle, ByteView plaintext);

// Text helpers shared by the group steps.
// Unicode white space removed at both ends.
std::string_view trim_unicode(std::string_view s);
// Standard Base64 with canonical padding, or a description of the fault.
Result<Bytes> decode_base64_text(std::string_view text);

}  // namespace halvorstine::groups

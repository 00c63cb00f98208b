#pragma once
// The MLS slot's content: the installation's one MLS member, the id of its
// one group, the label it was opened with, the member directory and the
// group's size. Every group step holds the slot's lock (AppState::mls_bundle)
// for its whole local work, state-file writes included, and never across a
// network send.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

struct MlsBundle {
  core::VelmoraMlsMember member;
  std::optional<Bytes> group_id;
  std::string identity_label;
  std::vector<MlsMemberRef> members;
  std::uint32_t member_count = 0;
};

using MlsSlot = std::shared_ptr<MlsBundle>;

// The data directory joined with "mls_state", created when missing.
Result<std::filesystem::path> mls_state_dir(const shell::AppHandle& app);

// Opens the member stored in `storage_dir` (or makes one whose signature key
// is `signing_seed`), with its recorded group when that group still loads.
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

// The group of a filled slot; the caller holds the slot's lock. Errors:
// kNotInitializedText, "not in a group", "load_group: {}".
Result<core::LoadedGroup> load_slot_group(const MlsSlot& slot);

// The bundle operations; the caller holds the slot's lock.
Result<std::pair<Bytes, Bytes>> bundle_add_member(MlsBundle& bundle, ByteView key_package);
Status bundle_join(MlsBundle& bundle, ByteView welcome);
Result<std::optional<Bytes>> bundle_decrypt(MlsBundle& bundle, ByteView message);
Result<Bytes> bundle_encrypt(MlsBundle& bundle, ByteView plaintext);

// Text helpers shared by the group steps.
// Unicode white space removed at both ends.
std::string_view trim_unicode(std::string_view s);
// Standard Base64 with canonical padding, or a description of the fault.
Result<Bytes> decode_base64_text(std::string_view text);

}  // namespace halvorstine::groups

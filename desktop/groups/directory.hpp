#pragma once
// The member directory: the other members of this installation's group as
// this installation knows them, with the address their share of the group
// traffic is sealed to. The group state itself has no way to reach anyone;
// this list supplies it. It lives in the MLS slot and in mls_directory.json.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.hpp"
#include "desktop/stores/data_dir.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::groups {

inline constexpr const char* kMlsDirectoryFile = "mls_directory.json";

struct MlsMemberRef {
  std::string label;
  std::string address;
  std::string signing_pub_hex;
  // Taken from what the member claims of itself (its leaf, or its welcome),
  // not typed by the user, whose entries beat it (member_claims.hpp). In the
  // file as "claimed": true, after the other three keys, and only then.
  bool claimed = false;

  json::Json to_json() const;  // keys label, address, signing_pub_hex
  bool operator==(const MlsMemberRef&) const = default;
};

struct MlsDirectoryDisk {
  std::string identity_label;
  std::vector<MlsMemberRef> members;
  bool operator==(const MlsDirectoryDisk&) const = default;
};

// The file's text: pretty, two-space indentation, no final newline.
std::string serialize_mls_directory(const MlsDirectoryDisk& directory);
// The file's content, or the reader's text. Duplicate keys, a missing or
// mistyped entry key and trailing bytes other than white space are refused;
// unknown keys are skipped; an optional key holding null counts as absent.
Result<MlsDirectoryDisk> parse_mls_directory(std::string_view text);

// ensure_data_dir joined with mls_directory.json.
stores::StoreResult<std::filesystem::path> mls_directory_path(const shell::AppHandle& app);
// Never fails: a missing, unreadable or invalid file is the empty directory.
MlsDirectoryDisk load_mls_directory(const std::filesystem::path& path);
// Replaces the file whole (temporary file, flush, rename; owner-only).
// Fails with "writing {}".
stores::StoreResult<void> save_mls_directory(const std::filesystem::path& path, const std::string& identity_label,
                                             const std::vector<MlsMemberRef>& members);

// Equal length and equal bytes with ASCII letters compared without case.
bool hex_equal_ignore_case(std::string_view a, std::string_view b);
// True when an entry carries that signing key (ASCII case ignored).
bool find_member_by_signing_key(const std::vector<MlsMemberRef>& members, std::string_view key_hex);
// The first entry with that signing key (ASCII case ignored), or null.
const MlsMemberRef* member_by_signing_key(const std::vector<MlsMemberRef>& members, std::string_view key_hex);
// True when an entry has exactly that key, or an entry the user typed has
// exactly that label (a label that a member only claimed gives way to a
// typed one, make_room_for_typed).
bool directory_has_member(const std::vector<MlsMemberRef>& members, std::string_view label,
                          std::string_view signing_pub_hex);

}  // namespace halvorstine::groups

#include "desktop/groups/directory_sync.hpp"

#include <algorithm>
#include <set>

#include "core/address.hpp"
#include "platform/crypto/codec.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::groups {

namespace {

bool has_key(const std::vector<mls::Member>& members, const std::string& key_hex) {
  return std::any_of(members.begin(), members.end(), [&](const mls::Member& m) {
    return hex_equal_ignore_case(crypto::hex_encode(m.signature_key), key_hex);
  });
}

// The member's own label from its credential, made distinct from the labels
// already in the directory (a label names one member there).
std::string label_for(const mls::Member& member, const std::string& key_hex,
                      const std::vector<MlsMemberRef>& directory) {
  const std::string_view identity = as_chars(member.identity);
  std::string label = json::is_valid_utf8(identity) ? std::string(identity) : std::string();
  if (label.empty()) label = "?" + key_hex.substr(0, 8);
  const bool taken = std::any_of(directory.begin(), directory.end(),
                                 [&](const MlsMemberRef& e) { return e.label == label; });
  if (taken) label += " (" + key_hex.substr(0, 8) + ")";
  return label;
}

}  // namespace

std::optional<std::string> leaf_address(const mls::Member& member) {
  if (!member.application_id) return std::nullopt;
  std::string text(as_chars(*member.application_id));
  if (!json::is_valid_utf8(text) || !core::parse_address(text)) return std::nullopt;
  return text;
}

bool sync_directory(std::vector<MlsMemberRef>& directory, const std::vector<mls::Member>& before,
                    const std::vector<mls::Member>& after, ByteView own_key) {
  const std::size_t size_before = directory.size();
  // Members the group lost: their entries go.
  std::erase_if(directory, [&](const MlsMemberRef& e) {
    return has_key(before, e.signing_pub_hex) && !has_key(after, e.signing_pub_hex);
  });
  bool changed = directory.size() != size_before;
  // Members the group holds that the directory cannot reach yet.
  for (const auto& m : after) {
    if (std::equal(m.signature_key.begin(), m.signature_key.end(), own_key.begin(), own_key.end())) continue;
    auto address = leaf_address(m);
    if (!address) continue;
    const std::string key_hex = crypto::hex_encode(m.signature_key);
    const bool known = std::any_of(directory.begin(), directory.end(), [&](const MlsMemberRef& e) {
      return hex_equal_ignore_case(e.signing_pub_hex, key_hex) || e.address == *address;
    });
    if (known) continue;
    directory.push_back(MlsMemberRef{label_for(m, key_hex, directory), *address, key_hex});
    changed = true;
  }
  return changed;
}

std::optional<std::uint32_t> leave_committer(const std::vector<mls::Member>& members, std::uint32_t leaver) {
  for (const auto& m : members)
    if (m.leaf_index != leaver && leaf_address(m)) return m.leaf_index;
  return std::nullopt;
}

}  // namespace halvorstine::groups

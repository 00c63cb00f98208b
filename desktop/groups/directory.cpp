/*
 * Converts the member directory between memory and its JSON file, and searches the list in memory.
 * Loading reads the file, parses it strictly and checks each entry, and a failure at any of these
 * steps yields an empty directory. Saving builds the full text before the file is touched.
 * Searches by key ignore letter case, but directory_has_member compares exactly.
 */
#include "desktop/groups/directory.hpp"

#include "desktop/stores/atomic_file.hpp"

namespace halvorstine::groups {
namespace fs = std::filesystem;

namespace {

// Independent of the locale; bytes outside A to Z pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A key holding null is reported as a wrong type, not as missing, unlike the optional keys, where
// null counts as absent.
Result<std::string> required_string(const json::Json& object, const char* key, const char* record) {
  const json::Json* v = json::find_member(object, key);
  if (v == nullptr) return fail(std::string("missing field `") + key + "` in " + record);
  if (!v->is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string in " + record);
  return v->get<std::string>();
}

// Checks the required keys in the order label, address, signing_pub_hex and reports the first
// fault. Only the JSON types are checked, and the texts are kept as they stand.
Result<MlsMemberRef> parse_member(const json::Json& value) {
  if (!value.is_object()) return fail(std::string("invalid type: expected struct MlsMemberRef"));
  MlsMemberRef m;
  auto label = required_string(value, "label", "struct MlsMemberRef");
  if (!label) return fail(std::move(label).error());
  auto address = required_string(value, "address", "struct MlsMemberRef");
  if (!address) return fail(std::move(address).error());
  auto key = required_string(value, "signing_pub_hex", "struct MlsMemberRef");
  if (!key) return fail(std::move(key).error());
  m.label = std::move(*label);
  m.address = std::move(*address);
  m.signing_pub_hex = std::move(*key);
  // Without this key the entry counts as typed by the user, which matters because typed entries
  // beat claimed ones.
  if (const json::Json* claimed = json::find_member(value, "claimed"); claimed != nullptr && !claimed->is_null()) {
    if (!claimed->is_boolean())
      return fail(std::string("invalid type for `claimed`, expected a boolean in struct MlsMemberRef"));
    m.claimed = claimed->get<bool>();
  }
  return m;
}

// The flag is added here and not in to_json, because mls_status also uses to_json and shows only
// the three plain keys.
json::Json file_entry(const MlsMemberRef& m) {
  json::Json j = m.to_json();
  if (m.claimed) j["claimed"] = true;
  return j;
}

}  // namespace

json::Json MlsMemberRef::to_json() const {
  json::Json j = json::Json::object();
  j["label"] = label;
  j["address"] = address;
  j["signing_pub_hex"] = signing_pub_hex;
  return j;
}

std::string serialize_mls_directory(const MlsDirectoryDisk& directory) {
  json::Json j = json::Json::object();
  j["identity_label"] = directory.identity_label;
  json::Json list = json::Json::array();
  // Going through file_entry keeps the claimed flag; with to_json alone, a claimed entry would
  // come back from the file as a typed one.
  for (const auto& m : directory.members) list.push_back(file_entry(m));
  j["members"] = std::move(list);
  return json::dump_pretty(j);
}

Result<MlsDirectoryDisk> parse_mls_directory(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(std::move(doc).error());
  if (!doc->is_object()) return fail(std::string("invalid type: expected struct MlsDirectoryDisk"));
  MlsDirectoryDisk out;
  if (const json::Json* label = json::find_member(*doc, "identity_label"); label != nullptr && !label->is_null()) {
    if (!label->is_string())
      return fail(std::string("invalid type for `identity_label`, expected a string in struct MlsDirectoryDisk"));
    out.identity_label = label->get<std::string>();
  }
  if (const json::Json* list = json::find_member(*doc, "members"); list != nullptr && !list->is_null()) {
    if (!list->is_array())
      return fail(std::string("invalid type for `members`, expected a sequence in struct MlsDirectoryDisk"));
    // One bad entry refuses the whole text. If the second of three lacks its address, the result
    // is "missing field `address` in struct MlsMemberRef" and the first entry is not returned
    // either.
    for (const auto& item : *list) {
      auto m = parse_member(item);
      if (!m) return fail(std::move(m).error());
      out.members.push_back(std::move(*m));
    }
  }
  return out;
}

stores::StoreResult<fs::path> mls_directory_path(const shell::AppHandle& app) {
  auto dir = stores::ensure_data_dir(app);
  if (!dir) return fail(std::move(dir).error());
  return *dir / kMlsDirectoryFile;
}

// The reason for a failure is dropped, so the caller sees an empty label and no members, just as
// for a file holding {}.
MlsDirectoryDisk load_mls_directory(const fs::path& path) {
  auto text = stores::read_whole_file(path);
  if (!text) return {};
  auto parsed = parse_mls_directory(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

stores::StoreResult<void> save_mls_directory(const fs::path& path, const std::string& identity_label,
                                             const std::vector<MlsMemberRef>& members) {
  const std::string text = serialize_mls_directory(MlsDirectoryDisk{identity_label, members});
  if (auto w = stores::write_file_atomic(path, text); !w) return fail(stores::with_write_context(path, w.error()));
  return {};
}

bool hex_equal_ignore_case(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below. "A1f0" equals "a1F0", "a1" differs from "a1f0", and two empty
  // texts are equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The pointer leads into the caller's vector, so it must not be used after entries are added or
// erased.
const MlsMemberRef* member_by_signing_key(const std::vector<MlsMemberRef>& members, std::string_view key_hex) {
  for (const auto& m : members)
    if (hex_equal_ignore_case(m.signing_pub_hex, key_hex)) return &m;
  return nullptr;
}

bool find_member_by_signing_key(const std::vector<MlsMemberRef>& members, std::string_view key_hex) {
  return member_by_signing_key(members, key_hex) != nullptr;
}

bool directory_has_member(const std::vector<MlsMemberRef>& members, std::string_view label,
                          std::string_view signing_pub_hex) {
  // With a claimed entry "Ann" under key ab12, asking for "Ann" and cd34 gives false, but any
  // label with ab12 gives true. Were the entry typed, "Ann" alone would be enough. The key must
  // have the stored letter case to match.
  for (const auto& m : members)
    if ((!m.claimed && m.label == label) || m.signing_pub_hex == signing_pub_hex) return true;
  return false;
}

}  // namespace halvorstine::groups

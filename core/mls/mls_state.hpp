#pragma once
// The member's two state files: mls_state.bin holds every entry of the
// key-value storage, mls_meta.json the member's own small record. Both are
// written through a temporary file beside them, flushed, then renamed.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/mls/mls_error.hpp"
#include "platform/base/bytes.hpp"

namespace halvorstine::core {

inline constexpr char kMlsStateFile[] = "mls_state.bin";
inline constexpr char kMlsMetaFile[] = "mls_meta.json";

struct VelmoraMlsMeta {
  std::string identity_label;
  std::string signing_pub_b64;
  std::optional<std::string> group_id_b64;
};

// Refuses to reserve memory on the strength of stored counts or lengths.
MlsResult<std::map<Bytes, SecretBytes>> load_mls_state(ByteView data);
// The file form of the given entries; `entries` calls back with each pair.
SecretBytes encode_mls_state(const std::vector<std::pair<ByteView, ByteView>>& entries);

std::string encode_mls_meta(const VelmoraMlsMeta& meta);
std::optional<VelmoraMlsMeta> parse_mls_meta(std::string_view text);

// Writes through "<name>.tmp" (the extension replaced), flushes and renames.
// The file is created readable by its owner only.
MlsResult<void> atomic_write(const std::filesystem::path& target, ByteView bytes);

}  // namespace halvorstine::core

/*
 * Converts key-value entries to and from a length-prefixed binary form, converts the member's
 * small record to and from JSON, and writes finished bytes to disk. The encoders and parsers work
 * on memory alone; atomic_write is the one function here that touches a file. The binary reader
 * and writer share one layout, so a change to either must be matched in the other. Bad binary
 * input and failed writes come back as errors with a text, an unusable JSON record just as an
 * empty optional.
 */
#include "core/mls/mls_state.hpp"

#include "platform/base/atomic_file.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::core {
namespace {

// The magic (4 bytes), the version (1) and the entry count (8); the first entry starts at this
// offset.
constexpr std::size_t kHeaderBytes = 13;

// Big-endian, the counterpart of put_u64. It checks no bounds, so the caller must first make sure
// that 8 bytes follow `at`.
std::uint64_t read_u64(ByteView data, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | data[at + i];
  return v;
}

void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

MlsResult<std::map<Bytes, SecretBytes>> load_mls_state(ByteView data) {
  const std::size_t len = data.size();
  if (len <= 12) return fail(MlsError::codec("mls_state.bin too short: " + std::to_string(len) + " bytes"));
  if (std::memcmp(data.data(), "VMLS", 4) != 0) return fail(MlsError::codec("mls_state.bin missing VMLS magic"));
  if (data[4] != 1) return fail(MlsError::codec("mls_state.bin unsupported version " + std::to_string(data[4])));
  const std::uint64_t count = read_u64(data, 5);
  std::map<Bytes, SecretBytes> out;
  std::size_t pos = kHeaderBytes;
  const std::string cause = "failed to fill whole buffer";
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string idx = std::to_string(i);
    // pos starts at 13 with len at least 13 and moves only after a check, so this unsigned
    // subtraction cannot wrap. Adding a stored length to pos before comparing could overflow when
    // that length is huge.
    if (len - pos < 8) return fail(MlsError::codec("read k_len[" + idx + "]: " + cause));
    const std::uint64_t k_len = read_u64(data, pos);
    pos += 8;
    if (len - pos < 8) return fail(MlsError::codec("read v_len[" + idx + "]: " + cause));
    const std::uint64_t v_len = read_u64(data, pos);
    pos += 8;
    // Lengths are checked against what is left before anything is allocated.
    if (k_len > len - pos) return fail(MlsError::codec("read k[" + idx + "]: " + cause));
    Bytes key(data.begin() + static_cast<std::ptrdiff_t>(pos),
              data.begin() + static_cast<std::ptrdiff_t>(pos + k_len));
    pos += static_cast<std::size_t>(k_len);
    if (v_len > len - pos) return fail(MlsError::codec("read v[" + idx + "]: " + cause));
    SecretBytes value(data.subspan(pos, static_cast<std::size_t>(v_len)));
    pos += static_cast<std::size_t>(v_len);
    // When a key occurs twice, the later value replaces the earlier one.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

SecretBytes encode_mls_state(const std::vector<std::pair<ByteView, ByteView>>& entries) {
  std::size_t total = kHeaderBytes;
  // The 16 bytes are the two lengths ahead of each entry. One entry with a 3-byte key and a 5-byte
  // value gives 13 + 16 + 3 + 5 = 37 bytes, with the key at offset 29 and the value at 32.
  for (const auto& [k, v] : entries) total += 16 + k.size() + v.size();
  SecretBytes buf(total);
  std::uint8_t* out = buf.data();
  std::memcpy(out, "VMLS", 4);
  out[4] = 1;
  put_u64(out + 5, entries.size());
  std::size_t pos = kHeaderBytes;
  for (const auto& [k, v] : entries) {
    put_u64(out + pos, k.size());
    put_u64(out + pos + 8, v.size());
    pos += 16;
    // An empty view may hold a null pointer, which memcpy must not be given even for a size of
    // zero.
    if (!k.empty()) std::memcpy(out + pos, k.data(), k.size());
    pos += k.size();
    if (!v.empty()) std::memcpy(out + pos, v.data(), v.size());
    pos += v.size();
  }
  return buf;
}

std::string encode_mls_meta(const VelmoraMlsMeta& meta) {
  json::Json j = json::Json::object();
  j["identity_label"] = meta.identity_label;
  j["signing_pub_b64"] = meta.signing_pub_b64;
  if (meta.group_id_b64) j["group_id_b64"] = *meta.group_id_b64;
  return json::dump_pretty(j);
}

std::optional<VelmoraMlsMeta> parse_mls_meta(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* label = json::find_member(*parsed, "identity_label");
  const auto* pub = json::find_member(*parsed, "signing_pub_b64");
  const auto* gid = json::find_member(*parsed, "group_id_b64");
  if (!label || !label->is_string() || !pub || !pub->is_string()) return std::nullopt;
  VelmoraMlsMeta m;
  m.identity_label = label->get<std::string>();
  m.signing_pub_b64 = pub->get<std::string>();
  // A null counts as no group, like an absent member; another type that is not a string refuses
  // the whole record.
  if (gid && !gid->is_null()) {
    if (!gid->is_string()) return std::nullopt;
    m.group_id_b64 = gid->get<std::string>();
  }
  return m;
}

MlsResult<void> atomic_write(const std::filesystem::path& target, ByteView bytes) {
  AtomicWriteOptions options;
  options.temp_name = TempName::kFixed;
  auto written = halvorstine::write_file_atomic(target, bytes, options);
  if (written) return {};
  const auto& e = written.error();
  const std::string temp = e.temp.string();
  const std::string cause = e.code.message();
  switch (e.step) {
    case AtomicWriteError::Step::kCreate: return fail(MlsError::operation("create " + temp + ": " + cause));
    case AtomicWriteError::Step::kWrite: return fail(MlsError::operation("write " + temp + ": " + cause));
    case AtomicWriteError::Step::kSync: return fail(MlsError::operation("sync " + temp + ": " + cause));
    case AtomicWriteError::Step::kClose: return fail(MlsError::operation("close " + temp + ": " + cause));
    // Handled after the switch, since its message names the target as well as the temporary file.
    case AtomicWriteError::Step::kRename: break;
  }
  return fail(MlsError::operation("rename " + temp + " -> " + target.string() + ": " + cause));
}

}  // namespace halvorstine::core

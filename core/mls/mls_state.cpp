#include "core/mls/mls_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/json/strict_json.hpp"

namespace halvorstine::core {
namespace {

constexpr std::size_t kHeaderBytes = 13;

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
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

SecretBytes encode_mls_state(const std::vector<std::pair<ByteView, ByteView>>& entries) {
  std::size_t total = kHeaderBytes;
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
  if (gid && !gid->is_null()) {
    if (!gid->is_string()) return std::nullopt;
    m.group_id_b64 = gid->get<std::string>();
  }
  return m;
}

MlsResult<void> atomic_write(const std::filesystem::path& target, ByteView bytes) {
  auto tmp = target;
  tmp.replace_extension("tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(MlsError::operation("create " + tmp.string() + ": " + std::strerror(errno)));
  // A file left by an earlier run may carry a wider mode.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string cause = n < 0 ? std::strerror(errno) : "failed to write whole buffer";
      ::close(fd);
      return fail(MlsError::operation("write " + tmp.string() + ": " + cause));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed flush or close means the data may never reach the disk: the old
  // file must stay in place rather than be replaced by a possibly empty one.
  if (::fsync(fd) != 0) {
    const std::string cause = std::strerror(errno);
    ::close(fd);
    return fail(MlsError::operation("sync " + tmp.string() + ": " + cause));
  }
  if (::close(fd) != 0) return fail(MlsError::operation("close " + tmp.string() + ": " + std::strerror(errno)));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(MlsError::operation("rename " + tmp.string() + " -> " + target.string() + ": " + std::strerror(errno)));
  // Make the rename itself durable.
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace halvorstine::core

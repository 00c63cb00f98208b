/*
 * Holds serialized records in an in-memory map guarded by a reader-writer lock, and converts
 * signers and groups to and from those records. Key prefixes keep the record kinds apart within
 * the one map. Reads share the lock, while changes take it exclusively.
 */
#include "platform/mls/storage.hpp"

#include "platform/crypto/keys.hpp"

namespace halvorstine::mls {
namespace {
constexpr std::uint8_t kRecordVersion = 1;
Bytes prefixed(std::string_view prefix, ByteView id) { return concat({as_bytes(prefix), id}); }
}  // namespace

std::optional<SecretBytes> KeyValueStorage::read(ByteView key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::nullopt;
  // Returns a copy, so the caller's value doesn't depend on the entry once the lock is released.
  return it->second.clone();
}

void KeyValueStorage::write(ByteView key, ByteView value) {
  std::unique_lock lock(mutex_);
  map_[Bytes(key.begin(), key.end())] = SecretBytes(value);
}

bool KeyValueStorage::remove(ByteView key) {
  std::unique_lock lock(mutex_);
  return map_.erase(Bytes(key.begin(), key.end())) > 0;
}

std::size_t KeyValueStorage::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

void KeyValueStorage::replace_all(std::map<Bytes, SecretBytes> entries) {
  std::unique_lock lock(mutex_);
  map_ = std::move(entries);
}

Bytes group_state_key(ByteView group_id) { return prefixed("group_state:", group_id); }
Bytes key_package_key(ByteView ref) { return prefixed("key_package:", ref); }
Bytes signer_key(ByteView pub) { return prefixed("signature_key_pair:", pub); }

Bytes encode_signer(const SecretArray<32>& seed, ByteView public_key) {
  TlsWriter w;
  w.u8(kRecordVersion);
  w.u16(kSignatureScheme);
  w.opaque(seed.view());
  w.opaque(public_key);
  return w.take();
}

std::optional<SignerRecord> decode_signer(ByteView value) {
  TlsReader r(value);
  if (r.u8() != kRecordVersion || r.u16() != kSignatureScheme) return std::nullopt;
  SecretBytes seed(r.opaque());
  Bytes pub = r.opaque();
  r.expect_end("signer");
  // The size check must come before the comparison below, which reads as many bytes from `pub` as
  // the derived key has.
  if (!r.ok() || seed.size() != 32 || pub.size() != 32) return std::nullopt;
  SignerRecord rec{SecretArray<32>(seed.view()), pub};
  auto derived = crypto::ed25519_public(rec.seed);
  // A record whose seed doesn't produce the stored public key is rejected like a malformed one.
  if (!std::equal(derived.begin(), derived.end(), pub.begin())) return std::nullopt;
  return rec;
}

void store_group(KeyValueStorage& storage, const Group& group) {
  Bytes state = group.encode();
  storage.write(group_state_key(group.group_id()), state);
  // write only gets a view, so this buffer still holds the group's serialized state and is wiped
  // before it is freed.
  secure_wipe(state.data(), state.size());
}

Result<std::optional<Group>> load_group(const KeyValueStorage& storage, ByteView group_id) {
  auto value = storage.read(group_state_key(group_id));
  // A missing group is a success with an empty optional, which callers can tell from a record that
  // fails to decode.
  if (!value) return std::optional<Group>{};
  auto g = Group::decode(value->view());
  if (!g) return fail(g.error());
  return std::optional<Group>(std::move(*g));
}

}  // namespace halvorstine::mls

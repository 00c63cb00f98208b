#pragma once
// The key-value storage that holds everything a member keeps: group states,
// the private keys of published key packages, and signature key pairs. The
// whole map can be copied out and replaced, which is how it is made durable.
// Values are this layer's own encodings, each starting with a version byte.
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/base/bytes.hpp"
#include "platform/mls/group.hpp"

namespace halvorstine::mls {

class KeyValueStorage {
 public:
  std::optional<SecretBytes> read(ByteView key) const;
  void write(ByteView key, ByteView value);
  bool remove(ByteView key);
  std::size_t size() const;
  // Calls `visit(key, value)` for every entry while holding the read lock.
  template <class F>
  void for_each(F&& visit) const {
    std::shared_lock lock(mutex_);
    for (const auto& [k, v] : map_) visit(ByteView(k), v.view());
  }
  void replace_all(std::map<Bytes, SecretBytes> entries);

 private:
  mutable std::shared_mutex mutex_;
  std::map<Bytes, SecretBytes> map_;
};

// Where each kind of value lives.
Bytes group_state_key(ByteView group_id);
Bytes key_package_key(ByteView key_package_ref);
Bytes signer_key(ByteView signature_public);

struct SignerRecord {
  SecretArray<32> seed;
  Bytes public_key;
};
Bytes encode_signer(const SecretArray<32>& seed, ByteView public_key);
std::optional<SignerRecord> decode_signer(ByteView value);

// Group states and key packages in the storage.
void store_group(KeyValueStorage& storage, const Group& group);
// Nothing when no state is stored under that id; an error when it is damaged.
Result<std::optional<Group>> load_group(const KeyValueStorage& storage, ByteView group_id);

}  // namespace halvorstine::mls

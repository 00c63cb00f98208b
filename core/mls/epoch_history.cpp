/*
 * Holds the epochs a group has left in a deque, oldest at the front, and turns that deque into a
 * versioned binary record and back. Retiring appends at the back and trims at the front, which is
 * what lets the front answer for the oldest epoch and notes come out oldest first. The encoder and
 * decoder must agree field for field, and the decoder applies the same limits on number and bytes
 * as retiring does.
 */
#include "core/mls/epoch_history.hpp"

#include <algorithm>

#include "platform/crypto/hash.hpp"
#include "platform/mls/tls_codec.hpp"

namespace halvorstine::core {
namespace {

constexpr std::uint8_t kRecordVersion = 1;

}  // namespace

std::size_t EpochHistory::state_bytes() const {
  std::size_t n = 0;
  for (const auto& e : epochs_) n += e.state.size();
  return n;
}

void EpochHistory::retire(RetiredEpoch left) {
  // With 5, 6 and 7 kept, 8 is appended, while 10 or a second 7 empties the deque first, so the
  // kept epochs stay consecutive.
  if (!epochs_.empty() && left.epoch != epochs_.back().epoch + 1) epochs_.clear();
  epochs_.push_back(std::move(left));
  // A state that alone exceeds the byte bound is popped too, leaving nothing kept; the emptiness
  // check ends the loop then.
  while (!epochs_.empty() && (epochs_.size() > kRetainedEpochs || state_bytes() > kRetainedStateBytes))
    epochs_.pop_front();
}

// The pointer reaches into the deque, so copy out what is needed before drop_from or retire
// removes the entry.
RetiredEpoch* EpochHistory::find(std::uint64_t epoch) {
  auto it = std::find_if(epochs_.begin(), epochs_.end(), [&](const RetiredEpoch& e) { return e.epoch == epoch; });
  return it == epochs_.end() ? nullptr : &*it;
}

std::vector<Bytes> EpochHistory::drop_from(std::uint64_t epoch) {
  std::vector<Bytes> notes;
  // The notes are copied out first because the erase below destroys them.
  for (auto& e : epochs_)
    if (e.epoch >= epoch && e.note) notes.push_back(*e.note);
  std::erase_if(epochs_, [&](const RetiredEpoch& e) { return e.epoch >= epoch; });
  return notes;
}

std::optional<std::uint64_t> EpochHistory::oldest() const {
  if (epochs_.empty()) return std::nullopt;
  return epochs_.front().epoch;
}

SecretBytes EpochHistory::encode() const {
  mls::TlsWriter w;
  w.u8(kRecordVersion);
  w.u8(joined ? 1 : 0);
  if (joined) {
    w.opaque(joined->key_package_ref);
    w.u64(joined->epoch);
  }
  w.u32(static_cast<std::uint32_t>(epochs_.size()));
  for (const auto& e : epochs_) {
    w.u64(e.epoch);
    w.opaque(e.state.view());
    w.opaque(e.commit_hash);
    w.u8(e.note ? 1 : 0);
    if (e.note) w.opaque(*e.note);
  }
  Bytes bytes = w.take();
  SecretBytes out(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return out;
}

Result<EpochHistory> EpochHistory::decode(ByteView data) {
  mls::TlsReader r(data);
  if (r.u8() != kRecordVersion) return fail("epoch history has an unknown version");
  EpochHistory h;
  if (r.u8() == 1) {
    JoinedWith j;
    j.key_package_ref = r.opaque();
    j.epoch = r.u64();
    h.joined = std::move(j);
  }
  const auto count = r.u32();
  r.expect_count(count, 8, kRetainedEpochs, "retired epochs");
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    RetiredEpoch e;
    e.epoch = r.u64();
    Bytes state = r.opaque();
    e.state = SecretBytes(state);
    secure_wipe(state.data(), state.size());
    e.commit_hash = r.opaque();
    if (r.u8() == 1) e.note = r.opaque();
    h.epochs_.push_back(std::move(e));
  }
  r.expect_end("epoch history");
  if (!r.ok()) return fail("epoch history: " + r.error());
  if (h.state_bytes() > kRetainedStateBytes) return fail("epoch history: more state than is ever kept");
  return h;
}

// An empty group id yields the bare prefix, which drop_other_histories uses to find every history.
Bytes epoch_history_key(ByteView group_id) { return concat({as_bytes("group_history:"), group_id}); }

Bytes commit_hash(ByteView commit_wire) {
  auto h = crypto::sha256(commit_wire);
  return Bytes(h.begin(), h.end());
}

bool commit_wins(ByteView a_hash, ByteView b_hash) {
  // The order is strict, so equal hashes win in neither direction.
  return std::lexicographical_compare(a_hash.begin(), a_hash.end(), b_hash.begin(), b_hash.end());
}

}  // namespace halvorstine::core

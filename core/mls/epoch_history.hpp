#pragma once
// The last epochs a group has left, kept for a short while.
//
// Group traffic has no central order: two members may each commit in the
// same epoch before either hears of the other's commit. Every member settles
// such a race by the same rule (the commit whose wire form has the lower
// SHA-256 wins), and a member that took the other commit goes back to the
// epoch both were made for and takes the winner. That needs the state of
// that epoch, which is what this record keeps: for each epoch left, the
// group's state during it, the hash of the commit that ended it here and,
// for a commit of this member, what the commit was for (so that it can be
// made again in the winner's line).
//
// Only the newest epochs are kept, within a number and a byte bound; older
// ones are wiped as newer ones come. The record lives in the member's
// storage beside the group's state, and with it in mls_state.bin.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::core {

// How many of the newest epochs are kept, and how many bytes of group state
// at most (a large group keeps fewer).
inline constexpr std::size_t kRetainedEpochs = 8;
inline constexpr std::size_t kRetainedStateBytes = std::size_t{1} << 20;

struct RetiredEpoch {
  std::uint64_t epoch = 0;
  SecretBytes state;  // the group's encoded state during that epoch
  Bytes commit_hash;  // of the commit that ended the epoch here
  // For a commit of this member: its caller's record of what it was for.
  std::optional<Bytes> note;
};

// The key package with which this member joined, kept while the group is
// young enough that its inviter may have to invite it again into the line
// that won a race of commits.
struct JoinedWith {
  Bytes key_package_ref;
  std::uint64_t epoch = 0;
};

class EpochHistory {
 public:
  // Records the epoch just left. An epoch that does not follow the newest
  // one kept starts the record afresh; the oldest go (wiped) while the
  // bounds are exceeded.
  void retire(RetiredEpoch left);
  RetiredEpoch* find(std::uint64_t epoch);
  // Drops that epoch and every later one; answers the notes of this
  // member's commits among them, oldest first.
  std::vector<Bytes> drop_from(std::uint64_t epoch);
  std::optional<std::uint64_t> oldest() const;
  bool empty() const { return epochs_.empty(); }
  std::size_t size() const { return epochs_.size(); }

  std::optional<JoinedWith> joined;

  SecretBytes encode() const;
  static Result<EpochHistory> decode(ByteView data);

 private:
  std::size_t state_bytes() const;
  std::deque<RetiredEpoch> epochs_;
};

// Where a group's history lives in the member's storage.
Bytes epoch_history_key(ByteView group_id);
// The hash by which racing commits are ordered: SHA-256 of the wire form.
Bytes commit_hash(ByteView commit_wire);
// True when commit `a` wins over commit `b` (the lower hash, bytewise).
bool commit_wins(ByteView a_hash, ByteView b_hash);

}  // namespace halvorstine::core

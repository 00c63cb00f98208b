/*
 * Connects MLS groups to a key-value storage that is written to two files on disk. The member owns
 * the storage, the signer and the id of its current group; a LoadedGroup works on one decoded
 * group and reaches the storage through its member, which must therefore outlive it. A change to a
 * group is made in memory, put into the storage, recorded in the epoch history if it ended an
 * epoch, and then saved to disk. Removing members, merging a pending commit, proposing to leave
 * and committing received proposals do not save by themselves, so the caller has to call
 * save_mls_state afterwards.
 */
#include "core/mls/mls_member.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/crypto/codec.hpp"
#include "platform/crypto/keys.hpp"
#include "platform/crypto/random.hpp"

namespace halvorstine::core {
namespace fs = std::filesystem;

namespace {

MlsResult<Bytes> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(MlsError::operation("read " + path.string() + ": " + std::strerror(errno)));
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream iterators simply end on a read error, so without this check a cut-off file would
  // pass for a complete one.
  if (in.bad()) return fail(MlsError::operation("read " + path.string() + ": read error"));
  return data;
}

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace

// Restores a member from its directory or starts a new one. A stored signer takes precedence over
// signing_seed, and a stored label that is not empty over the one passed in. The save at the end
// means that both files have been written whenever this succeeds.
MlsResult<VelmoraMlsMember> VelmoraMlsMember::new_with_storage_dir(std::string identity_label, fs::path storage_dir,
                                                                   std::optional<SecretArray<32>> signing_seed) {
  std::error_code ec;
  // Recorded before the directory is created, because the mode is set only on a directory made
  // here; one that was already there keeps its own.
  const bool existed = fs::exists(storage_dir, ec);
  fs::create_directories(storage_dir, ec);
  if (ec) return fail(MlsError::operation("mkdir " + storage_dir.string() + ": " + ec.message()));
  if (!existed) ::chmod(storage_dir.c_str(), 0700);
  const auto state_path = storage_dir / kMlsStateFile;
  const auto meta_path = storage_dir / kMlsMetaFile;

  VelmoraMlsMember m;
  m.storage_dir = storage_dir;
  m.provider = std::make_shared<mls::KeyValueStorage>();
  m.identity_label = std::move(identity_label);

  bool loaded = false;
  if (fs::exists(state_path, ec)) {
    auto data = read_whole(state_path);
    if (!data) return fail(std::move(data).error());
    // An empty state file counts as no state at all, and the metadata is then ignored as well.
    if (!data->empty()) {
      auto entries = load_mls_state(*data);
      // The raw file bytes include secrets, so they are wiped before the parse result is checked,
      // which covers the failure path too.
      secure_wipe(data->data(), data->size());
      if (!entries) return fail(std::move(entries).error());
      m.provider->replace_all(std::move(*entries));
      loaded = true;
    }
  }

  bool have_signer = false;
  // The metadata only points into the state, by public key and group id, so it is of no use unless
  // the state was loaded.
  if (loaded && fs::exists(meta_path, ec)) {
    auto text = read_whole(meta_path);
    if (!text) return fail(std::move(text).error());
    if (auto meta = parse_mls_meta(as_chars(*text))) {
      if (!meta->identity_label.empty()) m.identity_label = meta->identity_label;
      if (!meta->signing_pub_b64.empty()) {
        if (auto pub = crypto::base64_decode(meta->signing_pub_b64)) {
          // The seed itself is kept in the state, under its public key. If any step of this lookup
          // misses, have_signer stays false and a signer is set up below.
          if (auto stored = m.provider->read(mls::signer_key(*pub))) {
            if (auto rec = mls::decode_signer(stored->view())) {
              m.signer_ = std::move(rec->seed);
              m.signature_key = rec->public_key;
              have_signer = true;
            }
          }
        }
      }
      if (meta->group_id_b64) {
        if (auto gid = crypto::base64_decode(*meta->group_id_b64)) m.group_id = std::move(*gid);
      }
    }
  }

  if (!have_signer) {
    m.signer_ = signing_seed ? std::move(*signing_seed) : crypto::ed25519_generate_seed();
    auto pub = crypto::ed25519_public(m.signer_);
    m.signature_key.assign(pub.begin(), pub.end());
    // The signer goes into the storage so that the save below persists it and the next start finds
    // it through the metadata.
    m.provider->write(mls::signer_key(m.signature_key), mls::encode_signer(m.signer_, m.signature_key));
  }
  // The credential is filled in only now because the stored metadata may have replaced the label.
  m.credential.type = 1;
  m.credential.identity = to_bytes(m.identity_label);

  if (auto saved = m.save_mls_state(); !saved) return fail(std::move(saved).error());
  return m;
}

// The state is written before the metadata, which names a signer and a group to be looked up in
// that state. If the first write fails, the second is not attempted.
MlsResult<void> VelmoraMlsMember::save_mls_state() {
  SecretBytes buffer;
  {
    std::vector<std::pair<ByteView, ByteView>> entries;
    provider->for_each([&](ByteView k, ByteView v) { entries.emplace_back(k, v); });
    // The views stay valid: nothing writes to the storage while the member's
    // caller runs this step.
    buffer = encode_mls_state(entries);
  }
  if (auto w = atomic_write(storage_dir / kMlsStateFile, buffer.view()); !w) return w;
  VelmoraMlsMeta meta;
  meta.identity_label = identity_label;
  meta.signing_pub_b64 = crypto::base64_encode(signature_key);
  // With no current group the field is left out, and the next start then leaves group_id unset.
  if (group_id) meta.group_id_b64 = crypto::base64_encode(*group_id);
  const std::string text = encode_mls_meta(meta);
  return atomic_write(storage_dir / kMlsMetaFile, as_bytes(text));
}

MlsResult<LoadedGroup> VelmoraMlsMember::load_group(ByteView id) {
  auto g = mls::load_group(*provider, id);
  // The result has two layers: an outer failure means the stored state could not be loaded, an
  // empty inner value means that nothing is stored under this id. rejoin_via_welcome treats both
  // as having no current group.
  if (!g) return fail(MlsError::operation("load group state: " + g.error()));
  if (!*g) return fail(MlsError::operation("group not found in storage: " + std::to_string(id.size()) + " bytes"));
  return LoadedGroup(std::move(**g), *this);
}

// Used for created groups and for published key packages alike, so the member's leaf carries the
// same application id whichever way it enters a group.
mls::Extensions VelmoraMlsMember::leaf_extensions() const {
  if (!application_id) return {};
  return {mls::application_id_extension(*application_id)};
}

MlsResult<LoadedGroup> VelmoraMlsMember::create_group() {
  Bytes id = crypto::os_random_bytes(16);
  auto g = mls::Group::create(id, credential, signature_key, signer_.view(), group_config(), now_seconds(),
                              leaf_extensions());
  if (!g) return fail(MlsError::operation("create group: " + g.error()));
  mls::store_group(*provider, *g);
  // Set before the save, so that the metadata already names the new group.
  group_id = id;
  if (auto s = save_mls_state(); !s) return fail(std::move(s).error());
  return LoadedGroup(std::move(*g), *this);
}

namespace {

// A group joined from a welcome, not yet stored, and the reference of the
// key package the welcome was addressed to.
struct StagedJoin {
  mls::Group group;
  Bytes key_package_ref;
};

// Takes the storage as const and writes nothing, so a refused welcome leaves the member as it was
// and the caller decides whether to take the staged group.
MlsResult<StagedJoin> stage_welcome(const mls::KeyValueStorage& storage, ByteView message, mls::GroupConfig config) {
  // Anyone who holds the user's address can send a welcome: its kind is
  // checked from the header before any of its body is decoded.
  auto format = mls::peek_wire_format(message, "message");
  if (!format) return fail(MlsError::codec("Welcome deser: " + format.error()));
  if (*format != mls::kWireWelcome) return fail(MlsError::not_welcome());
  auto msg = mls::from_wire<mls::MlsMessage>(message, "message");
  if (!msg) return fail(MlsError::codec("Welcome deser: " + msg.error()));
  // The decoded message is what the rest relies on, so its own kind is checked as well before its
  // welcome is read.
  if (msg->wire_format != mls::kWireWelcome) return fail(MlsError::not_welcome());
  const auto& welcome = msg->welcome;
  std::optional<mls::KeyPackageBundle> bundle;
  Bytes ref;
  // A welcome holds one entry for each invited key package. The first entry whose bundle is stored
  // here is ours; the others belong to other joiners. A stored bundle that does not decode ends
  // the join instead of moving on to the next entry.
  for (const auto& s : welcome.secrets) {
    if (auto stored = storage.read(mls::key_package_key(s.new_member))) {
      auto b = mls::decode_key_package_bundle(stored->view());
      if (!b) return fail(MlsError::operation("stage welcome: " + b.error()));
      bundle = std::move(*b);
      ref = s.new_member;
      break;
    }
  }
  if (!bundle) return fail(MlsError::operation("stage welcome: no key package of this member is invited"));
  auto g = mls::Group::join(welcome, *bundle, config);
  if (!g) return fail(MlsError::operation("stage welcome: " + g.error()));
  return StagedJoin{std::move(*g), std::move(ref)};
}

// The fresh history of a group joined with that key package. The key
// package is kept with it (see JoinedWith) instead of being dropped at once.
void start_history(mls::KeyValueStorage& storage, const StagedJoin& joined) {
  // Writing under the group's key replaces any earlier history of the same group.
  EpochHistory history;
  history.joined = JoinedWith{joined.key_package_ref, joined.group.epoch()};
  storage.write(epoch_history_key(joined.group.group_id()), history.encode().view());
}

}  // namespace

MlsResult<LoadedGroup> VelmoraMlsMember::join_via_welcome(ByteView message) {
  auto staged = stage_welcome(*provider, message, group_config());
  if (!staged) return fail(std::move(staged).error());
  // This comes after staging, so a bad welcome costs no history. The joined group's own record is
  // spared here, and start_history then overwrites it.
  drop_other_histories(staged->group.group_id());
  start_history(*provider, *staged);
  mls::store_group(*provider, staged->group);
  group_id = staged->group.group_id();
  if (auto s = save_mls_state(); !s) return fail(std::move(s).error());
  return LoadedGroup(std::move(staged->group), *this);
}

// Takes a welcome only for the current group, to move this member onto another line of it. A
// welcome for a different group is answered with kOtherGroup and changes nothing.
MlsResult<Rejoin> VelmoraMlsMember::rejoin_via_welcome(ByteView message) {
  auto staged = stage_welcome(*provider, message, group_config());
  if (!staged) return fail(std::move(staged).error());
  if (!group_id || staged->group.group_id() != *group_id) return Rejoin::kOtherGroup;
  auto current = load_group(*group_id);
  if (current) {
    const auto& now = current->group();
    // With the group active at epoch 6, a welcome into epoch 5 is ignored and one into 7 is taken.
    // One into 6 is taken only if the epoch authenticators differ, since equal ones mean the same
    // line. The sizes are compared first because this form of std::equal reads as many bytes from
    // the second range as the first one has.
    if (now.active() && (now.epoch() > staged->group.epoch() ||
                         (now.epoch() == staged->group.epoch() &&
                          ByteView(now.epoch_authenticator()).size() == staged->group.epoch_authenticator().size() &&
                          std::equal(now.epoch_authenticator().begin(), now.epoch_authenticator().end(),
                                     staged->group.epoch_authenticator().begin()))))
      return Rejoin::kAlreadyThere;
  }
  // The line this member followed is gone, and with it what its history
  // kept.
  start_history(*provider, *staged);
  mls::store_group(*provider, staged->group);
  if (auto s = save_mls_state(); !s) return fail(std::move(s).error());
  return Rejoin::kTaken;
}

void VelmoraMlsMember::drop_other_histories(std::optional<ByteView> keep) {
  const Bytes prefix = epoch_history_key({});
  const std::optional<Bytes> kept = keep ? std::optional<Bytes>(epoch_history_key(*keep)) : std::nullopt;
  // The keys are copied and removed in a second pass, because removing entries during for_each
  // would change the storage while it is being walked.
  std::vector<Bytes> keys;
  provider->for_each([&](ByteView k, ByteView) {
    if (k.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), k.begin()) &&
        (!kept || !std::equal(k.begin(), k.end(), kept->begin(), kept->end())))
      keys.emplace_back(k.begin(), k.end());
  });
  for (const auto& key : keys) {
    // The history is read before it is removed because it alone says which key package was kept
    // for it.
    if (auto stored = provider->read(key)) {
      if (auto h = EpochHistory::decode(stored->view()); h && h->joined)
        provider->remove(mls::key_package_key(h->joined->key_package_ref));
    }
    provider->remove(key);
  }
}

MlsResult<Bytes> VelmoraMlsMember::publish_key_package() {
  auto bundle = mls::make_key_package(credential, signature_key, signer_.view(), now_seconds(), leaf_extensions());
  Bytes record = mls::encode_key_package_bundle(bundle);
  // The bundle is stored and saved before the key package is handed out, since stage_welcome needs
  // it to accept an invitation, possibly after a restart.
  provider->write(mls::key_package_key(bundle.key_package.ref()), record);
  secure_wipe(record.data(), record.size());
  if (auto s = save_mls_state(); !s) return fail(std::move(s).error());
  return mls::to_wire(bundle.key_package);
}

// Clears only the member's pointer to its group; the group's state and history stay in the
// storage.
MlsResult<void> VelmoraMlsMember::forget_group() {
  group_id.reset();
  return save_mls_state();
}

MlsResult<void> VelmoraMlsMember::discard_group() {
  // The state has to be removed first, as forget_group resets the id needed for its key.
  // forget_group also does the save for all of these steps.
  if (group_id) provider->remove(mls::group_state_key(*group_id));
  drop_other_histories(std::nullopt);
  return forget_group();
}

// ---------------------------------------------------------------------------

namespace {

MlsResult<mls::KeyPackage> key_package_to_add(ByteView key_package) {
  auto kp = mls::from_wire<mls::KeyPackage>(key_package, "key package");
  if (!kp) return fail(MlsError::codec("KeyPackage deser: " + kp.error()));
  if (auto v = mls::validate_key_package(*kp); !v) return fail(MlsError::operation("KeyPackage validate: " + v.error()));
  // An expired or not yet valid key package is refused like a bad signature.
  const auto now = now_seconds();
  const auto& life = kp->leaf_node.lifetime;
  // Both ends are inclusive: with a lifetime of 100 to 200, the times 100 and 200 pass and 201 is
  // refused.
  if (now < life.not_before || now > life.not_after)
    return fail(MlsError::operation("KeyPackage validate: outside its lifetime"));
  return std::move(*kp);
}

// Takes the snapshot that a later return to this epoch starts from, so callers must call it before
// the group processes or makes a commit. The plain encoding is wiped once the secret copy exists.
SecretBytes encoded_state(const mls::Group& group) {
  Bytes state = group.encode();
  SecretBytes out(state);
  secure_wipe(state.data(), state.size());
  return out;
}

}  // namespace

// Answers a decoded copy, empty if nothing is stored; changes to it last only if they are passed
// to keep.
EpochHistory LoadedGroup::history() const {
  auto stored = member_->provider->read(epoch_history_key(group_.group_id()));
  if (!stored) return {};
  // A damaged record is no reason to refuse the group's traffic: the group
  // just cannot go back then.
  auto h = EpochHistory::decode(stored->view());
  return h ? std::move(*h) : EpochHistory{};
}

void LoadedGroup::keep(const EpochHistory& h) {
  const Bytes key = epoch_history_key(group_.group_id());
  // An empty history is stored as no record at all, which history() reads back as empty.
  if (h.empty() && !h.joined) {
    member_->provider->remove(key);
    return;
  }
  member_->provider->write(key, h.encode().view());
}

// Call this once the group has moved on, with the state and epoch taken before it did: the check
// below compares the group's new epoch with the one it joined at.
void LoadedGroup::retire(SecretBytes before, std::uint64_t epoch, ByteView commit_wire, std::optional<Bytes> note) {
  auto h = history();
  h.retire(RetiredEpoch{epoch, std::move(before), commit_hash(commit_wire), std::move(note)});
  // Once the group has gone further than any race could reach back, nobody
  // will invite this member again with the key package it joined with.
  if (h.joined && group_.epoch() >= h.joined->epoch + kRetainedEpochs) {
    member_->provider->remove(mls::key_package_key(h.joined->key_package_ref));
    h.joined.reset();
  }
  keep(h);
}

std::uint64_t LoadedGroup::oldest_kept_epoch() const {
  auto h = history();
  // With nothing kept, the current epoch is the furthest back the group can go.
  return h.oldest().value_or(group_.epoch());
}

// The shared end of add_member and commit_changes. A failed merge returns before anything is
// stored, and the commit is handed out only after the new state has been saved.
MlsResult<OwnCommit> LoadedGroup::finish_own_commit(mls::CommitOutput out, SecretBytes before, std::uint64_t epoch,
                                                    std::optional<Bytes> note) {
  if (auto m = group_.merge_pending_commit(); !m) return fail(MlsError::operation("merge_pending_commit: " + m.error()));
  store();
  OwnCommit own;
  own.commit = mls::to_wire(out.commit);
  if (out.welcome) own.welcome = mls::to_wire(*out.welcome);
  // The hash is taken over the wire bytes that are sent, as other members hash the message they
  // receive; both sides must see identical bytes to settle a race alike.
  retire(std::move(before), epoch, own.commit, std::move(note));
  if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
  return own;
}

MlsResult<std::pair<Bytes, Bytes>> LoadedGroup::add_member(ByteView key_package, std::optional<Bytes> note) {
  auto kp = key_package_to_add(key_package);
  if (!kp) return fail(std::move(kp).error());
  // Epoch and state are captured here because the merge in finish_own_commit moves the group on.
  const auto epoch = group_.epoch();
  SecretBytes before = encoded_state(group_);
  auto out = group_.add_members({*kp}, member_->signer_seed());
  if (!out) return fail(MlsError::operation("add_members: " + out.error()));
  auto own = finish_own_commit(std::move(*out), std::move(before), epoch, std::move(note));
  if (!own) return fail(std::move(own).error());
  // The commit comes first and the welcome second; the dereference relies on an add producing a
  // welcome.
  return std::make_pair(std::move(own->commit), std::move(*own->welcome));
}

// Puts all additions and removals into one commit, so the group moves by a single epoch. Every key
// package is checked before the group is touched, so one bad package refuses the whole change.
MlsResult<OwnCommit> LoadedGroup::commit_changes(const std::vector<Bytes>& key_packages,
                                                 const std::vector<std::uint32_t>& leaves, std::optional<Bytes> note) {
  std::vector<mls::Proposal> proposals;
  for (const auto& bytes : key_packages) {
    auto kp = key_package_to_add(bytes);
    if (!kp) return fail(std::move(kp).error());
    mls::Proposal p;
    p.type = mls::kProposalAdd;
    p.add = std::move(*kp);
    proposals.push_back(std::move(p));
  }
  for (auto leaf : leaves) {
    mls::Proposal p;
    p.type = mls::kProposalRemove;
    p.removed = leaf;
    proposals.push_back(std::move(p));
  }
  const auto epoch = group_.epoch();
  SecretBytes before = encoded_state(group_);
  auto out = group_.commit(std::move(proposals), false, member_->signer_seed());
  if (!out) return fail(MlsError::operation("commit: " + out.error()));
  return finish_own_commit(std::move(*out), std::move(before), epoch, std::move(note));
}

MlsResult<Bytes> LoadedGroup::encrypt(ByteView plaintext) {
  auto m = group_.encrypt(plaintext, member_->signer_seed());
  if (!m) return fail(MlsError::operation("create_message: " + m.error()));
  // Encrypting uses up a message key. The advanced state is saved before the ciphertext is
  // returned, because a restart from the older state would use the same key again.
  store();
  Bytes wire = mls::to_wire(*m);
  if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
  return wire;
}

// Runs the full process step, so a commit passed in takes effect too; the answer is then an empty
// optional.
MlsResult<std::optional<Bytes>> LoadedGroup::decrypt(ByteView message) {
  auto processed = process(message);
  if (!processed) return fail(std::move(processed).error());
  return std::move(processed->application_data);
}

namespace {

ProcessedGroupMessage processed_of(mls::ProcessedMessage processed) {
  ProcessedGroupMessage out;
  out.content_type = processed.content_type;
  if (processed.content_type == mls::kContentApplication) out.application_data = std::move(processed.application_data);
  out.sender_leaf = processed.sender;
  out.sender_signature_key = std::move(processed.sender_signature_key);
  out.sender_application_id = std::move(processed.sender_application_id);
  out.proposal_type = processed.proposal_type;
  out.proposal_removed = processed.proposal_removed;
  out.removed_self = processed.removed_self;
  return out;
}

MlsResult<mls::MlsMessage> protocol_message(ByteView message) {
  auto msg = mls::from_wire<mls::MlsMessage>(message, "message");
  if (!msg) return fail(MlsError::codec("MlsMessage deser: " + msg.error()));
  // Other message kinds, such as a welcome, decode just as well, but header_of distinguishes only
  // these two.
  if (msg->wire_format != mls::kWirePrivateMessage && msg->wire_format != mls::kWirePublicMessage)
    return fail(MlsError::operation("into_protocol_message: not a private or public message"));
  return std::move(*msg);
}

// What every member can read of a message without its keys.
struct Header {
  // A reference into the message, so a Header must not outlive the message it was made from.
  const Bytes& group_id;
  std::uint64_t epoch;
  std::uint8_t content_type;
};
Header header_of(const mls::MlsMessage& m) {
  if (m.wire_format == mls::kWirePrivateMessage)
    return {m.private_message.group_id, m.private_message.epoch, m.private_message.content_type};
  const auto& c = m.public_message.content;
  return {c.group_id, c.epoch, c.content_type};
}

}  // namespace

// Hands the message to the current group whatever epoch it names, without the race handling of
// receive.
MlsResult<ProcessedGroupMessage> LoadedGroup::process(ByteView message) {
  auto msg = protocol_message(message);
  if (!msg) return fail(std::move(msg).error());
  const bool commit = header_of(*msg).content_type == mls::kContentCommit;
  const auto epoch = group_.epoch();
  std::optional<SecretBytes> before;
  // Only a commit ends an epoch, so other messages are spared the cost of encoding the whole
  // group.
  if (commit) before = encoded_state(group_);
  auto processed = group_.process(*msg);
  if (!processed) return fail(MlsError::operation("process_message: " + processed.error()));
  store();
  if (commit) retire(std::move(*before), epoch, message, std::nullopt);
  if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
  return processed_of(std::move(*processed));
}

// Routes by epoch. With an active group at 7, a message for 8 is answered kNotYet from its header
// alone, one for 7 goes to take_current and one for 5 to take_retired. If the group is no longer
// active, a message for its own epoch goes to take_retired too.
MlsResult<Received> LoadedGroup::receive(ByteView message) {
  auto msg = protocol_message(message);
  if (!msg) return fail(std::move(msg).error());
  const Header header = header_of(*msg);
  if (header.group_id != group_.group_id())
    return fail(MlsError::operation("process_message: message is for another group"));
  if (header.epoch > group_.epoch()) return Received{Arrival::kNotYet, header.epoch, {}, {}};
  if (header.epoch == group_.epoch() && group_.active()) return take_current(*msg, message);
  return take_retired(*msg, message, header.epoch);
}

MlsResult<Received> LoadedGroup::take_current(const mls::MlsMessage& msg, ByteView wire) {
  const bool commit = header_of(msg).content_type == mls::kContentCommit;
  const auto epoch = group_.epoch();
  std::optional<SecretBytes> before;
  if (commit) before = encoded_state(group_);
  // Starts as final, so a failure is reported as an error unless the group marks it unreadable; in
  // that case the caller gets kNotYet and may offer the message again.
  mls::Group::Refusal refusal = mls::Group::Refusal::kFinal;
  auto processed = group_.process(msg, &refusal);
  if (!processed) {
    if (refusal == mls::Group::Refusal::kUnreadable) return Received{Arrival::kNotYet, epoch, {}, {}};
    return fail(MlsError::operation("process_message: " + processed.error()));
  }
  store();
  if (commit) retire(std::move(*before), epoch, wire, std::nullopt);
  if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
  return Received{Arrival::kTaken, epoch, processed_of(std::move(*processed)), {}};
}

MlsResult<Received> LoadedGroup::take_retired(const mls::MlsMessage& msg, ByteView wire, std::uint64_t epoch) {
  const std::string gone = group_.active() ? "message is from epoch " + std::to_string(epoch) + ", the group is at " +
                                                 std::to_string(group_.epoch())
                                           : std::string("this member is no longer in the group");
  auto h = history();
  // Points into the local copy h, so a change made through it reaches the storage only through
  // keep(h).
  RetiredEpoch* retired = h.find(epoch);
  // Application messages of an epoch the group has left stay unread: the
  // state is kept to settle races of commits, not to read old traffic.
  if (!retired || header_of(msg).content_type == mls::kContentApplication)
    return fail(MlsError::operation("process_message: " + gone));
  // The message is tried on a separate group decoded from the kept state; group_ stays untouched
  // unless the commit wins.
  auto then = mls::Group::decode(retired->state.view());
  if (!then) return fail(MlsError::operation("load group state: " + then.error()));
  mls::Group::Refusal refusal = mls::Group::Refusal::kFinal;
  auto processed = then->process(msg, &refusal);
  if (!processed) {
    if (refusal == mls::Group::Refusal::kUnreadable) return Received{Arrival::kNotYet, epoch, {}, {}};
    return fail(MlsError::operation("process_message: " + processed.error()));
  }
  Received out{Arrival::kLate, epoch, processed_of(std::move(*processed)), {}};
  if (out.message.content_type == mls::kContentProposal) {
    // Kept with that epoch, so that a commit of it that wins a race later
    // finds the proposal it may refer to.
    retired->state = encoded_state(*then);
    keep(h);
    if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
    return out;
  }
  const Bytes hash = commit_hash(wire);
  // An equal hash means that this is the very commit that ended the epoch here, so there is
  // nothing to change.
  if (hash == retired->commit_hash) {
    out.arrival = Arrival::kAlreadyTaken;
    return out;
  }
  if (!commit_wins(hash, retired->commit_hash)) {
    out.arrival = Arrival::kPassedOver;
    return out;
  }
  // Cloned before drop_from, which erases the entry that retired points to.
  SecretBytes before = retired->state.clone();
  out.dropped_notes = h.drop_from(epoch);
  // Suppose the group is at 9 and a winning commit for 7 arrives. Entries 7 and 8 are dropped and
  // their notes returned, 7 is recorded again with the winner's hash, and the group continues at
  // 8. A third commit for 7 is then measured against the new winner.
  h.retire(RetiredEpoch{epoch, std::move(before), hash, std::nullopt});
  group_ = std::move(*then);
  store();
  keep(h);
  if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
  out.arrival = Arrival::kWentBack;
  return out;
}

MlsResult<Bytes> LoadedGroup::remove_members(const std::vector<std::uint32_t>& leaves, std::optional<Bytes> note) {
  const auto epoch = group_.epoch();
  SecretBytes before = encoded_state(group_);
  auto out = group_.remove_members(leaves, member_->signer_seed());
  if (!out) return fail(MlsError::operation("remove_members: " + out.error()));
  store();
  Bytes commit = mls::to_wire(out->commit);
  // The group stays in its epoch until merge_pending_commit, which needs these values to record
  // the epoch. They live in this object, so the merge has to be called on the same LoadedGroup.
  pending_ = PendingCommit{std::move(before), epoch, commit, std::move(note)};
  return commit;
}

MlsResult<void> LoadedGroup::merge_pending_commit() {
  if (auto m = group_.merge_pending_commit(); !m) return fail(MlsError::operation("merge_pending_commit: " + m.error()));
  store();
  // Without a commit from remove_members waiting here, the merge is stored but no epoch is
  // recorded.
  if (pending_) {
    retire(std::move(pending_->before), pending_->epoch, pending_->commit, std::move(pending_->note));
    pending_.reset();
  }
  return {};
}

// Only proposes the removal: MLS does not let a member commit its own removal, so it stays in the
// group until another member commits the proposal. The member's group_id is left as it is.
MlsResult<Bytes> LoadedGroup::leave_group() {
  auto p = group_.propose_remove_self(member_->signer_seed());
  if (!p) return fail(MlsError::operation("leave_group: " + p.error()));
  store();
  return mls::to_wire(*p);
}

MlsResult<Bytes> LoadedGroup::commit_received_proposals() {
  const auto epoch = group_.epoch();
  SecretBytes before = encoded_state(group_);
  // Passes no proposals of its own; the commit covers those the group has already received.
  auto out = group_.commit({}, true, member_->signer_seed());
  if (!out) return fail(MlsError::operation("commit_to_pending_proposals: " + out.error()));
  if (auto m = group_.merge_pending_commit(); !m) return fail(MlsError::operation("merge_pending_commit: " + m.error()));
  store();
  Bytes commit = mls::to_wire(out->commit);
  // Recorded without a note, so if this commit later loses a race, drop_from reports nothing for
  // it.
  retire(std::move(before), epoch, commit, std::nullopt);
  return commit;
}

}  // namespace halvorstine::core

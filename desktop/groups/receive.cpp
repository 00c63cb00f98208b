/*
 * Turns group bytes that arrive through the inbox into changes of the group slot and into app
 * events. Both welcome handlers end in one join routine, while all other group traffic goes
 * through handle_mls_app_message, which processes the message and then acts on what it turned out
 * to be. The bundle is changed and its directory saved under the slot's lock. Labels, counts,
 * notices and a possible commit are copied out, so that the closing events and the fan-out run
 * after the lock is released.
 */
#include "desktop/groups/receive.hpp"

#include "core/address.hpp"
#include "desktop/groups/directory_sync.hpp"
#include "desktop/groups/invite.hpp"
#include "desktop/groups/membership.hpp"
#include "desktop/messaging/app_events.hpp"
#include "desktop/messaging/control.hpp"
#include "desktop/messaging/inbox.hpp"
#include "desktop/messaging/text.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {

// The signature check comes before the directory lookup, so that a key nobody proved to hold
// cannot borrow a member's label.
std::string mls_sender_label(const GroupSender& sender, const std::vector<MlsMemberRef>& directory) {
  if (!sender.key) return "INBOX";
  if (!sender.verified) return "INBOX!";
  const std::string hex = crypto::hex_encode(*sender.key);
  if (const MlsMemberRef* m = member_by_signing_key(directory, hex)) return m->label;
  return "?" + hex.substr(0, 8);
}

std::string group_sender_label(const core::ProcessedGroupMessage& message, const GroupSender& envelope_sender,
                               const std::vector<MlsMemberRef>& directory) {
  const std::string hex = crypto::hex_encode(message.sender_signature_key);
  if (const MlsMemberRef* m = member_by_signing_key(directory, hex)) return m->label;
  // Falling through to the envelope here would name whoever passed the message on, so a member
  // whose leaf carries an application id is shown by its own key digits.
  if (message.sender_application_id) return "?" + hex.substr(0, 8);
  return mls_sender_label(envelope_sender, directory);
}

namespace {

using messaging::emit_error;

void save_directory_of(shell::AppHandle& app, const MlsBundle& bundle) { save_bundle_directory(app, bundle); }

void emit_joined(shell::AppHandle& app, const std::string& from, std::uint32_t count) {
  json::Json payload = json::Json::object();
  payload["from_label"] = from;
  payload["group_member_count"] = count;
  app.emit("mls_joined", payload);
}

// When the sender proved it holds the key the welcome names as the
// inviter's, the inviter's label and address can be believed.
struct Inviter {
  MlsWelcomeMetaV2 meta;
  // The key named in `meta` with A to Z lowered; `meta` itself keeps the spelling that was
  // received.
  std::string key_lower;
  // While this is false, join_from_welcome uses neither the label nor the address in `meta`.
  bool bound = false;
};

// Shared by both welcome kinds: initialise when needed, join, record the
// inviter when bound, write the directory, report.
void join_from_welcome(shell::AppHandle& app, ByteView welcome, const GroupSender& sender,
                       const std::optional<Inviter>& inviter) {
  shell::AppState* state = app.app_state();
  if (state == nullptr) return;
  std::string from;
  std::uint32_t count = 0;
  std::vector<std::string> notices;
  {
    auto guard = state->mls_bundle.lock();
    if (!guard) return;
    MlsSlot& slot = **guard;
    // A reference to the slot itself and not a copy of the pointer, because mls_auto_init may fill
    // it in place.
    if (auto init = mls_auto_init(app, slot); !init) {
      emit_error(app, "MLS auto-init failed: " + init.error());
      return;
    }
    const bool bound = inviter && inviter->bound;
    // Read before the join, so that claims taken from the new group's tree cannot name the sender
    // of the welcome.
    if (!bound) from = mls_sender_label(sender, slot->members);
    // A welcome that arrives while the bundle is already in a group is refused here, before the
    // directory is touched.
    if (auto joined = bundle_join(*slot, welcome); !joined) {
      emit_error(app, "MLS join_via_welcome: " + joined.error());
      return;
    }
    // The inviter's own details first, then everyone else the group holds,
    // from the tree the join verified: each a claim by that member.
    std::vector<Claim> first;
    if (bound) first.push_back(Claim{inviter->key_lower, inviter->meta.inviter_label, inviter->meta.inviter_address});
    // The empty list stands for the membership before the join, so the members of the joined group
    // are all compared as new.
    sync_bundle_directory(app, *slot, {}, bundle_members(*slot), notices, first);
    if (bound) {
      // The directory's label for the key wins over the claimed one. If neither gives any text, a
      // key that starts with ab12cd34 is shown as "?ab12cd34".
      const MlsMemberRef* entry = member_by_signing_key(slot->members, inviter->key_lower);
      from = entry ? entry->label : normalise_label(inviter->meta.inviter_label);
      if (from.empty()) from = "?" + inviter->key_lower.substr(0, 8);
    }
    count = slot->member_count;
    save_directory_of(app, *slot);
  }
  for (const auto& text : notices) emit_error(app, text);
  emit_joined(app, from, count);
}

}  // namespace

// This kind of welcome has no meta, so the inviter is named from the envelope's sender alone.
void handle_welcome_v1(shell::AppHandle& app, ByteView body, const GroupSender& sender) {
  join_from_welcome(app, body, sender, std::nullopt);
}

void handle_welcome_v2(shell::AppHandle& app, ByteView body, const GroupSender& sender) {
  auto split = messaging::split_control_message(body);
  if (const auto* err = std::get_if<messaging::SplitError>(&split)) {
    emit_error(app, "MLS-WLC2 decode: " + messaging::split_error_text(messaging::kPrefixMlsWelcomeV2, *err));
    return;
  }
  const auto& message = std::get<messaging::ControlMessage>(split);
  auto meta = read_welcome_meta(message.meta);
  if (!meta) {
    emit_error(app, "MLS-WLC2 decode: meta JSON: " + meta.error());
    return;
  }
  // Checked whether or not the sender proves to be the inviter, so a malformed address ends the
  // matter before the slot is locked or initialised.
  if (!core::parse_address(meta->inviter_address)) {
    emit_error(app, "MLS-WLC2 inviter_address malformed: '" + meta->inviter_address + "'");
    return;
  }
  Inviter inviter;
  inviter.key_lower = meta->inviter_signing_pub_hex;
  for (auto& c : inviter.key_lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A signature that holds for some other key is not enough: the meta would then name an inviter
  // whose key the sender has not shown to hold.
  inviter.bound = sender.key && sender.verified && hex_equal_ignore_case(crypto::hex_encode(*sender.key), inviter.key_lower);
  inviter.meta = std::move(*meta);
  join_from_welcome(app, message.payload, sender, inviter);
}

namespace {

// Group traffic that no group of this installation can read. Said once a
// run: a member that left or was removed may still get a few messages that
// were under way, and each would otherwise be one more error.
void report_unreadable_once(shell::AppHandle& app, shell::AppState& state, std::string_view text) {
  // exchange returns the earlier value, so the first caller sees false and emits. Both the missing
  // bundle and the missing group share this flag, so whichever comes first silences the other as
  // well.
  if (!state.unreadable_group_traffic_reported.exchange(true)) emit_error(app, text);
}

// After a member proposed its own removal: the member that the group's rule
// chooses commits it, so that the leaver does not stay in the group (and in
// everyone's fan-out) for good. The removal is committed by value, so that
// members whose copy of the proposal is late or lost can still follow.
struct LeaveCommit {
  Bytes commit;
  std::vector<MlsMemberRef> recipients;
  std::uint32_t member_count = 0;
};

// Runs under the caller's slot lock, after the proposal was processed. An empty result means there
// is nothing to send: no departure, no loadable group, another member's turn, or a failed commit,
// which is reported here.
std::optional<LeaveCommit> commit_departure(shell::AppHandle& app, MlsBundle& bundle, const BundleProcessed& seen,
                                            std::vector<std::string>& notices) {
  const auto& m = seen.message;
  // With sender leaf 2 and removed leaf 2 this goes on; with removed leaf 3 the proposal concerns
  // someone else and is left alone.
  if (m.content_type != mls::kContentProposal || m.proposal_type != mls::kProposalRemove ||
      m.proposal_removed != m.sender_leaf)
    return std::nullopt;
  auto group = load_bundle_group(bundle);
  if (!group) return std::nullopt;
  // An installation that does not find its own leaf chosen stops here, so that one departure is
  // not committed by several members.
  if (leave_committer(seen.after, m.sender_leaf) != group->group().own_leaf()) return std::nullopt;
  auto commit = commit_removal(*group, bundle.member, m.sender_leaf);
  if (!commit) {
    emit_error(app, "MLS commit of a departure: " + commit.error());
    return std::nullopt;
  }
  // `seen.after` serves as the earlier membership, because the commit merged above has since taken
  // the leaver out of group->members().
  sync_bundle_directory(app, bundle, seen.after, group->members(), notices);
  bundle.member_count = group->member_count();
  save_bundle_directory(app, bundle);
  // The recipients are copied after the sync, so the fan-out follows the directory as it stands
  // without the leaver.
  return LeaveCommit{std::move(*commit), bundle.members, bundle.member_count};
}

}  // namespace

void handle_mls_app_message(shell::AppHandle& app, ByteView body, const GroupSender& sender, GroupSend send) {
  shell::AppState* state = app.app_state();
  if (state == nullptr) return;
  std::string from;
  std::optional<BundleProcessed> seen;
  std::optional<LeaveCommit> departure;
  std::string own_key_hex;
  std::vector<std::string> notices;
  {
    auto guard = state->mls_bundle.lock();
    if (!guard) return;
    MlsSlot& slot = **guard;
    if (!slot) {
      report_unreadable_once(app, *state, "MLS app-msg received but bundle not initialized — wait for a Welcome first");
      return;
    }
    if (!slot->group_id) {
      report_unreadable_once(app, *state, std::string("MLS decrypt: ") + kNotInGroupText);
      return;
    }
    auto out = bundle_process(*slot, body);
    if (!out) {
      emit_error(app, "MLS decrypt: " + out.error());
      return;
    }
    seen = std::move(*out);
    // Taken before the sync below, which may change the directory the label comes from.
    from = group_sender_label(seen->message, sender, slot->members);
    own_key_hex = crypto::hex_encode(slot->member.signature_key);
    // Tested before the commit branch, since the message that removes this member is itself a
    // commit. The directory is saved as bundle_process left it, without a sync.
    if (seen->message.removed_self) {
      save_directory_of(app, *slot);
    } else if (seen->message.content_type == mls::kContentCommit) {
      if (sync_bundle_directory(app, *slot, seen->before, seen->after, notices)) save_directory_of(app, *slot);
    } else {
      // Application messages come through here too; commit_departure returns nothing for them.
      departure = commit_departure(app, *slot, *seen, notices);
    }
  }
  for (const auto& text : notices) emit_error(app, text);
  if (seen->message.removed_self) {
    json::Json payload = json::Json::object();
    payload["signing_pub_hex"] = own_key_hex;
    payload["member_count"] = seen->member_count;
    app.emit("mls_member_removed", payload);
    return;
  }
  if (departure) {
    // The commit is already merged and persisted at this point, so the event below can report the
    // new count without waiting for the sends.
    messaging::spawn_inbox_task(
        fan_out_to_members(app, std::move(departure->recipients), std::move(departure->commit), kRemoveFanOutText,
                           std::move(send)),
        "MLS departure commit");
    json::Json payload = json::Json::object();
    payload["member_count"] = departure->member_count;
    app.emit("mls_epoch", payload);
    return;
  }
  // This tests for absent data, not for empty data: a message with an empty text still goes on to
  // become an mls_message event.
  if (!seen->message.application_data) {
    json::Json payload = json::Json::object();
    payload["member_count"] = seen->member_count;
    app.emit("mls_epoch", payload);
    return;
  }
  // Members can send arbitrary bytes, so invalid UTF-8 is replaced before the text reaches the
  // notification and the JSON payload.
  const std::string text = json::utf8_lossy(as_chars(*seen->message.application_data));
  messaging::notify_if_unfocused(app, "Group: " + from, text);
  json::Json payload = json::Json::object();
  payload["from_label"] = from;
  payload["plaintext"] = text;
  payload["ts"] = messaging::local_time_hms();
  payload["member_count"] = seen->member_count;
  app.emit("mls_message", payload);
}

}  // namespace halvorstine::groups

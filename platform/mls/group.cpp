/*
 * Keeps one member's view of an MLS group and moves it from epoch to epoch: creating or joining,
 * sending and receiving, committing, and saving to bytes. A commit, made here or received, is
 * worked out on a clone: the proposals change its ratchet tree, the update path gives a commit
 * secret, and the key schedule turns that into the secrets install_epoch puts in place. The live
 * group takes over the clone at the end, so a refused commit leaves its tree and epoch alone. An
 * own commit waits as bytes until merge_pending_commit; a received one is adopted at once.
 */
#include "platform/mls/group.hpp"

#include <algorithm>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/random.hpp"
#include "platform/mls/hpke.hpp"

namespace halvorstine::mls {
namespace {

// First byte of both the key package record and the group state; the decoders refuse any other
// value. Neither format names its fields, so a change of field order or width in either one needs
// a new value here.
constexpr std::uint8_t kStateVersion = 1;


Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {1};
  return c;
}

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// Fills only what does not depend on the leaf's use. The encryption key, the source, any
// extensions and the signature are still to come, and signing has to be last because the signature
// covers the other fields.
LeafNode make_leaf_template(const Credential& credential, ByteView signature_public) {
  LeafNode leaf;
  leaf.signature_key.assign(signature_public.begin(), signature_public.end());
  leaf.credential = credential;
  leaf.capabilities = default_capabilities();
  return leaf;
}

Extension application_id_extension(ByteView id) {
  TlsWriter w;
  w.opaque(id);
  return Extension{kExtApplicationId, w.take()};
}

// Gives nothing both when the leaf has no such extension and when its data is malformed or has
// bytes left over. The first extension of the type decides; a later one is not tried.
std::optional<Bytes> application_id_of(const LeafNode& leaf) {
  for (const auto& e : leaf.extensions) {
    if (e.type != kExtApplicationId) continue;
    TlsReader r(e.data);
    Bytes id = r.opaque();
    r.expect_end("application id");
    if (!r.ok()) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// Makes two separate key pairs: the init key opens the Welcome, the encryption key becomes the
// member's leaf key in the tree. validate_key_package refuses a package where they are equal. The
// bundle holds both private halves, and join needs the two of them.
KeyPackageBundle make_key_package(const Credential& credential, ByteView signature_public, ByteView signature_seed,
                                  std::uint64_t now, const Extensions& leaf_extensions) {
  auto init = hpke::generate_key_pair();
  auto enc = hpke::generate_key_pair();
  KeyPackageBundle b;
  b.key_package.init_key.assign(init.public_key.begin(), init.public_key.end());
  b.key_package.leaf_node = make_leaf_template(credential, signature_public);
  auto& leaf = b.key_package.leaf_node;
  leaf.encryption_key.assign(enc.public_key.begin(), enc.public_key.end());
  leaf.source = LeafNodeSource::kKeyPackage;
  // The times are unsigned, so the start is held at 0 instead of wrapping. If kLifetimeBefore were
  // 3600 and now were 100, a plain subtraction would give a start far in the future.
  leaf.lifetime = Lifetime{now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
  leaf.extensions = leaf_extensions;
  // The leaf is signed before the package, whose signature covers the finished leaf. It belongs to
  // no group yet, so it is signed with an empty group id and index 0, the same values
  // validate_key_package verifies with.
  leaf.sign(signature_seed, {}, 0);
  b.key_package.sign(signature_seed);
  b.init_private = SecretBytes(init.secret.view());
  b.encryption_private = SecretBytes(enc.secret.view());
  return b;
}

// Runs when an add is proposed, when one is received, and again in apply_proposals, since a commit
// can carry adds by value that no earlier check has seen. The plain field checks come before the
// two signature checks.
Status validate_key_package(const KeyPackage& kp) {
  if (kp.version != kProtocolVersion) return fail("key package is not for protocol version 1.0");
  if (kp.cipher_suite != kCipherSuite) return fail("key package cipher suite " + std::to_string(kp.cipher_suite));
  if (kp.leaf_node.source != LeafNodeSource::kKeyPackage) return fail("key package leaf has the wrong source");
  if (kp.init_key.size() != 32 || kp.leaf_node.encryption_key.size() != 32)
    return fail("key package keys have the wrong size");
  if (kp.init_key == kp.leaf_node.encryption_key) return fail("key package reuses its init key");
  if (!kp.verify()) return fail("key package signature does not verify");
  if (!kp.leaf_node.verify({}, 0)) return fail("key package leaf signature does not verify");
  if (!kp.leaf_node.extensions_supported())
    return fail("key package leaf carries an extension its capabilities do not list");
  const auto& caps = kp.leaf_node.capabilities;
  // Only a list that has entries is held against the package; an empty one passes. The cipher
  // suites below are treated the same way.
  if (!caps.versions.empty() && !contains(caps.versions, kProtocolVersion))
    return fail("key package does not support protocol version 1.0");
  if (!caps.cipher_suites.empty() && !contains(caps.cipher_suites, kCipherSuite))
    return fail("key package does not support the cipher suite");
  return {};
}

// The record carries both private keys unencrypted, so it has to be stored as a secret itself.
Bytes encode_key_package_bundle(const KeyPackageBundle& b) {
  TlsWriter w;
  w.u8(kStateVersion);
  encode(w, b.key_package);
  w.opaque(b.init_private.view());
  w.opaque(b.encryption_private.view());
  return w.take();
}

// The reads are not checked one by one. The reader is asked for its error state at the end, and
// leftover bytes count as an error too, so a cut-off or overlong record is refused as a whole.
Result<KeyPackageBundle> decode_key_package_bundle(ByteView data) {
  TlsReader r(data);
  if (r.u8() != kStateVersion) return fail("key package record has an unknown version");
  KeyPackageBundle b;
  decode(r, b.key_package);
  b.init_private = SecretBytes(r.opaque());
  b.encryption_private = SecretBytes(r.opaque());
  r.expect_end("key package record");
  if (!r.ok()) return fail("key package record: " + r.error());
  return b;
}

// ---------------------------------------------------------------------------

void Group::install_epoch(GroupContext context, EpochSecrets s, Bytes interim) {
  // Has to run before context_ is replaced, because the outgoing key is filed under the epoch it
  // belonged to. The empty check skips the first install of a created or joined group, which has
  // no earlier key. With a limit of 2 and two keys already kept, filing a third makes the loop
  // erase one from the front of the map.
  if (config_.resumption_psks_kept > 0 && !resumption_psk_.empty()) {
    past_resumption_psks_[context_.epoch] = std::move(resumption_psk_);
    while (past_resumption_psks_.size() > config_.resumption_psks_kept)
      past_resumption_psks_.erase(past_resumption_psks_.begin());
  }
  context_ = std::move(context);
  init_secret_ = std::move(s.init_secret);
  sender_data_secret_ = std::move(s.sender_data_secret);
  exporter_secret_ = std::move(s.exporter_secret);
  epoch_authenticator_ = std::move(s.epoch_authenticator);
  confirmation_key_ = std::move(s.confirmation_key);
  membership_key_ = std::move(s.membership_key);
  resumption_psk_ = std::move(s.resumption_psk);
  // Sized by the leaf count, so tree_ must already be the new epoch's tree when this function is
  // called.
  secret_tree_ = SecretTree(s.encryption_secret.view(), tree_.leaf_count(), config_.limits);
  interim_transcript_hash_ = std::move(interim);
  // Stored proposals, the private keys of own updates and a pending commit belong to the epoch
  // that just ended and cannot be used in the next. If an own update was committed,
  // apply_proposals has already copied its key into node_secrets_.
  proposals_.clear();
  update_secrets_.clear();
  pending_commit_.reset();
}

// Starts a group of one member at epoch 0. A random init secret stands in the place of the one an
// earlier epoch would have handed on, and the commit and pre-shared key inputs are zero bytes
// because there is neither yet.
Result<Group> Group::create(Bytes group_id, const Credential& credential, ByteView signature_public,
                            ByteView signature_seed, GroupConfig config, std::uint64_t now,
                            const Extensions& leaf_extensions) {
  Group g;
  g.config_ = config;
  auto enc = hpke::generate_key_pair();
  LeafNode leaf = make_leaf_template(credential, signature_public);
  leaf.encryption_key.assign(enc.public_key.begin(), enc.public_key.end());
  leaf.source = LeafNodeSource::kKeyPackage;
  leaf.lifetime = Lifetime{now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
  leaf.extensions = leaf_extensions;
  leaf.sign(signature_seed, {}, 0);
  g.own_leaf_ = g.tree_.add_leaf(leaf);
  g.node_secrets_[tree::leaf_to_node(g.own_leaf_)] = SecretBytes(enc.secret.view());

  GroupContext ctx;
  ctx.group_id = std::move(group_id);
  ctx.epoch = 0;
  // The context goes into the key schedule, so its tree hash must be final before the secrets are
  // derived. The interim hash made from the tag below is what the first commit's transcript hash
  // builds on.
  ctx.tree_hash = g.tree_.tree_hash();
  auto init = SecretBytes(crypto::os_random_bytes(kHashBytes));
  auto secrets = epoch_secrets(init.view(), zero_bytes(kHashBytes), zero_bytes(kHashBytes), ctx);
  auto tag = suite_mac(secrets.confirmation_key.view(), ctx.confirmed_transcript_hash);
  auto interim = interim_transcript_hash(ctx.confirmed_transcript_hash, tag);
  g.install_epoch(std::move(ctx), std::move(secrets), std::move(interim));
  return g;
}

// Collects the keys in the order of the ids, and one missing key fails the whole call. The result
// enters the key schedule, so all members must use the same list in the same order. The stored
// keys are cloned because later commits may name them again.
Result<SecretBytes> Group::psk_secret(const std::vector<PreSharedKeyId>& ids) const {
  std::vector<PskInput> inputs;
  for (const auto& id : ids) {
    if (id.psk_type == 2) {
      if (id.usage != 1 || id.psk_group_id != context_.group_id)
        return fail("only application resumption keys of this group are supported");
      // The current key has not been filed yet; install_epoch does that when the epoch ends. At
      // epoch 7 an id for epoch 7 is served here, one for epoch 5 comes from the map if it is
      // still kept, and one for epoch 8 fails.
      if (id.psk_epoch == context_.epoch) {
        inputs.push_back(PskInput{id, resumption_psk_.clone()});
        continue;
      }
      auto past = past_resumption_psks_.find(id.psk_epoch);
      if (past == past_resumption_psks_.end()) return fail("resumption key of that epoch is not kept");
      inputs.push_back(PskInput{id, past->second.clone()});
      continue;
    }
    auto it = external_psks_.find(id.psk_id);
    if (it == external_psks_.end()) return fail("unknown pre-shared key");
    inputs.push_back(PskInput{id, it->second.clone()});
  }
  return psk_secret_of(inputs);
}

// Works as a chain in which each step opens the next: the init private key opens the group
// secrets, the joiner secret and pre-shared keys give the key to the group info, and the group
// info holds the tree hash that the ratchet tree must match. A group is returned only after the
// tree, the signer's signature, the own leaf and the confirmation tag have all been checked.
Result<Group> Group::join(const Welcome& welcome, const KeyPackageBundle& bundle, GroupConfig config,
                          const std::vector<OptionalNode>* external_tree, const ExternalPsks& psks) {
  if (welcome.cipher_suite != kCipherSuite) return fail("welcome uses cipher suite " + std::to_string(welcome.cipher_suite));
  const Bytes ref = bundle.key_package.ref();
  const EncryptedGroupSecrets* mine = nullptr;
  // Entries are matched by the reference of the own key package. If it appears twice, the last
  // entry is used.
  for (const auto& s : welcome.secrets)
    if (s.new_member == ref) mine = &s;
  if (!mine) return fail("welcome is not addressed to this key package");
  // The encrypted group info is the context of this encryption, as in build_commit, so group
  // secrets copied into another Welcome do not open.
  auto gs_bytes = decrypt_with_label(bundle.init_private.view(), "Welcome", welcome.encrypted_group_info,
                                     mine->encrypted_group_secrets.kem_output,
                                     mine->encrypted_group_secrets.ciphertext);
  if (!gs_bytes) return fail("group secrets: " + gs_bytes.error());
  auto gs = from_wire<GroupSecrets>(gs_bytes->view(), "group secrets");
  if (!gs) return fail(gs.error());
  Group g;
  // Has to come before psk_secret, which looks keys up in the new group's own map. They stay with
  // the group for later commits that name them.
  for (const auto& [id, value] : psks) g.external_psks_[id] = SecretBytes(value);
  auto psk_secret = g.psk_secret(gs->psks);
  if (!psk_secret) return fail("welcome: " + psk_secret.error());
  const SecretBytes psk = std::move(*psk_secret);
  auto welcome_secret = welcome_secret_of(gs->joiner_secret.view(), psk.view());
  auto key = welcome_key(welcome_secret.view());
  auto nonce = welcome_nonce(welcome_secret.view());
  auto gi_bytes = crypto::aes128gcm_open(key.view(), nonce.view(), welcome.encrypted_group_info, {});
  if (!gi_bytes) return fail("group info did not decrypt");
  auto gi = from_wire<GroupInfo>(gi_bytes->view(), "group info");
  if (!gi) return fail(gi.error());
  if (gi->group_context.cipher_suite != kCipherSuite || gi->group_context.version != kProtocolVersion)
    return fail("group uses another version or cipher suite");

  // Whichever source the nodes come from, the tree must hash to the value in the group info and
  // pass validation before it is used.
  std::vector<OptionalNode> nodes;
  if (external_tree) {
    nodes = *external_tree;
  } else {
    const Extension* ext = nullptr;
    for (const auto& e : gi->extensions)
      if (e.type == kExtRatchetTree) ext = &e;
    if (!ext) return fail("welcome carries no ratchet tree");
    TlsReader r(ext->data);
    decode_tree(r, nodes);
    r.expect_end("ratchet tree");
    if (!r.ok()) return fail("ratchet tree: " + r.error());
  }
  auto rt = RatchetTree::from_nodes(std::move(nodes));
  if (!rt) return fail(rt.error());
  const auto& ctx = gi->group_context;
  if (rt->tree_hash() != ctx.tree_hash) return fail("ratchet tree does not match the group's tree hash");
  if (auto v = rt->validate(ctx.group_id); !v) return fail("ratchet tree: " + v.error());
  // The signer index comes off the wire, so it is compared with the leaf count before leaf() is
  // called. A blank leaf is refused like an index out of range.
  const LeafNode* signer = gi->signer < rt->leaf_count() ? rt->leaf(gi->signer) : nullptr;
  if (!signer) return fail("group info signer is not a member");
  if (!verify_with_label(signer->signature_key, "GroupInfoTBS", gi->to_be_signed(), gi->signature))
    return fail("group info signature does not verify");

  g.config_ = config;
  g.tree_ = std::move(*rt);
  // The Welcome does not say which leaf is the new member's, so it is found by comparing leaf
  // nodes with the one in the bundle.
  bool found = false;
  for (std::uint32_t l = 0; l < g.tree_.leaf_count() && !found; ++l) {
    const LeafNode* ln = g.tree_.leaf(l);
    if (ln && *ln == bundle.key_package.leaf_node) {
      g.own_leaf_ = l;
      found = true;
    }
  }
  if (!found) return fail("own leaf is not in the ratchet tree");
  // Enters the key schedule at the joiner secret, because a new member learns neither the previous
  // init secret nor the commit secret. A matching tag shows that these secrets agree with the
  // committer's for this context.
  auto secrets = epoch_secrets_from_joiner(gs->joiner_secret.view(), psk.view(), ctx);
  if (suite_mac(secrets.confirmation_key.view(), ctx.confirmed_transcript_hash) != gi->confirmation_tag)
    return fail("confirmation tag does not verify");
  g.node_secrets_[tree::leaf_to_node(g.own_leaf_)] = bundle.encryption_private.clone();
  // The secret belongs to the lowest node above both this leaf and the signer's, and the keys
  // further up follow from it. With four leaves, the signer at leaf 0 and this member at leaf 2,
  // that node is the root, node 3.
  if (gs->path_secret) {
    auto ca = tree::common_ancestor(tree::leaf_to_node(g.own_leaf_), tree::leaf_to_node(gi->signer));
    if (auto s = g.tree_.install_path_secret(ca, gs->path_secret->view(), g.own_leaf_, g.node_secrets_); !s)
      return fail(s.error());
  }
  auto interim = interim_transcript_hash(ctx.confirmed_transcript_hash, gi->confirmation_tag);
  g.install_epoch(ctx, std::move(secrets), std::move(interim));
  return g;
}

// ---------------------------------------------------------------------------

AuthenticatedContent Group::own_content(ContentType type) const {
  // The wire format is part of what gets signed, so it is set here, before a caller signs. It must
  // agree with the form wrap sends.
  AuthenticatedContent ac;
  ac.wire_format = kWirePrivateMessage;
  ac.content.group_id = context_.group_id;
  ac.content.epoch = context_.epoch;
  ac.content.sender = Sender{kSenderMember, own_leaf_};
  ac.content.content_type = type;
  return ac;
}

// Sealing uses up a message key in secret_tree_, so the group state changes with each message. A
// copy saved before the call and loaded afterwards would offer that key again.
Result<MlsMessage> Group::wrap(AuthenticatedContent ac) {
  auto pm = protect_private(ac, sender_data_secret_.view(), secret_tree_);
  if (!pm) return fail(pm.error());
  MlsMessage m;
  m.wire_format = kWirePrivateMessage;
  m.private_message = std::move(*pm);
  return m;
}

// The data is put in place before signing, and the signature then travels inside the encryption.
// Receivers check it with the signature key in this member's leaf, so the seed must be the one
// belonging to that key.
Result<MlsMessage> Group::encrypt(ByteView application_data, ByteView signature_seed) {
  if (!active_) return fail("this member is no longer in the group");
  auto ac = own_content(kContentApplication);
  ac.content.application_data.assign(application_data.begin(), application_data.end());
  ac.auth.signature = sign_framed_content(signature_seed, ac.wire_format, ac.content, context_);
  return wrap(std::move(ac));
}

// Signs, checks the limits, seals, and only then records, so a failure at any step leaves no
// stored entry. The reference is taken from the signed content, which receivers hash as well, so a
// commit can name the proposal by it. An own update's private key is kept under the same reference
// until apply_proposals asks for it.
Result<MlsMessage> Group::send_proposal(Proposal p, ByteView signature_seed, std::optional<SecretBytes> update_secret) {
  if (!active_) return fail("this member is no longer in the group");
  auto ac = own_content(kContentProposal);
  ac.content.proposal = p;
  ac.auth.signature = sign_framed_content(signature_seed, ac.wire_format, ac.content, context_);
  auto ref = proposal_ref(ac);
  // Checked before the message leaves: a proposal this member could not
  // keep itself would be refused by the others too.
  const std::size_t bytes = to_wire(p).size();
  if (auto room = proposal_room(own_leaf_, bytes); !room) return fail(room.error());
  auto msg = wrap(ac);
  if (!msg) return msg;
  if (update_secret) update_secrets_[ref] = std::move(*update_secret);
  keep_proposal(std::move(ref), own_leaf_, std::move(p), bytes);
  return msg;
}

// The byte sums start with the new proposal included and are therefore compared with >, while the
// counts cover stored proposals only and are compared with >=. With a limit of 10 per sender, nine
// stored proposals leave room for one more and ten do not.
Status Group::proposal_room(std::uint32_t sender, std::size_t bytes) const {
  std::size_t epoch_bytes = bytes, sender_count = 0, sender_bytes = bytes;
  for (const auto& sp : proposals_) {
    epoch_bytes += sp.bytes;
    if (sp.sender != sender) continue;
    ++sender_count;
    sender_bytes += sp.bytes;
  }
  if (proposals_.size() >= kMaxProposalsPerEpoch || epoch_bytes > kMaxProposalBytesPerEpoch)
    return fail("too many proposals in this epoch");
  if (sender_count >= kMaxProposalsPerSender || sender_bytes > kMaxProposalBytesPerSender)
    return fail("too many proposals from member " + std::to_string(sender) + " in this epoch");
  return {};
}

// Checks nothing itself; callers go through proposal_room first. The order of arrival is kept, and
// build_commit lists the references in that order.
void Group::keep_proposal(Bytes ref, std::uint32_t sender, Proposal proposal, std::size_t bytes) {
  proposals_.push_back({std::move(ref), sender, std::move(proposal), bytes});
}

Result<MlsMessage> Group::propose_remove(std::uint32_t leaf, ByteView signature_seed) {
  Proposal p;
  p.type = kProposalRemove;
  p.removed = leaf;
  return send_proposal(std::move(p), signature_seed, std::nullopt);
}

Result<MlsMessage> Group::propose_add(const KeyPackage& key_package, ByteView signature_seed) {
  if (auto v = validate_key_package(key_package); !v) return fail("add: " + v.error());
  Proposal p;
  p.type = kProposalAdd;
  p.add = key_package;
  return send_proposal(std::move(p), signature_seed, std::nullopt);
}

// This only asks to leave. Another member has to commit the removal, because build_commit refuses
// one that names the committer.
Result<MlsMessage> Group::propose_remove_self(ByteView signature_seed) { return propose_remove(own_leaf_, signature_seed); }

Result<MlsMessage> Group::propose_update(ByteView signature_seed) {
  return send_update(hpke::generate_key_pair(), signature_seed);
}

// Changes only the encryption key; check_update_leaf refuses an update with another signature key.
// Unlike a key package leaf, this one is signed over the group id and leaf index, which binds it
// to this place in this group. The new private key takes effect when another member commits the
// proposal.
Result<MlsMessage> Group::send_update(const hpke::KeyPair& enc, ByteView signature_seed) {
  const LeafNode* current = tree_.leaf(own_leaf_);
  if (!current) return fail("own leaf is blank");
  Proposal p;
  p.type = kProposalUpdate;
  p.update = make_leaf_template(current->credential, current->signature_key);
  p.update.capabilities = current->capabilities;
  p.update.extensions = current->extensions;
  p.update.encryption_key.assign(enc.public_key.begin(), enc.public_key.end());
  p.update.source = LeafNodeSource::kUpdate;
  p.update.sign(signature_seed, context_.group_id, own_leaf_);
  return send_proposal(std::move(p), signature_seed, SecretBytes(enc.secret.view()));
}

// ---------------------------------------------------------------------------

std::set<std::uint32_t> Group::Applied::added_leaves() const {
  // New members get their path secret through the Welcome and are left out of the update path's
  // recipients, which is why encap and decap are both given this set.
  std::set<std::uint32_t> leaves;
  for (const auto& a : added) leaves.insert(a.first);
  return leaves;
}

// Only the epoch and the extensions are final here. The copy still has the old tree hash and
// confirmed transcript hash, and both commit functions replace them once the path is in the tree.
GroupContext Group::next_epoch_context(const Applied& applied) const {
  GroupContext next = context_;
  next.epoch = context_.epoch + 1;
  next.extensions = applied.extensions;
  return next;
}

// Applies updates, then removals, then adds, whatever order the list has. Members must all keep to
// this order, because it decides which leaf a new member gets. It changes tree_ and node_secrets_
// in place and can fail halfway, so it must run on a clone, as both callers do.
Result<Group::Applied> Group::apply_proposals(const std::vector<Resolved>& proposals, std::uint32_t committer) {
  Applied out;
  out.extensions = context_.extensions;
  // An empty commit needs a path, and the loop below asks for one on updates, removals and
  // extension changes. Two adds and a pre-shared key leave this false; one removal among them sets
  // it.
  out.path_required = proposals.empty();
  auto of_type = [&](std::uint16_t t) {
    std::vector<const Resolved*> v;
    for (const auto& r : proposals)
      if (r.proposal.type == t) v.push_back(&r);
    return v;
  };
  for (const auto& r : proposals) {
    switch (r.proposal.type) {
      case kProposalAdd: case kProposalRemove: case kProposalUpdate: case kProposalGroupContextExtensions: break;
      case kProposalPsk: out.psks.push_back(r.proposal.psk); break;
      default: return fail("proposal type " + std::to_string(r.proposal.type) + " is not supported");
    }
    if (r.proposal.type != kProposalAdd && r.proposal.type != kProposalPsk) out.path_required = true;
  }
  for (const auto* r : of_type(kProposalGroupContextExtensions)) out.extensions = r->proposal.extensions;
  // Leaves already updated or removed in this commit. An update from member 3 together with a
  // removal of member 3 is refused, and so are two updates from member 3.
  std::set<std::uint32_t> touched;
  for (const auto* r : of_type(kProposalUpdate)) {
    if (r->sender == committer) return fail("committer cannot include its own update");
    if (!touched.insert(r->sender).second) return fail("two changes of one leaf in a commit");
    const auto& leaf = r->proposal.update;
    if (auto valid = check_update_leaf(r->sender, leaf); !valid) return fail(valid.error());
    tree_.update_leaf(r->sender, leaf);
    // Another member has committed this member's own update, so the private key that send_proposal
    // put aside replaces the old leaf secret. Without it this member could not use the key its
    // leaf now shows.
    if (r->sender == own_leaf_) {
      auto it = update_secrets_.find(r->ref);
      if (it == update_secrets_.end()) return fail("own update's private key is missing");
      node_secrets_[tree::leaf_to_node(own_leaf_)] = it->second.clone();
    }
  }
  for (const auto* r : of_type(kProposalRemove)) {
    const auto removed = r->proposal.removed;
    if (removed >= tree_.leaf_count() || !tree_.leaf(removed)) return fail("remove of an empty leaf");
    if (removed == committer) return fail("committer cannot remove itself");
    if (!touched.insert(removed).second) return fail("two changes of one leaf in a commit");
    tree_.remove_leaf(removed);
  }
  // Done once, after the removals and before the adds, so that new leaves are placed in the
  // shortened tree. Members must agree on its shape, since it enters the tree hash.
  tree_.truncate();
  // A new member's leaf keys must be unique among the members: a repeated
  // encryption key would make a path secret readable by two nodes, and
  // members that check this would refuse the commit and split the group.
  std::set<Bytes> keys;
  // Gathered after updates and removals, so one commit can remove a member and add it again with
  // the same signature key. Each add puts its key in the set too, which catches two adds that
  // share one.
  for (std::uint32_t l = 0; l < tree_.leaf_count(); ++l)
    if (const auto* ln = tree_.leaf(l)) keys.insert(ln->signature_key);
  for (const auto* r : of_type(kProposalAdd)) {
    const auto& kp = r->proposal.add;
    if (auto v = validate_key_package(kp); !v) return fail("add: " + v.error());
    if (!keys.insert(kp.leaf_node.signature_key).second) return fail("add: signature key is already in the group");
    if (tree_.holds_encryption_key(kp.leaf_node.encryption_key))
      return fail("add: encryption key is already in the group");
    auto leaf = tree_.add_leaf(kp.leaf_node);
    out.added.emplace_back(leaf, kp);
  }
  // The tree as the proposals leave it keeps every key rule a joiner checks
  // (updates may not take a key the tree holds elsewhere either).
  if (auto unique = tree_.check_unique_keys(); !unique) return fail("commit: " + unique.error());
  tree_.prune_secrets(node_secrets_);
  return out;
}

// Used on receipt and again at the commit. The signature is checked with the group id and the
// sender's index, so a leaf signed for another place fails. The signature key has to stay and the
// encryption key has to change, since an update that kept it would renew nothing.
Status Group::check_update_leaf(std::uint32_t sender, const LeafNode& leaf) const {
  if (leaf.source != LeafNodeSource::kUpdate || !leaf.verify(context_.group_id, sender))
    return fail("update leaf does not verify");
  if (!leaf.extensions_supported()) return fail("update leaf carries an extension its capabilities do not list");
  const LeafNode* old = tree_.leaf(sender);
  if (!old || old->signature_key != leaf.signature_key) return fail("update changes the signature key");
  if (leaf.encryption_key == old->encryption_key) return fail("update keeps the leaf's encryption key");
  return {};
}

// For an add both keys are compared, for an update only the encryption key, because its signature
// key is the one the member already has.
bool Group::proposed_key(const Bytes& key) const {
  return std::any_of(proposals_.begin(), proposals_.end(), [&](const StoredProposal& sp) {
    const auto& p = sp.proposal;
    if (p.type == kProposalUpdate) return p.update.encryption_key == key;
    if (p.type == kProposalAdd)
      return p.add.leaf_node.encryption_key == key || p.add.leaf_node.signature_key == key;
    return false;
  });
}

// Refuses early what would otherwise fail at the commit. build_commit refers to all stored
// proposals at once, so a single one with a clashing key would sink the whole commit. Types other
// than update and add pass here without a check.
Status Group::check_received_proposal(std::uint32_t sender, const Proposal& proposal) const {
  const LeafNode* leaf = nullptr;
  if (proposal.type == kProposalUpdate) {
    if (auto valid = check_update_leaf(sender, proposal.update); !valid) return valid;
    leaf = &proposal.update;
  } else if (proposal.type == kProposalAdd) {
    if (auto valid = validate_key_package(proposal.add); !valid) return fail("add: " + valid.error());
    leaf = &proposal.add.leaf_node;
    // Against the members it is checked at the commit, which may also
    // remove the member that holds it now.
    if (proposed_key(leaf->signature_key)) return fail("add: signature key is already proposed in this epoch");
  } else {
    return {};
  }
  if (tree_.holds_encryption_key(leaf->encryption_key))
    return fail("proposal repeats an encryption key of the group");
  if (proposed_key(leaf->encryption_key)) return fail("proposal repeats an encryption key proposed in this epoch");
  return {};
}

// Copies by way of the encoded form, so a field that encode and decode do not carry is lost in
// every commit's working copy. Taking value() unchecked relies on decode accepting whatever encode
// writes.
Group Group::clone() const {
  auto copy = decode(encode());
  return std::move(copy).value();
}

Result<CommitOutput> Group::commit(std::vector<Proposal> by_value, bool include_received, ByteView signature_seed) {
  return build_commit(std::move(by_value), include_received, signature_seed, hpke::generate_key_pair());
}

// Prepares a commit without entering the new epoch: in this group only a message key is used up
// and pending_commit_ is set. The output is to be sent, and merge_pending_commit called once the
// group has accepted it. If another member's commit is processed first, install_epoch drops the
// pending one.
Result<CommitOutput> Group::build_commit(std::vector<Proposal> by_value, bool include_received,
                                         ByteView signature_seed, const hpke::KeyPair& path_leaf_keys) {
  if (!active_) return fail("this member is no longer in the group");
  Commit c;
  std::vector<Resolved> resolved;
  if (include_received) {
    // The stored list also has the proposals this member sent. An own update among them makes
    // apply_proposals refuse the commit; the path below renews the committer's leaf instead.
    for (const auto& sp : proposals_) {
      ProposalOrRef por;
      por.type = 2;
      por.reference = sp.ref;
      c.proposals.push_back(std::move(por));
      resolved.push_back({sp.proposal, sp.sender, sp.ref});
    }
  }
  for (auto& p : by_value) {
    ProposalOrRef por;
    por.type = 1;
    por.proposal = p;
    c.proposals.push_back(std::move(por));
    resolved.push_back({std::move(p), own_leaf_, {}});
  }
  // A proposal removing this member cannot be committed by it.
  for (const auto& r : resolved)
    if (r.proposal.type == kProposalRemove && r.proposal.removed == own_leaf_)
      return fail("a member cannot commit its own removal");

  // The work is done on a copy because this group's old context, interim hash and init secret are
  // still needed below, and because a failure must not leave a half-changed tree.
  Group next = clone();
  auto applied = next.apply_proposals(resolved, own_leaf_);
  if (!applied) return fail(applied.error());
  const std::set<std::uint32_t> added = applied->added_leaves();
  GroupContext new_ctx = next_epoch_context(*applied);
  SecretBytes commit_secret(zero_bytes(kHashBytes));
  std::map<tree::NodeIndex, SecretBytes> path_secrets;
  // Always send a path: it refreshes the committer's keys, and removals need it.
  {
    const LeafNode* own = next.tree_.leaf(own_leaf_);
    if (!own) return fail("own leaf is blank");
    LeafNode leaf = make_leaf_template(own->credential, own->signature_key);
    leaf.capabilities = own->capabilities;
    leaf.extensions = own->extensions;
    auto outcome = next.tree_.encap(own_leaf_, leaf, path_leaf_keys, signature_seed, context_.group_id, added,
                                    next.node_secrets_,
                                    [&](const Bytes& tree_hash) {
                                      // The path secrets are encrypted under a context with the
                                      // new epoch and tree hash but the old confirmed transcript
                                      // hash. The new one covers the commit, which contains this
                                      // path, so it cannot exist yet.
                                      GroupContext g = new_ctx;
                                      g.tree_hash = tree_hash;
                                      g.confirmed_transcript_hash = context_.confirmed_transcript_hash;
                                      return g;
                                    });
    if (!outcome) return fail(outcome.error());
    c.path = std::move(outcome->path);
    commit_secret = std::move(outcome->commit_secret);
    path_secrets = std::move(outcome->path_secrets);
  }

  // Built from this group and not from the copy: the commit is a message of the old epoch, signed
  // with its context and sealed with its keys.
  auto ac = own_content(kContentCommit);
  ac.content.commit = std::move(c);
  ac.auth.signature = sign_framed_content(signature_seed, ac.wire_format, ac.content, context_);

  // The order is fixed by what depends on what. The transcript hash takes in the signed commit,
  // the secrets take in the finished context, and the tag needs the new confirmation key, so the
  // tag is added after signing.
  new_ctx.tree_hash = next.tree_.tree_hash();
  new_ctx.confirmed_transcript_hash = confirmed_transcript_hash(interim_transcript_hash_, ac);
  auto psk = psk_secret(applied->psks);
  if (!psk) return fail(psk.error());
  auto secrets = epoch_secrets(init_secret_.view(), commit_secret.view(), psk->view(), new_ctx);
  ac.auth.confirmation_tag = suite_mac(secrets.confirmation_key.view(), new_ctx.confirmed_transcript_hash);
  // Cloned now because install_epoch takes the secrets over further down, before the Welcome is
  // built.
  auto joiner = secrets.joiner_secret.clone();
  auto welcome_secret = secrets.welcome_secret.clone();
  auto interim = interim_transcript_hash(new_ctx.confirmed_transcript_hash, ac.auth.confirmation_tag);
  const Bytes tag = ac.auth.confirmation_tag;

  auto message = wrap(std::move(ac));
  if (!message) return fail(message.error());
  next.install_epoch(new_ctx, std::move(secrets), std::move(interim));

  CommitOutput out;
  out.commit = std::move(*message);
  out.group_info.group_context = new_ctx;
  // Without this extension a joiner has to receive the tree some other way and hand it to join as
  // external_tree.
  if (config_.ratchet_tree_extension) {
    TlsWriter w;
    encode_tree(w, next.tree_.nodes());
    out.group_info.extensions.push_back(Extension{kExtRatchetTree, w.take()});
  }
  out.group_info.confirmation_tag = tag;
  out.group_info.signer = own_leaf_;
  // Comes after all other fields of the group info are set, because the signature covers them.
  out.group_info.signature = sign_with_label(signature_seed, "GroupInfoTBS", out.group_info.to_be_signed());

  if (!applied->added.empty()) {
    MlsMessage w;
    w.wire_format = kWireWelcome;
    auto key = welcome_key(welcome_secret.view());
    auto nonce = welcome_nonce(welcome_secret.view());
    // One sealed group info serves all new members. What differs is the group secrets below,
    // encrypted to each one's init key.
    w.welcome.encrypted_group_info = crypto::aes128gcm_seal(key.view(), nonce.view(), to_wire(out.group_info), {});
    for (const auto& [leaf, kp] : applied->added) {
      GroupSecrets gs;
      gs.joiner_secret = joiner.clone();
      gs.psks = applied->psks;
      // A new member gets the secret of the lowest node it shares with the committer and derives
      // the ones above. With the committer at leaf 0 of four, a member at leaf 1 gets the secret
      // of node 1, and one at leaf 3 gets that of the root, node 3.
      auto ca = tree::common_ancestor(tree::leaf_to_node(own_leaf_), tree::leaf_to_node(leaf));
      if (auto it = path_secrets.find(ca); it != path_secrets.end()) gs.path_secret = it->second.clone();
      auto ct = encrypt_with_label(kp.init_key, "Welcome", w.welcome.encrypted_group_info, to_wire(gs));
      if (!ct) return fail("welcome: " + ct.error());
      w.welcome.secrets.push_back(EncryptedGroupSecrets{kp.ref(), std::move(*ct)});
    }
    out.welcome = std::move(w);
  }
  // Set last, so a commit that fails on the way leaves an earlier pending one in place. One that
  // succeeds replaces it.
  pending_commit_ = next.encode();
  return out;
}

// Proposals received from others stay out of this commit. Once it is merged they are gone, since
// the new epoch starts with an empty list.
Result<CommitOutput> Group::add_members(const std::vector<KeyPackage>& key_packages, ByteView signature_seed) {
  std::vector<Proposal> ps;
  for (const auto& kp : key_packages) {
    Proposal p;
    p.type = kProposalAdd;
    p.add = kp;
    ps.push_back(std::move(p));
  }
  return commit(std::move(ps), false, signature_seed);
}

// The removals stand or fall together: an index given twice, an empty leaf or this member's own
// leaf makes the whole commit fail.
Result<CommitOutput> Group::remove_members(const std::vector<std::uint32_t>& leaves, ByteView signature_seed) {
  std::vector<Proposal> ps;
  for (auto l : leaves) {
    Proposal p;
    p.type = kProposalRemove;
    p.removed = l;
    ps.push_back(std::move(p));
  }
  return commit(std::move(ps), false, signature_seed);
}

// Decodes into a separate value first, so a failure leaves the group as it was. The old epoch is
// replaced completely, and process then refuses messages that still belong to it.
Status Group::merge_pending_commit() {
  if (!pending_commit_) return fail("no pending commit");
  auto next = decode(*pending_commit_);
  if (!next) return fail(next.error());
  *this = std::move(*next);
  return {};
}

// ---------------------------------------------------------------------------

Result<ProcessedMessage> Group::process(const MlsMessage& message, Refusal* refusal) {
  // Turns to kUnreadable only where the message may belong to a state this group is not in: a
  // later epoch, or sender data that this epoch's secret does not open. At epoch 5 a message from
  // epoch 6 is kUnreadable, while one from epoch 4 stays kFinal.
  if (refusal) *refusal = Refusal::kFinal;
  if (!active_) return fail("this member is no longer in the group");
  if (message.wire_format == kWirePrivateMessage) {
    const auto& pm = message.private_message;
    if (pm.group_id != context_.group_id) return fail("message is for another group");
    if (pm.epoch != context_.epoch) {
      if (refusal && pm.epoch > context_.epoch) *refusal = Refusal::kUnreadable;
      return fail("message is from epoch " + std::to_string(pm.epoch) + ", the group is at " +
                  std::to_string(context_.epoch));
    }
    auto ac = unprotect_private(pm, sender_data_secret_.view(), secret_tree_);
    if (!ac) {
      if (refusal && !sender_data_opens(pm, sender_data_secret_.view())) *refusal = Refusal::kUnreadable;
      return fail(ac.error());
    }
    return handle(std::move(*ac));
  }
  if (message.wire_format == kWirePublicMessage) {
    if (!config_.accept_public_messages) return fail("unencrypted messages are not accepted");
    const auto& pm = message.public_message;
    if (pm.content.group_id != context_.group_id) return fail("message is for another group");
    if (pm.content.epoch != context_.epoch) return fail("message is from another epoch");
    if (pm.content.sender.type != kSenderMember) return fail("only members may send to the group");
    if (pm.content.content_type == kContentApplication) return fail("application data must be encrypted");
    // The content is not encrypted, so the tag is what shows that the sender holds this epoch's
    // membership key. It does not show which member that is; handle checks the signature for that.
    if (!verify_membership_tag(pm, membership_key_.view(), context_)) return fail("membership tag does not verify");
    return handle(authenticated_content_of(pm));
  }
  return fail("not a group message");
}

Result<ProcessedMessage> Group::handle(AuthenticatedContent ac) {
  const auto sender = ac.content.sender.index;
  if (ac.content.sender.type != kSenderMember) return fail("only members may send to the group");
  // A member's own messages have nothing to add here: its proposals were stored when sent, and its
  // commits take effect through merge_pending_commit.
  if (sender == own_leaf_) return fail("message was sent by this member");
  const LeafNode* leaf = sender < tree_.leaf_count() ? tree_.leaf(sender) : nullptr;
  if (!leaf) return fail("sender is not a member");
  // Has to pass before the content is acted on. The key comes from the leaf that the sender index
  // names in the current tree, not from the message.
  if (!verify_framed_content(leaf->signature_key, ac, context_)) return fail("signature does not verify");
  ProcessedMessage out;
  out.content_type = ac.content.content_type;
  out.sender = sender;
  out.sender_signature_key = leaf->signature_key;
  out.sender_application_id = application_id_of(*leaf);
  switch (ac.content.content_type) {
    case kContentApplication:
      out.application_data = std::move(ac.content.application_data);
      return out;
    case kContentProposal: {
      const auto t = ac.content.proposal.type;
      if (t != kProposalAdd && t != kProposalRemove && t != kProposalUpdate && t != kProposalGroupContextExtensions &&
          t != kProposalPsk)
        return fail("proposal type " + std::to_string(t) + " is not supported");
      // Measured on the encoded proposal, as in send_proposal and decode, so sender and receivers
      // count the same size against the limits.
      const std::size_t bytes = to_wire(ac.content.proposal).size();
      if (auto room = proposal_room(sender, bytes); !room) return fail(room.error());
      if (auto valid = check_received_proposal(sender, ac.content.proposal); !valid) return fail(valid.error());
      keep_proposal(proposal_ref(ac), sender, ac.content.proposal, bytes);
      out.proposal_type = t;
      out.proposal_removed = ac.content.proposal.removed;
      return out;
    }
    case kContentCommit: return handle_commit(ac);
    default: return fail("unknown content type");
  }
}

Result<ProcessedMessage> Group::handle_commit(const AuthenticatedContent& ac) {
  const auto sender = ac.content.sender.index;
  const auto& commit = ac.content.commit;
  std::vector<Resolved> resolved;
  for (const auto& por : commit.proposals) {
    if (por.type == 1) {
      // A proposal sent by value counts as the committer's own, and the committer's leaf is
      // renewed by the path. Referenced proposals keep their first sender, which apply_proposals
      // needs to find the leaf an update belongs to.
      if (por.proposal.type == kProposalUpdate) return fail("an update cannot be committed by value");
      resolved.push_back({por.proposal, sender, {}});
    } else {
      auto it = std::find_if(proposals_.begin(), proposals_.end(),
                             [&](const StoredProposal& sp) { return sp.ref == por.reference; });
      if (it == proposals_.end()) return fail("commit refers to an unknown proposal");
      resolved.push_back({it->proposal, it->sender, it->ref});
    }
  }
  Group next = clone();
  auto applied = next.apply_proposals(resolved, sender);
  if (!applied) return fail(applied.error());
  if (applied->path_required && !commit.path) return fail("commit lacks the required update path");

  ProcessedMessage out;
  out.content_type = kContentCommit;
  out.sender = sender;
  // Read from the old tree, because the commit's path may replace the committer's leaf and the
  // application id in it.
  if (const LeafNode* before = tree_.leaf(sender)) {
    out.sender_signature_key = before->signature_key;
    out.sender_application_id = application_id_of(*before);
  }
  if (!next.tree_.leaf(own_leaf_) || own_leaf_ >= next.tree_.leaf_count()) {
    // Removed: nothing more can be derived; the group is over for this member.
    *this = std::move(next);
    // Cleared after the move, which would otherwise overwrite it with the clone's value.
    // install_epoch has not run, so the context still names the old epoch.
    active_ = false;
    node_secrets_.clear();
    out.removed_self = true;
    return out;
  }
  const std::set<std::uint32_t> added = applied->added_leaves();
  GroupContext new_ctx = next_epoch_context(*applied);
  // Stays zero bytes when the commit has no path, which the check above allows only for commits
  // made of adds and pre-shared keys.
  SecretBytes commit_secret(zero_bytes(kHashBytes));
  if (commit.path) {
    GroupContext provisional;
    auto cs = next.tree_.decap(sender, own_leaf_, *commit.path, context_.group_id, added, next.node_secrets_,
                               [&](const Bytes& tree_hash) {
                                 // Must be put together exactly as in build_commit, with the new
                                 // epoch, extensions and tree hash and the old confirmed
                                 // transcript hash, or the path secret does not decrypt.
                                 GroupContext g = new_ctx;
                                 g.tree_hash = tree_hash;
                                 g.confirmed_transcript_hash = context_.confirmed_transcript_hash;
                                 return g;
                               },
                               provisional);
    if (!cs) return fail(cs.error());
    commit_secret = std::move(*cs);
    // The committer's new leaf and path bring fresh keys, as the leaves and
    // nodes of a tree a joiner accepts must (RFC 9420 §7.3, §12.4.2).
    const LeafNode* before = tree_.leaf(sender);
    if (before && before->encryption_key == commit.path->leaf_node.encryption_key)
      return fail("update path keeps the committer's encryption key");
    if (auto unique = next.tree_.check_unique_keys(); !unique) return fail("commit: " + unique.error());
  }
  // Repeats the steps of build_commit in the same order, with the old epoch's interim hash and
  // init secret still taken from this group.
  new_ctx.tree_hash = next.tree_.tree_hash();
  new_ctx.confirmed_transcript_hash = confirmed_transcript_hash(interim_transcript_hash_, ac);
  auto psk = psk_secret(applied->psks);
  if (!psk) return fail(psk.error());
  auto secrets = epoch_secrets(init_secret_.view(), commit_secret.view(), psk->view(), new_ctx);
  auto expected_tag = suite_mac(secrets.confirmation_key.view(), new_ctx.confirmed_transcript_hash);
  // Compares the whole derivation at once: a difference in the tree, transcript, path or
  // pre-shared keys gives another tag. Nothing has been adopted up to here, so a mismatch leaves
  // the current epoch in place.
  if (!constant_time_equal(expected_tag, ac.auth.confirmation_tag)) return fail("confirmation tag does not verify");
  auto interim = interim_transcript_hash(new_ctx.confirmed_transcript_hash, ac.auth.confirmation_tag);
  next.install_epoch(std::move(new_ctx), std::move(secrets), std::move(interim));
  *this = std::move(next);
  return out;
}

// Blank leaves are skipped, so a position in the result is not a leaf index. With leaves 0 and 2
// in use and 1 blank, the second entry carries index 2, and that is the number remove_members
// expects.
std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (std::uint32_t l = 0; l < tree_.leaf_count(); ++l) {
    if (const auto* ln = tree_.leaf(l)) out.push_back({l, ln->credential.identity, ln->signature_key, application_id_of(*ln)});
  }
  return out;
}

// ---------------------------------------------------------------------------

Bytes Group::encode() const {
  // The order of the writes is the format, and decode must read the same sequence. clone and
  // pending commits go through it as well, so a new field has to be added on both sides. The bytes
  // hold the group's secrets unencrypted.
  TlsWriter w;
  w.u8(kStateVersion);
  w.u32(config_.limits.out_of_order);
  w.u32(config_.limits.max_forward);
  w.u8(config_.ratchet_tree_extension ? 1 : 0);
  w.u8(config_.accept_public_messages ? 1 : 0);
  mls::encode(w, context_);
  w.u32(static_cast<std::uint32_t>(tree_.nodes().size()));
  // A blank node still takes a byte, because a node's position in the list is its index in the
  // tree.
  for (const auto& n : tree_.nodes()) {
    w.u8(n ? 1 : 0);
    if (n) mls::encode(w, *n);
  }
  w.u32(own_leaf_);
  w.u8(active_ ? 1 : 0);
  w.u32(static_cast<std::uint32_t>(node_secrets_.size()));
  for (const auto& [node, s] : node_secrets_) {
    w.u32(node);
    w.opaque(s.view());
  }
  // Must stay in the same order as the list in decode. All seven are written alike, so two swapped
  // secrets would be read back without an error.
  for (const auto* s : {&init_secret_, &sender_data_secret_, &exporter_secret_, &epoch_authenticator_,
                        &confirmation_key_, &membership_key_, &resumption_psk_})
    w.opaque(s->view());
  secret_tree_.encode(w);
  w.opaque(interim_transcript_hash_);
  w.u32(static_cast<std::uint32_t>(proposals_.size()));
  // The size of each proposal is not written; decode works it out again.
  for (const auto& p : proposals_) {
    w.opaque(p.ref);
    w.u32(p.sender);
    mls::encode(w, p.proposal);
  }
  w.u32(static_cast<std::uint32_t>(update_secrets_.size()));
  for (const auto& [ref, s] : update_secrets_) {
    w.opaque(ref);
    w.opaque(s.view());
  }
  w.u32(static_cast<std::uint32_t>(external_psks_.size()));
  for (const auto& [id, s] : external_psks_) {
    w.opaque(id);
    w.opaque(s.view());
  }
  w.u32(config_.resumption_psks_kept);
  w.u32(static_cast<std::uint32_t>(past_resumption_psks_.size()));
  for (const auto& [epoch, s] : past_resumption_psks_) {
    w.u64(epoch);
    w.opaque(s.view());
  }
  // The pending commit is itself an encoded group. Its own pending commit was cleared by
  // install_epoch before encoding, so the nesting ends after one level.
  w.u8(pending_commit_ ? 1 : 0);
  if (pending_commit_) w.opaque(*pending_commit_);
  return w.take();
}

Result<Group> Group::decode(ByteView data) {
  TlsReader r(data);
  if (r.u8() != kStateVersion) return fail("group state has an unknown version");
  Group g;
  g.config_.limits.out_of_order = r.u32();
  g.config_.limits.max_forward = r.u32();
  g.config_.ratchet_tree_extension = r.u8() == 1;
  g.config_.accept_public_messages = r.u8() == 1;
  mls::decode(r, g.context_);
  const auto count = r.u32();
  r.expect_count(count, 1, kMaxTreeNodes, "tree nodes");
  std::vector<OptionalNode> nodes;
  // The reader's state is part of the condition, so the loop ends at the first failed read instead
  // of adding entries up to a false count.
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    OptionalNode n;
    if (r.u8() == 1) {
      Node node;
      mls::decode(r, node);
      n = std::move(node);
    }
    nodes.push_back(std::move(n));
  }
  // Checked before the tree is built, so that from_nodes does not get a half-read list.
  if (!r.ok()) return fail("group state: " + r.error());
  auto rt = RatchetTree::from_nodes(std::move(nodes));
  if (!rt) return fail("group state: " + rt.error());
  g.tree_ = std::move(*rt);
  g.own_leaf_ = r.u32();
  g.active_ = r.u8() == 1;
  const auto secrets = r.u32();
  // The 5 matches the fewest bytes an entry can take: four for the node index and one for the
  // length of an empty secret. In the same way two empty strings give 2, and an eight-byte epoch
  // with an empty secret gives 9.
  r.expect_count(secrets, 5, kMaxTreeNodes, "node secrets");
  for (std::uint32_t i = 0; i < secrets && r.ok(); ++i) {
    // Read in a statement of its own. In an assignment such as map[read()] = read() the right side
    // runs first, which would swap index and secret. The maps further down are read the same way.
    auto node = r.u32();
    g.node_secrets_[node] = SecretBytes(r.opaque());
  }
  for (auto* s : {&g.init_secret_, &g.sender_data_secret_, &g.exporter_secret_, &g.epoch_authenticator_,
                  &g.confirmation_key_, &g.membership_key_, &g.resumption_psk_})
    *s = SecretBytes(r.opaque());
  g.secret_tree_ = SecretTree::decode(r);
  g.interim_transcript_hash_ = r.opaque();
  const auto proposals = r.u32();
  r.expect_count(proposals, 7, kMaxProposals, "proposals");
  for (std::uint32_t i = 0; i < proposals && r.ok(); ++i) {
    StoredProposal sp;
    sp.ref = r.opaque();
    sp.sender = r.u32();
    mls::decode(r, sp.proposal);
    // Worked out again so that proposal_room counts a reloaded proposal the same as before saving.
    sp.bytes = to_wire(sp.proposal).size();
    g.proposals_.push_back(std::move(sp));
  }
  const auto updates = r.u32();
  r.expect_count(updates, 2, kMaxGroupMembers, "update secrets");
  for (std::uint32_t i = 0; i < updates && r.ok(); ++i) {
    auto ref = r.opaque();
    g.update_secrets_[ref] = SecretBytes(r.opaque());
  }
  const auto psks = r.u32();
  r.expect_count(psks, 2, kMaxPreSharedKeys, "pre-shared keys");
  for (std::uint32_t i = 0; i < psks && r.ok(); ++i) {
    auto id = r.opaque();
    g.external_psks_[id] = SecretBytes(r.opaque());
  }
  g.config_.resumption_psks_kept = r.u32();
  const auto resumption = r.u32();
  r.expect_count(resumption, 9, UINT32_MAX, "resumption secrets");
  for (std::uint32_t i = 0; i < resumption && r.ok(); ++i) {
    auto epoch = r.u64();
    g.past_resumption_psks_[epoch] = SecretBytes(r.opaque());
  }
  if (r.u8() == 1) g.pending_commit_ = r.opaque();
  r.expect_end("group state");
  if (!r.ok()) return fail("group state: " + r.error());
  return g;
}

}  // namespace halvorstine::mls

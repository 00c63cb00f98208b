/*
 * Turns group messages and their parts into wire bytes and back. An encoder and its decoder handle
 * the same fields in the same order, so a change to one needs the matching change in the other.
 * Decoding runs from the outside in: a message header picks the body, and within it each selector
 * is read before the fields that depend on it. Decoders return nothing; a failure is recorded in
 * the reader, and whoever holds the reader must check it before using the value. The core helpers
 * write a structure without its signature, so the wire form and the signed input come from the
 * same code.
 */
#include "platform/mls/messages.hpp"

#include <algorithm>

namespace halvorstine::mls {
namespace {

void encode_u16s(TlsWriter& w, const std::vector<std::uint16_t>& v) {
  w.vector([&](TlsWriter& i) {
    for (auto x : v) i.u16(x);
  });
}
// The list has no count limit of its own, as the maximum passed is the largest size_t; the two
// bytes charged per element are what bounds it. Clearing first keeps old entries out of a reused
// object.
void decode_u16s(TlsReader& r, std::vector<std::uint16_t>& v) {
  v.clear();
  r.each([&](TlsReader& i) { v.push_back(i.u16()); }, std::numeric_limits<std::size_t>::max(),
         sizeof(std::uint16_t));
}

template <class T>
void encode_optional(TlsWriter& w, const std::optional<T>& v) {
  w.u8(v ? 1 : 0);
  if (v) encode(w, *v);
}
// Only 0 and 1 are accepted as the presence byte, so a value has one encoding; a 2 fails the
// reader. The item is stored even when its own decoding failed, so callers check the reader before
// they use it.
template <class T>
void decode_optional(TlsReader& r, std::optional<T>& v) {
  auto present = r.u8();
  if (present == 0) {
    v.reset();
  } else if (present == 1) {
    T item{};
    decode(r, item);
    v = std::move(item);
  } else {
    r.fail("optional presence byte " + std::to_string(present));
  }
}

// Everything of a leaf except its signature, for both the wire form and to_be_signed. A field
// added here is therefore signed as well as sent, and the leaf decoder has to read it at the same
// place.
void encode_leaf_core(TlsWriter& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  w.u8(static_cast<std::uint8_t>(v.source));
  // What stands between the source byte and the extensions depends on the source: a lifetime,
  // nothing, or a parent hash. A lifetime set on an update leaf is neither sent nor signed.
  switch (v.source) {
    case LeafNodeSource::kKeyPackage: encode(w, v.lifetime); break;
    case LeafNodeSource::kUpdate: break;
    case LeafNodeSource::kCommit: w.opaque(v.parent_hash); break;
  }
  encode_vector(w, v.extensions);
}

// The leaf goes in with its own signature, so the leaf must be signed before the key package is;
// signing the leaf again afterwards invalidates the outer signature.
void encode_key_package_core(TlsWriter& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  encode(w, v.leaf_node);
  encode_vector(w, v.extensions);
}

void encode_group_info_core(TlsWriter& w, const GroupInfo& v) {
  encode(w, v.group_context);
  encode_vector(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}

}  // namespace

void encode(TlsWriter& w, const Extension& v) {
  w.u16(v.type);
  w.opaque(v.data);
}
void decode(TlsReader& r, Extension& v) {
  v.type = r.u16();
  v.data = r.opaque();
}

void encode(TlsWriter& w, const Credential& v) {
  w.u16(v.type);
  if (v.type == 1) {
    w.opaque(v.identity);
  } else {
    w.vector([&](TlsWriter& i) {
      for (const auto& c : v.certificates) i.opaque(c);
    });
  }
}
void decode(TlsReader& r, Credential& v) {
  v.type = r.u16();
  if (v.type == 1) {
    v.identity = r.opaque();
  } else if (v.type == 2) {
    v.certificates.clear();
    // Each certificate is charged the size of the Bytes object that holds it, not the length of
    // its content. A chain may hold up to 64 of them.
    r.each([&](TlsReader& i) { v.certificates.push_back(i.opaque()); }, kMaxCertificates, sizeof(Bytes));
  } else {
    r.fail("unknown credential type " + std::to_string(v.type));
  }
}

void encode(TlsWriter& w, const Capabilities& v) {
  encode_u16s(w, v.versions);
  encode_u16s(w, v.cipher_suites);
  encode_u16s(w, v.extensions);
  encode_u16s(w, v.proposals);
  encode_u16s(w, v.credentials);
}
void decode(TlsReader& r, Capabilities& v) {
  decode_u16s(r, v.versions);
  decode_u16s(r, v.cipher_suites);
  decode_u16s(r, v.extensions);
  decode_u16s(r, v.proposals);
  decode_u16s(r, v.credentials);
}

void encode(TlsWriter& w, const Lifetime& v) {
  w.u64(v.not_before);
  w.u64(v.not_after);
}
void decode(TlsReader& r, Lifetime& v) {
  v.not_before = r.u64();
  v.not_after = r.u64();
}

void encode(TlsWriter& w, const LeafNode& v) {
  encode_leaf_core(w, v);
  w.opaque(v.signature);
}
void decode(TlsReader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  decode(r, v.credential);
  decode(r, v.capabilities);
  // The source is kept as a plain byte until a case has matched it, so v.source is only ever
  // assigned a named enumerator. Byte 4, for example, fails the reader and leaves v.source as it
  // was.
  auto source = r.u8();
  switch (source) {
    case 1: v.source = LeafNodeSource::kKeyPackage; decode(r, v.lifetime); break;
    case 2: v.source = LeafNodeSource::kUpdate; break;
    case 3: v.source = LeafNodeSource::kCommit; v.parent_hash = r.opaque(); break;
    default: r.fail("unknown leaf node source " + std::to_string(source));
  }
  decode_vector(r, v.extensions, kMaxExtensions);
  v.signature = r.opaque();
}

// The group id and index tie an update or commit leaf to one place in one group: signed for index
// 3, it does not verify at index 4. A key-package leaf leaves both out, and then sign and verify
// ignore these arguments.
Bytes LeafNode::to_be_signed(ByteView group_id, std::uint32_t leaf_index) const {
  TlsWriter w;
  encode_leaf_core(w, *this);
  if (source != LeafNodeSource::kKeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}
void LeafNode::sign(ByteView seed, ByteView group_id, std::uint32_t leaf_index) {
  signature = sign_with_label(seed, "LeafNodeTBS", to_be_signed(group_id, leaf_index));
}
// Checks against the key stored in the leaf itself, so success shows only that the holder of that
// key signed these contents. Whether the key belongs to the credential is not decided here.
bool LeafNode::verify(ByteView group_id, std::uint32_t leaf_index) const {
  return verify_with_label(signature_key, "LeafNodeTBS", to_be_signed(group_id, leaf_index), signature);
}

// A type from 1 to 5 passes without being listed; a type such as 10 passes only if
// capabilities.extensions contains it. A leaf without extensions passes, since all_of is true for
// an empty range.
bool LeafNode::extensions_supported() const {
  return std::all_of(extensions.begin(), extensions.end(), [&](const Extension& e) {
    const bool is_default = e.type >= kExtApplicationId && e.type <= kExtExternalSenders;
    return is_default || std::find(capabilities.extensions.begin(), capabilities.extensions.end(), e.type) !=
                             capabilities.extensions.end();
  });
}

void encode(TlsWriter& w, const KeyPackage& v) {
  encode_key_package_core(w, v);
  w.opaque(v.signature);
}
void decode(TlsReader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  decode(r, v.leaf_node);
  decode_vector(r, v.extensions, kMaxExtensions);
  v.signature = r.opaque();
}
Bytes KeyPackage::to_be_signed() const {
  TlsWriter w;
  encode_key_package_core(w, *this);
  return w.take();
}
void KeyPackage::sign(ByteView seed) { signature = sign_with_label(seed, "KeyPackageTBS", to_be_signed()); }
// The key comes from the contained leaf, so leaf and package must be signed with the same seed.
// The leaf's signature is only covered as bytes here; checking it takes a separate call to the
// leaf's verify.
bool KeyPackage::verify() const {
  return verify_with_label(leaf_node.signature_key, "KeyPackageTBS", to_be_signed(), signature);
}
// Hashes the whole wire form, signature included, so the reference is final only once the package
// is signed. Signing after taking it can leave a reference that no longer matches.
Bytes KeyPackage::ref() const { return ref_hash("MLS 1.0 KeyPackage Reference", to_wire(*this)); }

void encode(TlsWriter& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  w.vector([&](TlsWriter& i) {
    for (auto x : v.unmerged_leaves) i.u32(x);
  });
}
void decode(TlsReader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  v.unmerged_leaves.clear();
  r.each([&](TlsReader& i) { v.unmerged_leaves.push_back(i.u32()); }, kMaxGroupMembers, sizeof(std::uint32_t));
}

// Within a tree, encode_optional puts its presence byte before this type byte: a leaf starts with
// 1 1, a parent with 1 2, and a blank node is a single 0.
void encode(TlsWriter& w, const Node& v) {
  if (const auto* leaf = std::get_if<LeafNode>(&v)) {
    w.u8(1);
    encode(w, *leaf);
  } else {
    w.u8(2);
    encode(w, std::get<ParentNode>(v));
  }
}
void decode(TlsReader& r, Node& v) {
  auto type = r.u8();
  if (type == 1) {
    LeafNode leaf;
    decode(r, leaf);
    v = std::move(leaf);
  } else if (type == 2) {
    ParentNode parent;
    decode(r, parent);
    v = std::move(parent);
  } else {
    r.fail("unknown node type " + std::to_string(type));
  }
}

void encode(TlsWriter& w, const HpkeCiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}
void decode(TlsReader& r, HpkeCiphertext& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
}

void encode(TlsWriter& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  encode_vector(w, v.encrypted_path_secret);
}
// The limits of nested vectors multiply. With 32 nodes in a path and 1024 ciphertexts in each, the
// counts alone would allow 32768 ciphertexts, which is why the reader's budget is needed as well.
void decode(TlsReader& r, UpdatePathNode& v) {
  v.encryption_key = r.opaque();
  decode_vector(r, v.encrypted_path_secret, kMaxGroupMembers);
}

void encode(TlsWriter& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  encode_vector(w, v.nodes);
}
void decode(TlsReader& r, UpdatePath& v) {
  decode(r, v.leaf_node);
  decode_vector(r, v.nodes, kMaxPathNodes);
}

void encode(TlsWriter& w, const PreSharedKeyId& v) {
  w.u8(v.psk_type);
  if (v.psk_type == 1) {
    w.opaque(v.psk_id);
  } else {
    w.u8(v.usage);
    w.opaque(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.opaque(v.psk_nonce);
}
// The type decides which fields follow, while the nonce closes both forms. Fields of the form not
// chosen keep whatever value the object had before.
void decode(TlsReader& r, PreSharedKeyId& v) {
  v.psk_type = r.u8();
  if (v.psk_type == 1) {
    v.psk_id = r.opaque();
  } else if (v.psk_type == 2) {
    v.usage = r.u8();
    v.psk_group_id = r.opaque();
    v.psk_epoch = r.u64();
  } else {
    r.fail("unknown pre-shared key type " + std::to_string(v.psk_type));
  }
  v.psk_nonce = r.opaque();
}

void encode(TlsWriter& w, const ReInit& v) {
  w.opaque(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  encode_vector(w, v.extensions);
}
void decode(TlsReader& r, ReInit& v) {
  v.group_id = r.opaque();
  v.version = r.u16();
  v.cipher_suite = r.u16();
  decode_vector(r, v.extensions, kMaxExtensions);
}

void encode(TlsWriter& w, const Proposal& v) {
  w.u16(v.type);
  switch (v.type) {
    case kProposalAdd: encode(w, v.add); break;
    case kProposalUpdate: encode(w, v.update); break;
    case kProposalRemove: w.u32(v.removed); break;
    case kProposalPsk: encode(w, v.psk); break;
    case kProposalReInit: encode(w, v.reinit); break;
    case kProposalExternalInit: w.opaque(v.kem_output); break;
    case kProposalGroupContextExtensions: encode_vector(w, v.extensions); break;
    default: break;
  }
}
// Only the member that belongs to the type is filled in; the others keep their earlier values.
// Callers must look at the type before they read a member.
void decode(TlsReader& r, Proposal& v) {
  v.type = r.u16();
  switch (v.type) {
    case kProposalAdd: decode(r, v.add); break;
    case kProposalUpdate: decode(r, v.update); break;
    case kProposalRemove: v.removed = r.u32(); break;
    case kProposalPsk: decode(r, v.psk); break;
    case kProposalReInit: decode(r, v.reinit); break;
    case kProposalExternalInit: v.kem_output = r.opaque(); break;
    case kProposalGroupContextExtensions: decode_vector(r, v.extensions, kMaxExtensions); break;
    default: r.fail("unknown proposal type " + std::to_string(v.type));
  }
}

void encode(TlsWriter& w, const ProposalOrRef& v) {
  w.u8(v.type);
  if (v.type == 1) encode(w, v.proposal);
  else w.opaque(v.reference);
}
void decode(TlsReader& r, ProposalOrRef& v) {
  v.type = r.u8();
  if (v.type == 1) decode(r, v.proposal);
  else if (v.type == 2) v.reference = r.opaque();
  else r.fail("unknown proposal-or-reference type " + std::to_string(v.type));
}

void encode(TlsWriter& w, const Commit& v) {
  encode_vector(w, v.proposals);
  encode_optional(w, v.path);
}
void decode(TlsReader& r, Commit& v) {
  decode_vector(r, v.proposals, kMaxProposals);
  decode_optional(r, v.path);
}

void encode(TlsWriter& w, const Sender& v) {
  w.u8(v.type);
  if (v.type == kSenderMember || v.type == kSenderExternal) w.u32(v.index);
}
// Only members and external senders have an index on the wire. For the two new-member types the
// index is left untouched, which is 0 in a fresh object, and must not be taken for a leaf index.
void decode(TlsReader& r, Sender& v) {
  v.type = r.u8();
  if (v.type == kSenderMember || v.type == kSenderExternal) v.index = r.u32();
  else if (v.type != kSenderNewMemberProposal && v.type != kSenderNewMemberCommit)
    r.fail("unknown sender type " + std::to_string(v.type));
}

void encode_body(TlsWriter& w, const FramedContent& v) {
  switch (v.content_type) {
    case kContentApplication: w.opaque(v.application_data); break;
    case kContentProposal: encode(w, v.proposal); break;
    case kContentCommit: encode(w, v.commit); break;
    default: break;
  }
}
// Reads no selector of its own: v.content_type must be set beforehand, as the framed content
// decoder does just before its call.
void decode_body(TlsReader& r, FramedContent& v) {
  switch (v.content_type) {
    case kContentApplication: v.application_data = r.opaque(); break;
    case kContentProposal: decode(r, v.proposal); break;
    case kContentCommit: decode(r, v.commit); break;
    default: r.fail("unknown content type " + std::to_string(v.content_type));
  }
}

void encode(TlsWriter& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  encode(w, v.sender);
  w.opaque(v.authenticated_data);
  w.u8(v.content_type);
  encode_body(w, v);
}
void decode(TlsReader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  decode(r, v.sender);
  v.authenticated_data = r.opaque();
  v.content_type = r.u8();
  decode_body(r, v);
}

// AuthData does not record which content it belongs to, so the caller passes the type. Writer and
// reader must pass the same one: the confirmation tag is present only for a commit, and a mismatch
// would shift all that follows.
void encode_auth(TlsWriter& w, const AuthData& a, std::uint8_t content_type) {
  w.opaque(a.signature);
  if (content_type == kContentCommit) w.opaque(a.confirmation_tag);
}
void decode_auth(TlsReader& r, AuthData& a, std::uint8_t content_type) {
  a.signature = r.opaque();
  if (content_type == kContentCommit) a.confirmation_tag = r.opaque();
}

void encode(TlsWriter& w, const AuthenticatedContent& v) {
  w.u16(v.wire_format);
  encode(w, v.content);
  encode_auth(w, v.auth, v.content.content_type);
}
void decode(TlsReader& r, AuthenticatedContent& v) {
  v.wire_format = r.u16();
  decode(r, v.content);
  decode_auth(r, v.auth, v.content.content_type);
}

// These bytes are also signed, inside a group info and through framed_content_tbs. Reordering
// fields or extensions would thus break signatures between members, not just parsing.
void encode(TlsWriter& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  encode_vector(w, v.extensions);
}
void decode(TlsReader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  decode_vector(r, v.extensions, kMaxExtensions);
}

void encode(TlsWriter& w, const PublicMessage& v) {
  encode(w, v.content);
  encode_auth(w, v.auth, v.content.content_type);
  if (v.content.sender.type == kSenderMember) w.opaque(v.membership_tag);
}
// The content has to come first, since its content type decides whether a confirmation tag follows
// and its sender type whether a membership tag does. The wire format is not repeated here, as the
// enclosing message carries it.
void decode(TlsReader& r, PublicMessage& v) {
  decode(r, v.content);
  decode_auth(r, v.auth, v.content.content_type);
  if (v.content.sender.type == kSenderMember) v.membership_tag = r.opaque();
}

void encode(TlsWriter& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.u8(v.content_type);
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}
void decode(TlsReader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.content_type = r.u8();
  // The content is still encrypted, so no body decoder will refuse a bad type at this point; the
  // range is checked directly. Types 1 to 3 pass, 0 and 4 fail.
  if (v.content_type < kContentApplication || v.content_type > kContentCommit)
    r.fail("unknown content type " + std::to_string(v.content_type));
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
}

void encode(TlsWriter& w, const GroupInfo& v) {
  encode_group_info_core(w, v);
  w.opaque(v.signature);
}
void decode(TlsReader& r, GroupInfo& v) {
  decode(r, v.group_context);
  decode_vector(r, v.extensions, kMaxExtensions);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
}
Bytes GroupInfo::to_be_signed() const {
  TlsWriter w;
  encode_group_info_core(w, *this);
  return w.take();
}

// The optional path secret has the same layout as encode_optional gives, a presence byte and then
// the value, but the secret itself is written as an opaque through its view.
void encode(TlsWriter& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret.view());
  w.u8(v.path_secret ? 1 : 0);
  if (v.path_secret) w.opaque(v.path_secret->view());
  encode_vector(w, v.psks);
}
void decode(TlsReader& r, GroupSecrets& v) {
  v.joiner_secret = SecretBytes(r.opaque());
  auto present = r.u8();
  if (present == 1) v.path_secret = SecretBytes(r.opaque());
  else if (present != 0) r.fail("optional presence byte " + std::to_string(present));
  decode_vector(r, v.psks, kMaxPreSharedKeys);
}

void encode(TlsWriter& w, const EncryptedGroupSecrets& v) {
  w.opaque(v.new_member);
  encode(w, v.encrypted_group_secrets);
}
void decode(TlsReader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.opaque();
  decode(r, v.encrypted_group_secrets);
}

void encode(TlsWriter& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  encode_vector(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}
// The group secrets and the group info remain ciphertext here. Each entry names its new member by
// reference, so a recipient can find its own among up to 1024 without decrypting the others.
void decode(TlsReader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  decode_vector(r, v.secrets, kMaxGroupMembers);
  v.encrypted_group_info = r.opaque();
}

void encode(TlsWriter& w, const MlsMessage& v) {
  w.u16(v.version);
  w.u16(v.wire_format);
  switch (v.wire_format) {
    case kWirePublicMessage: encode(w, v.public_message); break;
    case kWirePrivateMessage: encode(w, v.private_message); break;
    case kWireWelcome: encode(w, v.welcome); break;
    case kWireGroupInfo: encode(w, v.group_info); break;
    case kWireKeyPackage: encode(w, v.key_package); break;
    default: break;
  }
}
namespace {
void decode_header(TlsReader& r, MlsMessage& v) {
  v.version = r.u16();
  // The check on ok() keeps a header that is cut short from being reported as an unsupported
  // version; the wire format below is guarded in the same way.
  if (r.ok() && v.version != kProtocolVersion) r.fail("unsupported protocol version " + std::to_string(v.version));
  v.wire_format = r.u16();
  if (r.ok() && (v.wire_format < kWirePublicMessage || v.wire_format > kWireKeyPackage))
    r.fail("unknown wire format " + std::to_string(v.wire_format));
}
}  // namespace

// Does not require the input to end after the header, so a whole message can be passed in. Success
// says nothing about the body, which may still fail to decode.
Result<std::uint16_t> peek_wire_format(ByteView data, const char* what) {
  TlsReader r(data);
  MlsMessage header;
  decode_header(r, header);
  if (!r.ok()) return fail(std::string(what) + ": " + r.error());
  return header.wire_format;
}

void decode(TlsReader& r, MlsMessage& v) {
  decode_header(r, v);
  switch (v.wire_format) {
    case kWirePublicMessage: decode(r, v.public_message); break;
    case kWirePrivateMessage: decode(r, v.private_message); break;
    case kWireWelcome: decode(r, v.welcome); break;
    case kWireGroupInfo: decode(r, v.group_info); break;
    case kWireKeyPackage: decode(r, v.key_package); break;
    default: r.fail("unknown wire format " + std::to_string(v.wire_format));
  }
}

// Only blanks at the end are dropped; those in between are written, since leaving them out would
// move every later node to another index. With seven slots of which the last two are blank, end
// stops at 5 and five entries are written.
void encode_tree(TlsWriter& w, const std::vector<OptionalNode>& nodes) {
  std::size_t end = nodes.size();
  while (end > 0 && !nodes[end - 1]) --end;
  w.vector([&](TlsWriter& i) {
    for (std::size_t n = 0; n < end; ++n) encode_optional(i, nodes[n]);
  });
}
void decode_tree(TlsReader& r, std::vector<OptionalNode>& nodes) {
  nodes.clear();
  r.each(
      [&](TlsReader& i) {
        OptionalNode n;
        decode_optional(i, n);
        // A node that failed to decode is not added to the tree.
        if (i.ok()) nodes.push_back(std::move(n));
      },
      kMaxTreeNodes, sizeof(OptionalNode));
  // The test for an empty list must come before back(), which is undefined on an empty vector.
  // Refusing a blank last node leaves a tree with a single accepted form, the one encode_tree
  // writes.
  if (r.ok() && (nodes.empty() || !nodes.back())) r.fail("ratchet tree is empty or ends in a blank node");
}

Bytes framed_content_tbs(std::uint16_t wire_format, const FramedContent& content, const GroupContext* context) {
  TlsWriter w;
  w.u16(kProtocolVersion);
  w.u16(wire_format);
  encode(w, content);
  // The context ties the signature to the group state, so signer and verifier must pass an equal
  // one. For the other two sender types it is left out even if given, and a null context adds
  // nothing to the input.
  if ((content.sender.type == kSenderMember || content.sender.type == kSenderNewMemberCommit) && context)
    encode(w, *context);
  return w.take();
}

}  // namespace halvorstine::mls

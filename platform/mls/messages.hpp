#pragma once
// The structures that travel between members, with their wire encoding.
// Each has `encode(TlsWriter&, const T&)` and `decode(TlsReader&, T&)`; a
// decoder refuses unknown selector values, since it could not know the
// length of what follows them.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/mls/crypto_suite.hpp"
#include "platform/mls/tls_codec.hpp"

namespace halvorstine::mls {

// Limits of the decoders, far above what the program's one small group ever
// holds (every group message leaves as one sealed envelope per member): a
// message beyond them is refused where the excess is met, before the rest
// is decoded. Memory is bounded besides by the reader's budget.
inline constexpr std::size_t kMaxGroupMembers = 1024;  // leaves of a ratchet tree
inline constexpr std::size_t kMaxTreeNodes = 2 * kMaxGroupMembers - 1;
inline constexpr std::size_t kMaxProposals = kMaxGroupMembers;  // in one commit
inline constexpr std::size_t kMaxPathNodes = 32;  // one per level of a tree with 32-bit leaf indices
inline constexpr std::size_t kMaxExtensions = 256;
inline constexpr std::size_t kMaxCertificates = 64;
inline constexpr std::size_t kMaxPreSharedKeys = 256;

enum WireFormat : std::uint16_t {
  kWirePublicMessage = 1,
  kWirePrivateMessage = 2,
  kWireWelcome = 3,
  kWireGroupInfo = 4,
  kWireKeyPackage = 5,
};
enum ContentType : std::uint8_t { kContentApplication = 1, kContentProposal = 2, kContentCommit = 3 };
enum SenderType : std::uint8_t {
  kSenderMember = 1,
  kSenderExternal = 2,
  kSenderNewMemberProposal = 3,
  kSenderNewMemberCommit = 4,
};
enum ProposalType : std::uint16_t {
  kProposalAdd = 1,
  kProposalUpdate = 2,
  kProposalRemove = 3,
  kProposalPsk = 4,
  kProposalReInit = 5,
  kProposalExternalInit = 6,
  kProposalGroupContextExtensions = 7,
};
enum ExtensionType : std::uint16_t {
  kExtApplicationId = 1,
  kExtRatchetTree = 2,
  kExtRequiredCapabilities = 3,
  kExtExternalPub = 4,
  kExtExternalSenders = 5,
};
enum class LeafNodeSource : std::uint8_t { kKeyPackage = 1, kUpdate = 2, kCommit = 3 };

struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};
using Extensions = std::vector<Extension>;

struct Credential {
  std::uint16_t type = 1;  // basic
  Bytes identity;
  std::vector<Bytes> certificates;  // X.509 chains, kept only to re-encode them
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::kKeyPackage;
  Lifetime lifetime;  // key-package leaves only
  Bytes parent_hash;  // commit leaves only
  Extensions extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;

  // The signed part; group id and leaf index take part for update and commit leaves.
  Bytes to_be_signed(ByteView group_id, std::uint32_t leaf_index) const;
  void sign(ByteView seed, ByteView group_id, std::uint32_t leaf_index);
  bool verify(ByteView group_id, std::uint32_t leaf_index) const;
  // Whether its capabilities list every extension it carries, as a leaf
  // must; the default extension types (application_id and the others up to
  // external_senders) count as listed, since no leaf may list them.
  bool extensions_supported() const;
};

struct KeyPackage {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;

  Bytes to_be_signed() const;
  void sign(ByteView seed);
  bool verify() const;
  Bytes ref() const;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

using Node = std::variant<LeafNode, ParentNode>;
using OptionalNode = std::optional<Node>;

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
};

struct PreSharedKeyId {
  std::uint8_t psk_type = 1;  // 1 external, 2 resumption
  Bytes psk_id;               // external
  std::uint8_t usage = 1;     // resumption
  Bytes psk_group_id;         // resumption
  std::uint64_t psk_epoch = 0;  // resumption
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyId&) const = default;
};

struct ReInit {
  Bytes group_id;
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Extensions extensions;
};

struct Proposal {
  std::uint16_t type = 0;
  KeyPackage add;
  LeafNode update;
  std::uint32_t removed = 0;
  PreSharedKeyId psk;
  ReInit reinit;
  Bytes kem_output;          // external init
  Extensions extensions;     // group context extensions
};

struct ProposalOrRef {
  std::uint8_t type = 1;  // 1 by value, 2 by reference
  Proposal proposal;
  Bytes reference;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
};

struct Sender {
  std::uint8_t type = kSenderMember;
  std::uint32_t index = 0;  // leaf index of a member, or external sender index
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::uint8_t content_type = kContentApplication;
  Bytes application_data;
  Proposal proposal;
  Commit commit;
};

struct AuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
};

struct AuthenticatedContent {
  std::uint16_t wire_format = kWirePrivateMessage;
  FramedContent content;
  AuthData auth;
};

struct GroupContext {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  bool operator==(const GroupContext&) const = default;
};

struct PublicMessage {
  FramedContent content;
  AuthData auth;
  Bytes membership_tag;  // member senders only
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint8_t content_type = kContentApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
};

struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;

  Bytes to_be_signed() const;
};

struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<SecretBytes> path_secret;
  std::vector<PreSharedKeyId> psks;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // key package reference
  HpkeCiphertext encrypted_group_secrets;
};

struct Welcome {
  std::uint16_t cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
};

struct MlsMessage {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t wire_format = 0;
  PublicMessage public_message;
  PrivateMessage private_message;
  Welcome welcome;
  GroupInfo group_info;
  KeyPackage key_package;
};

#define HALVORSTINE_MLS_CODEC(T)           \
  void encode(TlsWriter& w, const T& v);   \
  void decode(TlsReader& r, T& v);
HALVORSTINE_MLS_CODEC(Extension)
HALVORSTINE_MLS_CODEC(Credential)
HALVORSTINE_MLS_CODEC(Capabilities)
HALVORSTINE_MLS_CODEC(Lifetime)
HALVORSTINE_MLS_CODEC(LeafNode)
HALVORSTINE_MLS_CODEC(KeyPackage)
HALVORSTINE_MLS_CODEC(ParentNode)
HALVORSTINE_MLS_CODEC(Node)
HALVORSTINE_MLS_CODEC(HpkeCiphertext)
HALVORSTINE_MLS_CODEC(UpdatePathNode)
HALVORSTINE_MLS_CODEC(UpdatePath)
HALVORSTINE_MLS_CODEC(PreSharedKeyId)
HALVORSTINE_MLS_CODEC(ReInit)
HALVORSTINE_MLS_CODEC(Proposal)
HALVORSTINE_MLS_CODEC(ProposalOrRef)
HALVORSTINE_MLS_CODEC(Commit)
HALVORSTINE_MLS_CODEC(Sender)
HALVORSTINE_MLS_CODEC(FramedContent)
HALVORSTINE_MLS_CODEC(AuthenticatedContent)
HALVORSTINE_MLS_CODEC(GroupContext)
HALVORSTINE_MLS_CODEC(PublicMessage)
HALVORSTINE_MLS_CODEC(PrivateMessage)
HALVORSTINE_MLS_CODEC(GroupInfo)
HALVORSTINE_MLS_CODEC(GroupSecrets)
HALVORSTINE_MLS_CODEC(EncryptedGroupSecrets)
HALVORSTINE_MLS_CODEC(Welcome)
HALVORSTINE_MLS_CODEC(MlsMessage)
#undef HALVORSTINE_MLS_CODEC

// The auth data's encoding depends on the content type it belongs to.
void encode_auth(TlsWriter& w, const AuthData& a, std::uint8_t content_type);
void decode_auth(TlsReader& r, AuthData& a, std::uint8_t content_type);
// The body of a framed content (application data, proposal or commit).
void encode_body(TlsWriter& w, const FramedContent& c);
void decode_body(TlsReader& r, FramedContent& c);

// A ratchet tree as the ratchet-tree extension carries it; trailing blank
// nodes are dropped when writing and must be absent when reading.
void encode_tree(TlsWriter& w, const std::vector<OptionalNode>& nodes);
void decode_tree(TlsReader& r, std::vector<OptionalNode>& nodes);

template <class T>
void encode_vector(TlsWriter& w, const std::vector<T>& items) {
  w.vector([&](TlsWriter& inner) {
    for (const auto& item : items) encode(inner, item);
  });
}
// At most `max_count` elements; each is charged to the reader's budget
// before it is decoded, and only decoded elements take room.
template <class T>
void decode_vector(TlsReader& r, std::vector<T>& items,
                   std::size_t max_count = std::numeric_limits<std::size_t>::max()) {
  items.clear();
  r.each(
      [&](TlsReader& inner) {
        T item{};
        decode(inner, item);
        if (inner.ok()) items.push_back(std::move(item));
      },
      max_count, sizeof(T));
}

template <class T>
Bytes to_wire(const T& value) {
  TlsWriter w;
  encode(w, value);
  return w.take();
}
// The wire format of a serialised MLSMessage from its first four bytes,
// without decoding the body: a caller that expects one kind refuses every
// other before it costs anything. A bad version or an unknown format fails
// as a full decode would.
Result<std::uint16_t> peek_wire_format(ByteView data, const char* what);

template <class T>
Result<T> from_wire(ByteView data, const char* what) {
  TlsReader r(data);
  T value{};
  decode(r, value);
  r.expect_end(what);
  if (!r.ok()) return fail(std::string(what) + ": " + r.error());
  return value;
}

// The signed input of a framed content: the group context is present for
// member and new-member-commit senders.
Bytes framed_content_tbs(std::uint16_t wire_format, const FramedContent& content, const GroupContext* context);

}  // namespace halvorstine::mls

#include "core/mls/mls_member.hpp"

#include <sys/stat.h>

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
  if (in.bad()) return fail(MlsError::operation("read " + path.string() + ": read error"));
  return data;
}

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace

MlsResult<VelmoraMlsMember> VelmoraMlsMember::new_with_storage_dir(std::string identity_label, fs::path storage_dir,
                                                                   std::optional<SecretArray<32>> signing_seed) {
  std::error_code ec;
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
    if (!data->empty()) {
      auto entries = load_mls_state(*data);
      secure_wipe(data->data(), data->size());
      if (!entries) return fail(std::move(entries).error());
      m.provider->replace_all(std::move(*entries));
      loaded = true;
    }
  }

  bool have_signer = false;
  if (loaded && fs::exists(meta_path, ec)) {
    auto text = read_whole(meta_path);
    if (!text) return fail(std::move(text).error());
    if (auto meta = parse_mls_meta(as_chars(*text))) {
      if (!meta->identity_label.empty()) m.identity_label = meta->identity_label;
      if (!meta->signing_pub_b64.empty()) {
        if (auto pub = crypto::base64_decode(meta->signing_pub_b64)) {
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
    m.provider->write(mls::signer_key(m.signature_key), mls::encode_signer(m.signer_, m.signature_key));
  }
  m.credential.type = 1;
  m.credential.identity = to_bytes(m.identity_label);

  if (auto saved = m.save_mls_state(); !saved) return fail(std::move(saved).error());
  return m;
}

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
  if (group_id) meta.group_id_b64 = crypto::base64_encode(*group_id);
  const std::string text = encode_mls_meta(meta);
  return atomic_write(storage_dir / kMlsMetaFile, as_bytes(text));
}

MlsResult<LoadedGroup> VelmoraMlsMember::load_group(ByteView id) {
  auto g = mls::load_group(*provider, id);
  if (!g) return fail(MlsError::operation("load group state: " + g.error()));
  if (!*g) return fail(MlsError::operation("group not found in storage: " + std::to_string(id.size()) + " bytes"));
  return LoadedGroup(std::move(**g), *this);
}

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
  group_id = id;
  if (auto s = save_mls_state(); !s) return fail(std::move(s).error());
  return LoadedGroup(std::move(*g), *this);
}

MlsResult<LoadedGroup> VelmoraMlsMember::join_via_welcome(ByteView message) {
  // Anyone who holds the user's address can send a welcome: its kind is
  // checked from the header before any of its body is decoded.
  auto format = mls::peek_wire_format(message, "message");
  if (!format) return fail(MlsError::codec("Welcome deser: " + format.error()));
  if (*format != mls::kWireWelcome) return fail(MlsError::not_welcome());
  auto msg = mls::from_wire<mls::MlsMessage>(message, "message");
  if (!msg) return fail(MlsError::codec("Welcome deser: " + msg.error()));
  if (msg->wire_format != mls::kWireWelcome) return fail(MlsError::not_welcome());
  const auto& welcome = msg->welcome;
  std::optional<mls::KeyPackageBundle> bundle;
  Bytes used_key;
  for (const auto& s : welcome.secrets) {
    if (auto stored = provider->read(mls::key_package_key(s.new_member))) {
      auto b = mls::decode_key_package_bundle(stored->view());
      if (!b) return fail(MlsError::operation("stage welcome: " + b.error()));
      bundle = std::move(*b);
      used_key = mls::key_package_key(s.new_member);
      break;
    }
  }
  if (!bundle) return fail(MlsError::operation("stage welcome: no key package of this member is invited"));
  auto g = mls::Group::join(welcome, *bundle, group_config());
  if (!g) return fail(MlsError::operation("stage welcome: " + g.error()));
  // A key package serves one join only.
  provider->remove(used_key);
  mls::store_group(*provider, *g);
  group_id = g->group_id();
  if (auto s = save_mls_state(); !s) return fail(std::move(s).error());
  return LoadedGroup(std::move(*g), *this);
}

MlsResult<Bytes> VelmoraMlsMember::publish_key_package() {
  auto bundle = mls::make_key_package(credential, signature_key, signer_.view(), now_seconds(), leaf_extensions());
  Bytes record = mls::encode_key_package_bundle(bundle);
  provider->write(mls::key_package_key(bundle.key_package.ref()), record);
  secure_wipe(record.data(), record.size());
  if (auto s = save_mls_state(); !s) return fail(std::move(s).error());
  return mls::to_wire(bundle.key_package);
}

MlsResult<void> VelmoraMlsMember::forget_group() {
  group_id.reset();
  return save_mls_state();
}

MlsResult<void> VelmoraMlsMember::discard_group() {
  if (group_id) provider->remove(mls::group_state_key(*group_id));
  return forget_group();
}

// ---------------------------------------------------------------------------

MlsResult<std::pair<Bytes, Bytes>> LoadedGroup::add_member(ByteView key_package) {
  auto kp = mls::from_wire<mls::KeyPackage>(key_package, "key package");
  if (!kp) return fail(MlsError::codec("KeyPackage deser: " + kp.error()));
  if (auto v = mls::validate_key_package(*kp); !v) return fail(MlsError::operation("KeyPackage validate: " + v.error()));
  // An expired or not yet valid key package is refused like a bad signature.
  const auto now = now_seconds();
  const auto& life = kp->leaf_node.lifetime;
  if (now < life.not_before || now > life.not_after)
    return fail(MlsError::operation("KeyPackage validate: outside its lifetime"));
  auto out = group_.add_members({*kp}, member_->signer_seed());
  if (!out) return fail(MlsError::operation("add_members: " + out.error()));
  if (auto m = group_.merge_pending_commit(); !m) return fail(MlsError::operation("merge_pending_commit: " + m.error()));
  store();
  Bytes commit = mls::to_wire(out->commit);
  Bytes welcome = mls::to_wire(*out->welcome);
  if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
  return std::make_pair(std::move(commit), std::move(welcome));
}

MlsResult<Bytes> LoadedGroup::encrypt(ByteView plaintext) {
  auto m = group_.encrypt(plaintext, member_->signer_seed());
  if (!m) return fail(MlsError::operation("create_message: " + m.error()));
  store();
  Bytes wire = mls::to_wire(*m);
  if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
  return wire;
}

MlsResult<std::optional<Bytes>> LoadedGroup::decrypt(ByteView message) {
  auto processed = process(message);
  if (!processed) return fail(std::move(processed).error());
  return std::move(processed->application_data);
}

MlsResult<ProcessedGroupMessage> LoadedGroup::process(ByteView message) {
  auto msg = mls::from_wire<mls::MlsMessage>(message, "message");
  if (!msg) return fail(MlsError::codec("MlsMessage deser: " + msg.error()));
  if (msg->wire_format != mls::kWirePrivateMessage && msg->wire_format != mls::kWirePublicMessage)
    return fail(MlsError::operation("into_protocol_message: not a private or public message"));
  auto processed = group_.process(*msg);
  if (!processed) return fail(MlsError::operation("process_message: " + processed.error()));
  store();
  if (auto s = member_->save_mls_state(); !s) return fail(std::move(s).error());
  ProcessedGroupMessage out;
  out.content_type = processed->content_type;
  if (processed->content_type == mls::kContentApplication) out.application_data = std::move(processed->application_data);
  out.sender_leaf = processed->sender;
  out.sender_signature_key = std::move(processed->sender_signature_key);
  out.sender_application_id = std::move(processed->sender_application_id);
  out.proposal_type = processed->proposal_type;
  out.proposal_removed = processed->proposal_removed;
  out.removed_self = processed->removed_self;
  return out;
}

MlsResult<Bytes> LoadedGroup::remove_members(const std::vector<std::uint32_t>& leaves) {
  auto out = group_.remove_members(leaves, member_->signer_seed());
  if (!out) return fail(MlsError::operation("remove_members: " + out.error()));
  store();
  return mls::to_wire(out->commit);
}

MlsResult<void> LoadedGroup::merge_pending_commit() {
  if (auto m = group_.merge_pending_commit(); !m) return fail(MlsError::operation("merge_pending_commit: " + m.error()));
  store();
  return {};
}

MlsResult<Bytes> LoadedGroup::leave_group() {
  auto p = group_.propose_remove_self(member_->signer_seed());
  if (!p) return fail(MlsError::operation("leave_group: " + p.error()));
  store();
  return mls::to_wire(*p);
}

MlsResult<Bytes> LoadedGroup::commit_received_proposals() {
  auto out = group_.commit({}, true, member_->signer_seed());
  if (!out) return fail(MlsError::operation("commit_to_pending_proposals: " + out.error()));
  if (auto m = group_.merge_pending_commit(); !m) return fail(MlsError::operation("merge_pending_commit: " + m.error()));
  store();
  return mls::to_wire(out->commit);
}

}  // namespace halvorstine::core

/*
 * Opens the locally stored MLS member, keeps it in one shared slot of the app state and runs group
 * operations on it. Opening goes from the state directory through the stored member and its group
 * to the saved member directory, and the slot is filled only once that has succeeded. The
 * operations load the group through the member on each call and refresh the bundle's cached member
 * count from it. Functions that take the app state lock the slot themselves; those that take a
 * slot or a bundle do no locking.
 */
#include "desktop/groups/bundle.hpp"

#include <fstream>
#include <iterator>

#include "desktop/stores/keyfile.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::groups {
namespace fs = std::filesystem;

Result<fs::path> mls_state_dir(const shell::AppHandle& app) {
  auto data = stores::ensure_data_dir(app);
  if (!data) return fail(std::move(data).error().message);
  fs::path dir = *data / kMlsStateDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing directory is no error for create_directories, so repeated calls succeed.
  if (ec || !fs::is_directory(dir, ec)) return fail(stores::with_mkdir_context(dir, ec).message);
  return dir;
}

Result<MlsBundle> open_mls_bundle(std::string identity_label, const fs::path& storage_dir,
                                  std::optional<SecretArray<32>> signing_seed) {
  auto member = core::VelmoraMlsMember::new_with_storage_dir(identity_label, storage_dir, std::move(signing_seed));
  if (!member) return fail("VelmoraMlsMember::new_with_storage_dir: " + member.error().to_string());
  // The stored member's label wins over the one given (the member keeps
  // it), and the directory file is written and matched under it.
  std::string label = member->identity_label;
  // The label had to be copied out first: braces are evaluated left to right, and the first
  // element moves the member away. For the same reason the group id is read from b.member below.
  MlsBundle b{std::move(*member), std::nullopt, std::move(label), {}, 0, {}};
  b.group_id = b.member.group_id;
  if (b.group_id) {
    if (auto g = b.member.load_group(*b.group_id)) {
      b.member_count = g->member_count();
    } else {
      // A group that no longer loads is dropped; the member starts afresh.
      b.group_id.reset();
      (void)b.member.forget_group();
    }
  }
  return b;
}

// Only a directory file written under the same label is taken over. With a file saved for "alice"
// and a bundle labelled "self", the members stay empty.
void adopt_directory(const shell::AppHandle& app, MlsBundle& bundle) {
  auto path = mls_directory_path(app);
  if (!path) return;
  MlsDirectoryDisk disk = load_mls_directory(*path);
  if (disk.identity_label == bundle.identity_label) bundle.members = std::move(disk.members);
}

// Every failure gives an empty seed, not an error, so opening the member goes on without one.
std::optional<SecretArray<32>> installation_signing_seed(const shell::AppHandle& app) {
  auto keys = stores::keys_path(app);
  if (!keys || !stores::entry_exists(*keys)) return std::nullopt;
  auto secrets = stores::load_secret_keys(*keys);
  if (!secrets) return std::nullopt;
  return std::move(secrets->signing_secret);
}

namespace {

// The messenger address that the member's leaves carry, so that the other
// members can reach it.
std::optional<Bytes> own_address_bytes(const shell::AppHandle& app) {
  auto keys = stores::keys_path(app);
  if (!keys) return std::nullopt;
  auto address = stores::read_own_address(*keys);
  if (!address) return std::nullopt;
  return to_bytes(*address);
}

// The directory is adopted last because it is matched against the label that the opened member
// settled on. A missing address or directory does not fail the opening.
Result<MlsSlot> open_for(const shell::AppHandle& app, std::string label) {
  auto dir = mls_state_dir(app);
  if (!dir) return fail(std::move(dir).error());
  auto bundle = open_mls_bundle(std::move(label), *dir, installation_signing_seed(app));
  if (!bundle) return fail(std::move(bundle).error());
  auto slot = std::make_shared<MlsBundle>(std::move(*bundle));
  slot->member.application_id = own_address_bytes(app);
  adopt_directory(app, *slot);
  return slot;
}

// The label of a stored member that records a group, read without creating
// anything.
std::optional<std::string> stored_group_label(const shell::AppHandle& app) {
  std::error_code ec;
  // The path is put together here because mls_state_dir would create the directory.
  const fs::path dir = app.app_data_dir() / kMlsStateDir;
  const fs::path meta_path = dir / core::kMlsMetaFile;
  // On failure file_size returns the largest value, not 0, so a missing state file is caught by
  // the ec test, which must come after the call.
  if (!fs::is_regular_file(meta_path, ec) || fs::file_size(dir / core::kMlsStateFile, ec) == 0 || ec)
    return std::nullopt;
  std::ifstream in(meta_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the buffer directly and leave the stream flags alone, so this catches a
  // file that could not be opened.
  if (!in.good() && !in.eof()) return std::nullopt;
  auto meta = core::parse_mls_meta(text);
  if (!meta || !meta->group_id_b64 || meta->identity_label.empty()) return std::nullopt;
  return meta->identity_label;
}

}  // namespace

void open_stored_group(const shell::AppHandle& app, shell::AppState& state) {
  auto label = stored_group_label(app);
  if (!label) return;
  auto guard = state.mls_bundle.lock();
  // The first dereference gives the lock guard, the second the slot. A slot that is already filled
  // is kept.
  if (!guard || **guard) return;
  auto slot = open_for(app, std::move(*label));
  if (slot) **guard = std::move(*slot);
}

Status mls_init(const shell::AppHandle& app, shell::AppState& state, std::string_view identity_label) {
  auto guard = state.mls_bundle.lock();
  if (!guard) return fail(std::move(guard).error());
  // An open member counts as success whatever label is given. The lock is held until the slot is
  // filled, so two concurrent calls cannot both open the store.
  if (**guard) return {};
  std::string label(trim_unicode(identity_label));
  if (label.empty()) return fail("identity_label must not be empty");
  auto slot = open_for(app, std::move(label));
  if (!slot) return fail(std::move(slot).error());
  **guard = std::move(*slot);
  return {};
}

// Does not lock, so a caller passing the shared slot must already hold its lock.
Status mls_auto_init(const shell::AppHandle& app, MlsSlot& slot) {
  if (slot) return {};
  std::string label = stores::read_signing_public(app).value_or("self");
  auto opened = open_for(app, std::move(label));
  if (!opened) return fail(std::move(opened).error());
  slot = std::move(*opened);
  return {};
}

namespace {

Result<core::LoadedGroup> load_group_of(MlsBundle& bundle, const char* not_in_group_text) {
  if (!bundle.group_id) return fail(not_in_group_text);
  auto g = bundle.member.load_group(*bundle.group_id);
  if (!g) return fail("load_group: " + g.error().to_string());
  return std::move(*g);
}

Result<core::LoadedGroup> load_current(MlsBundle& bundle) { return load_group_of(bundle, kNotInGroupText); }

}  // namespace

Result<core::LoadedGroup> load_bundle_group(MlsBundle& bundle) { return load_current(bundle); }

// Best effort: a failed save is dropped. The label written here is the one adopt_directory
// compares on the next opening.
void save_bundle_directory(const shell::AppHandle& app, const MlsBundle& bundle) {
  if (auto path = mls_directory_path(app)) (void)save_mls_directory(*path, bundle.identity_label, bundle.members);
}

Result<core::LoadedGroup> load_slot_group(const MlsSlot& slot) {
  if (!slot) return fail(kNotInitializedText);
  return load_group_of(*slot, "not in a group");
}

Result<std::pair<Bytes, Bytes>> bundle_add_member(MlsBundle& bundle, ByteView key_package) {
  auto g = load_current(bundle);
  if (!g) return fail(std::move(g).error());
  auto out = g->add_member(key_package);
  if (!out) return fail("add_member: " + out.error().to_string());
  bundle.member_count = g->member_count();
  return std::move(*out);
}

Status bundle_join(MlsBundle& bundle, ByteView welcome) {
  if (bundle.group_id) return fail(kAlreadyInGroupText);
  auto g = bundle.member.join_via_welcome(welcome);
  if (!g) return fail("join_via_welcome: " + g.error().to_string());
  // Id and count are set only after the join succeeded, so a failed welcome leaves the bundle free
  // to join with another.
  bundle.group_id = g->group_id_bytes();
  bundle.member_count = g->member_count();
  return {};
}

// Has all the effects of bundle_process, including the clearing on removal. An empty optional is a
// success without application data.
Result<std::optional<Bytes>> bundle_decrypt(MlsBundle& bundle, ByteView message) {
  auto out = bundle_process(bundle, message);
  if (!out) return fail(std::move(out).error());
  return std::move(out->message.application_data);
}

Result<BundleProcessed> bundle_process(MlsBundle& bundle, ByteView message) {
  auto g = load_current(bundle);
  if (!g) return fail(std::move(g).error());
  BundleProcessed out;
  // Must be read before process changes the group. A caller can compare both lists: before {A, B}
  // and after {A, B, C} means C was added.
  out.before = g->members();
  auto processed = g->process(message);
  if (!processed) return fail("decrypt: " + processed.error().to_string());
  out.message = std::move(*processed);
  out.member_count = g->member_count();
  if (out.message.removed_self) {
    // The group goes on without this member: nothing of it is of use any
    // more, and the directory would only send to people it left.
    (void)bundle.member.discard_group();
    // Without a group id, bundle_join accepts a new welcome.
    bundle.group_id.reset();
    bundle.members.clear();
    bundle.pending_welcomes.clear();
    bundle.member_count = 0;
    // Here after stays empty, while out.member_count keeps the group's own count although the
    // bundle's is now 0.
    return out;
  }
  out.after = g->members();
  bundle.member_count = out.member_count;
  return out;
}

// A group that fails to load gives the same empty list as having no group.
std::vector<mls::Member> bundle_members(MlsBundle& bundle) {
  if (!bundle.group_id) return {};
  auto g = bundle.member.load_group(*bundle.group_id);
  return g ? g->members() : std::vector<mls::Member>{};
}

Result<Bytes> bundle_encrypt(MlsBundle& bundle, ByteView plaintext) {
  auto g = load_current(bundle);
  if (!g) return fail(std::move(g).error());
  auto out = g->encrypt(plaintext);
  if (!out) return fail("encrypt: " + out.error().to_string());
  bundle.member_count = g->member_count();
  return std::move(*out);
}

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Reads past the end give 0, so a sequence cut short, such as e2 80 alone, matches nothing.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Tries the last one, two and three bytes, and the space must fill the whole suffix. For "a"
// followed by e3 80 80, only n = 3 matches; for " b", n = 2 finds a space of length 1 and is
// refused.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (leading_space(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

// The result points into the caller's text, which must outlive it. Text of nothing but white space
// becomes empty.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

Result<Bytes> decode_base64_text(std::string_view text) {
  // Checked ahead of decoding to give length errors their own message: 5 symbols leave a remainder
  // of 1 and fail, while empty text passes on to the decoder.
  if (text.size() % 4 != 0)
    return fail("invalid length " + std::to_string(text.size()) + " (padding missing or extra symbols)");
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return fail("invalid symbol or non-canonical padding");
  return std::move(*bytes);
}

}  // namespace halvorstine::groups

#include "desktop/messaging/send_path.hpp"

#include "core/address.hpp"
#include "core/privacy.hpp"
#include "core/session/session_store.hpp"
#include "desktop/messaging/message_id.hpp"
#include "desktop/stores/contacts.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/stores/settings.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/log.hpp"
#include "relays/factory.hpp"

namespace halvorstine::messaging {
namespace {

// sessions.json as it stood before a send: its bytes (ratchet keys, so
// wiped when dropped), or none when there was no such file yet.
struct SessionsBefore {
  std::optional<SecretBytes> bytes;
};

Result<SessionsBefore> read_sessions_before(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return SessionsBefore{};
    return fail(stores::with_load_sessions_context(file, "").message);
  }
  SessionsBefore before{SecretBytes(as_bytes(*text))};
  secure_wipe(text->data(), text->size());
  return before;
}

// The store that the send advances, parsed from the bytes read above rather
// than from a second read of the file.
Result<core::SessionStore, core::SessionError> sessions_from(const SessionsBefore& before) {
  if (!before.bytes) return core::SessionStore{};
  return core::SessionStore::from_json_text(as_chars(before.bytes->view()));
}

// Puts sessions.json back after a publish that no relay accepted. Should this
// fail, the advanced session stays: the recipient then only sees a message
// number skipped, which it handles.
void restore_sessions(const std::filesystem::path& file, const SessionsBefore& before) {
  std::error_code error;
  if (before.bytes) {
    auto written = write_file_atomic(file, before.bytes->view());
    if (!written) error = written.error().code;
  } else {
    std::filesystem::remove(file, error);
  }
  if (error) logger("messaging")->warn("could not put back {} after a failed publish: {}", file.string(), error.message());
}

}  // namespace

async::AsyncMutex& session_store_lock() {
  static async::AsyncMutex lock;
  return lock;
}

std::unique_ptr<relays::Relay> relay_client_for_send(const shell::AppHandle& app) {
  auto urls = stores::list_relays(app);
  auto config = stores::validate_privacy_config(stores::load_privacy_config(app));
  core::PrivacyConfig privacy = config ? *config : core::default_proxy_settings();
  bool stealth = privacy.mode == core::PrivacyMode::MaximumStealth;
  std::optional<std::string> proxy;
  if (stealth) proxy = privacy.proxy_addr;
  return relays::build_relay_client(urls, stealth, proxy);
}

async::Task<Status> seal_for_contact(shell::AppHandle& app, std::string address_text, Bytes plaintext) {
  auto dir = stores::ensure_data_dir(app);
  if (!dir) co_return fail(dir.error().message);
  const auto keys_file = *dir / stores::kKeysFile;
  const auto sessions_file = *dir / kSessionsFile;

  auto address = core::parse_address(address_text);
  if (!address) co_return fail("invalid recipient address '" + address_text + "'");

  auto keys = stores::load_secret_keys(keys_file);
  if (!keys) co_return fail(keys.error().message);

  auto guard = co_await session_store_lock().lock();
  auto before = read_sessions_before(sessions_file);
  if (!before) co_return fail(before.error());
  auto store = sessions_from(*before);
  if (!store) co_return fail(stores::with_load_sessions_context(sessions_file, "").message);

  auto envelope = core::session_seal(*store, *address, plaintext, keys->signing_secret, kProofOfWorkBits);
  if (!envelope) co_return fail("seal: " + envelope.error().message());
  if (auto saved = store->save(sessions_file); !saved)
    co_return fail(stores::with_save_sessions_context(sessions_file, "").message);

  auto relay = relay_client_for_send(app);
  auto published = co_await relay->publish(std::move(*envelope));
  if (!published) {
    restore_sessions(sessions_file, *before);
    co_return fail("relay publish: " + published.error());
  }
  co_return Status{};
}

Result<std::string> contact_address(const shell::AppHandle& app, const std::string& contact_label) {
  auto dir = stores::ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  auto contacts = stores::load_contacts(*dir / stores::kContactsFile);
  const auto* contact = stores::find_contact_by_label(contacts, contact_label);
  if (contact == nullptr) return fail("unknown contact '" + contact_label + "'");
  return contact->address;
}

async::Task<Result<std::string>> send_message(shell::AppHandle& app, std::string contact_label, std::string body) {
  std::string id = message_id(as_bytes(body));
  auto address = contact_address(app, contact_label);
  if (!address) co_return fail(address.error());
  auto sent = co_await seal_for_contact(app, *address, to_bytes(body));
  if (!sent) co_return fail(sent.error());
  co_return id;
}

}  // namespace halvorstine::messaging

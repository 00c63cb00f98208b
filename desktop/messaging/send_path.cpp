#include "desktop/messaging/send_path.hpp"

#include "core/address.hpp"
#include "core/privacy.hpp"
#include "core/session/session_store.hpp"
#include "desktop/messaging/message_id.hpp"
#include "desktop/stores/contacts.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/stores/settings.hpp"
#include "relays/factory.hpp"

namespace halvorstine::messaging {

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
  auto store = core::SessionStore::load(sessions_file);
  if (!store) co_return fail(stores::with_load_sessions_context(sessions_file, "").message);

  auto envelope = core::session_seal(*store, *address, plaintext, keys->signing_secret, kProofOfWorkBits);
  if (!envelope) co_return fail("seal: " + envelope.error().message());

  auto relay = relay_client_for_send(app);
  auto published = co_await relay->publish(std::move(*envelope));
  if (!published) co_return fail("relay publish: " + published.error());

  if (auto saved = store->save(sessions_file); !saved)
    co_return fail(stores::with_save_sessions_context(sessions_file, "").message);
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

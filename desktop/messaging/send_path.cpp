/*
 * Takes a message from contact label to relay: send_message looks up the address, seal_for_contact
 * seals and saves through seal_and_save, and only then is a relay client made and the envelope
 * published. Each step returns its error at once, so a bad address or key file ends the send
 * before a message number is used, while a failure after the seal leaves the saved advance in
 * place.
 */
#include "desktop/messaging/send_path.hpp"

#include "core/address.hpp"
#include "desktop/messaging/message_id.hpp"
#include "desktop/messaging/relay_settings.hpp"
#include "desktop/messaging/sealing.hpp"
#include "desktop/stores/contacts.hpp"
#include "desktop/stores/data_dir.hpp"
#include "desktop/stores/keyfile.hpp"

namespace halvorstine::messaging {
// Made on the first call, and only once even when several threads race to it.
async::AsyncMutex& session_store_lock() {
  static async::AsyncMutex lock;
  return lock;
}

Result<std::unique_ptr<relays::Relay>> relay_client_for_send(const shell::AppHandle& app) {
  auto settings = read_relay_settings(app);
  if (!settings) return fail(settings.error());
  return build_relay_client(*settings);
}

// The text and bytes are taken by value so that the coroutine frame owns them across its
// suspensions; app is only referenced and must outlive the task.
async::Task<Status> seal_for_contact(shell::AppHandle& app, std::string address_text, Bytes plaintext) {
  auto dir = stores::ensure_data_dir(app);
  if (!dir) co_return fail(dir.error().message);
  const auto keys_file = *dir / stores::kKeysFile;
  const auto sessions_file = *dir / kSessionsFile;

  auto address = core::parse_address(address_text);
  if (!address) co_return fail("invalid recipient address '" + address_text + "'");

  auto keys = stores::load_secret_keys(keys_file);
  if (!keys) co_return fail(keys.error().message);

  auto envelope = co_await seal_and_save(sessions_file, std::move(*address), std::move(plaintext),
                                         std::move(keys->signing_secret));
  if (!envelope) co_return fail(envelope.error());

  // Read only now, so that a wipe that began while this send waited for the
  // lock is seen; the number sealed above is then a gap, not a loss.
  auto relay = relay_client_for_send(app);
  if (!relay) co_return fail(relay.error());
  auto published = co_await (*relay)->publish(std::move(*envelope));
  if (!published) co_return fail("relay publish: " + published.error());
  co_return Status{};
}

Result<std::string> contact_address(const shell::AppHandle& app, const std::string& contact_label) {
  auto dir = stores::ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  auto contacts = stores::load_contacts(*dir / stores::kContactsFile);
  const auto* contact = stores::find_contact_by_label(contacts, contact_label);
  if (contact == nullptr) return fail("unknown contact '" + contact_label + "'");
  // Copies the address out, as contact points into the local contacts.
  return contact->address;
}

async::Task<Result<std::string>> send_message(shell::AppHandle& app, std::string contact_label, std::string body) {
  // The id comes from the body alone, so sending the same text twice answers the same id.
  std::string id = message_id(as_bytes(body));
  auto address = contact_address(app, contact_label);
  if (!address) co_return fail(address.error());
  auto sent = co_await seal_for_contact(app, *address, to_bytes(body));
  if (!sent) co_return fail(sent.error());
  co_return id;
}

}  // namespace halvorstine::messaging

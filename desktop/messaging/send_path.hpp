#pragma once
// The one way a one-to-one message leaves: seal it for the recipient with
// the session store as it stands, save the advanced session, then publish it
// through a relay client made for this send.
//
// A message number is never used twice. The advanced session is saved
// before the envelope leaves and stays saved whatever the publish answers:
// a relay may have stored the envelope although its answer was lost or
// late, and a second envelope under the same number would be taken by the
// recipient for a repeat and dropped. A number that never reached anyone is
// only a gap, which the recipient bridges with the keys it keeps.
//
// The session-store lock covers the load, the seal and the save, not the
// publish: a slow or silent relay holds up this send only, never the
// opening of incoming envelopes or the other sends.
#include <memory>
#include <string>

#include "desktop/shell/app_handle.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"
#include "relays/relay.hpp"

namespace halvorstine::messaging {

inline constexpr std::uint32_t kProofOfWorkBits = 8;
inline constexpr const char* kSessionsFile = "sessions.json";

// Every read-change-write of sessions.json (a seal, an opening, the listener
// start's check) holds this lock; one per process, never replaced.
async::AsyncMutex& session_store_lock();

// Success: published by at least one relay, sessions.json holds the advance.
// Errors: the data directory's, "invalid recipient address '{}'", the key
// file's, "loading sessions from {}", "saving sessions to {}" (nothing was
// published), the relay settings' (see relay_settings.hpp; nothing was
// published), "relay publish: {}" (sessions.json keeps the advance). The
// caller must not hold session_store_lock.
async::Task<Status> seal_for_contact(shell::AppHandle& app, std::string address_text, Bytes plaintext);

// The relays of relays.json, with the proxy only in MaximumStealth; fails
// when the settings cannot be read, never falling back to the defaults.
Result<std::unique_ptr<relays::Relay>> relay_client_for_send(const shell::AppHandle& app);

// Command: answers the message id of `body`.
async::Task<Result<std::string>> send_message(shell::AppHandle& app, std::string contact_label, std::string body);

// The contact's address by exact label, or "unknown contact '{}'"; the data
// directory's error when it cannot be resolved.
Result<std::string> contact_address(const shell::AppHandle& app, const std::string& contact_label);

}  // namespace halvorstine::messaging

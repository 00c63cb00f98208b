#pragma once
// Sealing under the session-store lock, with the advanced session saved
// before the lock is released: an envelope may leave only once the store
// that used its message number is on disk.
//
// Seals that wait for the lock are done together by the first of them to
// get it: one load of sessions.json, the seals in the order the sends
// asked, one save (one flush to disk). A burst of sends, or of delivered
// receipts, pays for one write instead of one each; every seal still works
// on the store as the one before it left it.
#include <filesystem>

#include "core/address.hpp"
#include "core/envelope/envelope.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::messaging {

// The envelope; or "loading sessions from {}", "seal: {}", "saving sessions
// to {}" (then no envelope of that save may leave). The caller must not
// hold session_store_lock.
async::Task<Result<core::Envelope>> seal_and_save(std::filesystem::path sessions_file, core::PeerAddress address,
                                                  Bytes plaintext, SecretArray<32> signing_secret);

}  // namespace halvorstine::messaging

#include "desktop/messaging/sealing.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/session/session_store.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/stores/data_dir.hpp"

namespace halvorstine::messaging {
namespace {

struct SealRequest {
  std::filesystem::path sessions_file;
  core::PeerAddress address;
  Bytes plaintext;
  SecretArray<32> signing_secret;
  // Set, under the session-store lock, by the holder that sealed it.
  std::optional<Result<core::Envelope>> outcome;
};

// Requests not sealed yet, in the order they were made. Guarded by its own
// mutex, which is never held across a wait.
std::mutex g_waiting_mutex;
std::vector<std::shared_ptr<SealRequest>> g_waiting;

void enqueue(std::shared_ptr<SealRequest> request) {
  std::lock_guard lock(g_waiting_mutex);
  g_waiting.push_back(std::move(request));
}

// Takes every waiting request for that store, in order.
std::vector<std::shared_ptr<SealRequest>> take_waiting(const std::filesystem::path& sessions_file) {
  std::vector<std::shared_ptr<SealRequest>> taken, kept;
  std::lock_guard lock(g_waiting_mutex);
  for (auto& r : g_waiting) (r->sessions_file == sessions_file ? taken : kept).push_back(std::move(r));
  g_waiting.swap(kept);
  return taken;
}

// With the session-store lock held: seals the batch on one load of the
// store and saves it once.
void seal_batch(const std::filesystem::path& sessions_file, const std::vector<std::shared_ptr<SealRequest>>& batch) {
  auto store = core::SessionStore::load(sessions_file);
  if (!store) {
    auto text = stores::with_load_sessions_context(sessions_file, "").message;
    for (auto& r : batch) r->outcome = fail(text);
    return;
  }
  std::vector<SealRequest*> sealed;
  for (auto& r : batch) {
    auto envelope = core::session_seal(*store, r->address, r->plaintext, r->signing_secret, kProofOfWorkBits);
    if (!envelope) {
      r->outcome = fail("seal: " + envelope.error().message());
      continue;
    }
    r->outcome = std::move(*envelope);
    sealed.push_back(r.get());
  }
  if (sealed.empty()) return;
  if (auto saved = store->save(sessions_file); !saved) {
    auto text = stores::with_save_sessions_context(sessions_file, "").message;
    for (auto* r : sealed) r->outcome = fail(text);
  }
}

}  // namespace

async::Task<Result<core::Envelope>> seal_and_save(std::filesystem::path sessions_file, core::PeerAddress address,
                                                  Bytes plaintext, SecretArray<32> signing_secret) {
  auto request = std::make_shared<SealRequest>(
      SealRequest{std::move(sessions_file), std::move(address), std::move(plaintext), std::move(signing_secret), {}});
  enqueue(request);
  auto guard = co_await session_store_lock().lock();
  // Sealed already by an earlier holder that took this request along?
  if (!request->outcome) seal_batch(request->sessions_file, take_waiting(request->sessions_file));
  co_return std::move(*request->outcome);
}

}  // namespace halvorstine::messaging

// The envelope decoder and opener, as the inbox runs them, for the fixed
// recipient of the seed corpus: the seeds are real envelopes sealed to it,
// so mutations of them reach past the view tag into the decryption, the
// inner payload, the sender's signature and the ratchet. The byte form
// reads back to the envelope; the session store changes only when a
// message opens, and then writes out and reads back to itself.
#include <cstdint>

#include "core/session/session_store.hpp"
#include "fuzz/support/fixed_identity.hpp"
#include "fuzz/support/fuzz_check.hpp"

using namespace halvorstine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto view = fuzz::recipient_view();
  static const auto spend = fuzz::recipient_spend();
  static const auto hybrid = fuzz::recipient_hybrid();

  auto envelope = core::envelope_from_bytes(ByteView(data, size));
  if (!envelope) return 0;
  auto again = core::envelope_from_bytes(core::envelope_to_bytes(*envelope));
  FUZZ_CHECK(again && *again == *envelope);

  for (const core::HybridSecret* secret : {static_cast<const core::HybridSecret*>(nullptr), &hybrid}) {
    core::SessionStore store;  // every seed is the first message of its session
    auto opened = core::session_open(store, *envelope, view.secret, spend, secret);
    if (!opened || !*opened) {
      FUZZ_CHECK(store.sessions.empty());
      continue;
    }
    FUZZ_CHECK(!store.sessions.empty());
    const std::string text = store.to_json_text();
    auto reread = core::SessionStore::from_json_text(text);
    FUZZ_CHECK(reread.ok());
    FUZZ_CHECK(reread->to_json_text() == text);
    // The same envelope again is a repeat, not a second message.
    auto repeat = core::session_open(store, *envelope, view.secret, spend, secret);
    FUZZ_CHECK(!repeat.ok() && repeat.error().kind() == core::SessionError::Kind::AlreadyOpened);
  }
  return 0;
}

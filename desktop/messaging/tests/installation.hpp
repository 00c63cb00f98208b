/*
 * Sets up an app handle over a fresh data folder, creates an identity there and keeps its public
 * parts for other installations to use. The handle records what the code under test emits, and the
 * queries filter, count or poll that record. One installation becomes known to another through
 * add_contact, which writes to the contacts file on disk. Destruction stops messaging while the
 * state and the handle still exist.
 */
#pragma once
// One installation in a test process: its own data and downloads folders,
// application state, recorded events and a fresh identity.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "desktop/messaging/inbox.hpp"
#include "desktop/messaging/listener.hpp"
#include "desktop/shell/app_state.hpp"
#include "platform/async/runtime.hpp"
#include "desktop/stores/contacts.hpp"
#include "desktop/stores/keyfile.hpp"
#include "desktop/messaging/tests/run_task.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace halvorstine::messaging::test {

using Events = std::vector<std::pair<std::string, json::Json>>;

struct Installation {
  explicit Installation(const std::filesystem::path& root)
      : data(root / "data"), downloads(root / "Downloads"), app(data) {
    app.set_downloads(downloads);
    // The handle is given a pointer, so `state` is declared before `app` and is destroyed after
    // it.
    app.attach_state(&state);
    app.set_focused(false);
    auto id = stores::generate_identity(app);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error());
    address = *stores::get_address(app);
    signing_pub = *stores::read_signing_public(app);
  }

  ~Installation() { stop_messaging(app, std::chrono::seconds(60)); }

  void add_contact(const std::string& label, const Installation& other, bool bind = true) {
    auto contacts = stores::load_contacts(data / stores::kContactsFile);
    stores::Contact c{label, other.address, std::nullopt};
    // Without `bind` the contact has an address but no signing key.
    if (bind) c.signing_pub = other.signing_pub;
    contacts.push_back(c);
    ASSERT_TRUE(stores::save_contacts(data / stores::kContactsFile, contacts).ok());
  }

  Events events_named(const std::string& name) const {
    Events out;
    for (auto& e : app.events())
      if (e.first == name) out.push_back(e);
    return out;
  }

  // Waits (generously) until `pred` holds for the recorded events.
  bool wait_for(const std::function<bool(const Events&)>& pred,
                std::chrono::seconds limit = std::chrono::seconds(30)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(app.events())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for an event recorded during the final sleep.
    return pred(app.events());
  }
  bool wait_count(const std::string& name, std::size_t n,
                  std::chrono::seconds limit = std::chrono::seconds(30)) const {
    // Holds for `n` or more events; a test that needs exactly `n` must compare the size as well.
    return wait_for(
        [&](const Events& ev) {
          std::size_t k = 0;
          for (auto& e : ev) k += e.first == name;
          return k >= n;
        },
        limit);
  }

  std::filesystem::path data, downloads;
  shell::AppState state;
  halvorstine::testing::RecordingAppHandle app;
  std::string address, signing_pub;
};

}  // namespace halvorstine::messaging::test

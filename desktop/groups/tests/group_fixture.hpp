#pragma once
// One installation for the group tests: its own data directory with a fresh
// identity, a recording application handle and an application state.
#include <memory>
#include <string>

#include "desktop/groups/bundle.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/stores/keyfile.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace halvorstine::groups::test {

struct Installation {
  testing::TempDir dir;
  testing::RecordingAppHandle app{dir.path() / "data"};
  shell::AppState state;

  explicit Installation(bool with_identity = true) {
    app.attach_state(&state);
    if (with_identity) {
      auto info = stores::generate_identity(app);
      if (!info) throw std::runtime_error("generate_identity: " + info.error());
    }
  }
  std::filesystem::path data() const { return dir.path() / "data"; }
  std::string signing_hex() const { return stores::read_signing_public(app).value_or(""); }
  std::string address() const {
    auto a = stores::read_own_address(data() / "keys.json");
    return a ? *a : std::string();
  }
  // The bundle in the slot (null when empty).
  std::shared_ptr<MlsBundle> bundle() {
    auto g = state.mls_bundle.lock();
    return g ? **g : nullptr;
  }
};

}  // namespace halvorstine::groups::test

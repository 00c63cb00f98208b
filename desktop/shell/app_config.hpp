#pragma once
// The build-time configuration of the application.
#include <array>
#include <string_view>

namespace halvorstine::shell::config {

inline constexpr std::string_view kProductName = "Halvorstine";
inline constexpr std::string_view kVersion = "0.1.0";
// Names the per-user data directory ($XDG_DATA_HOME/<id>): changing it
// orphans every existing installation's identity.
inline constexpr std::string_view kAppId = "org.halvorstine.desktop";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;
// The page's background (the document's in ui/src/styles.css): the window
// shows it until the page's first frame.
inline constexpr std::string_view kWindowBackground = "#070710";

// The relays a fresh installation uses, in this order; the interface starts
// the listener on the first.
inline constexpr std::array<std::string_view, 3> kDefaultRelays = {
    "wss://relay.damus.io",
    "wss://nos.lol",
    "wss://relay.nostr.band",
};

}  // namespace halvorstine::shell::config

#pragma once
// The per-user folders of a Linux desktop (XDG base and user directories),
// read from the environment and ~/.config/user-dirs.dirs without GLib, so
// that the headless host and the window agree on them.
#include <filesystem>
#include <optional>
#include <string_view>

namespace halvorstine::shell {

// $HOME when it is set to an absolute path.
std::optional<std::filesystem::path> xdg_home_dir();
// $XDG_DATA_HOME/<app_id>, or $HOME/.local/share/<app_id>; empty when
// neither can be resolved. A relative XDG_DATA_HOME is ignored, as the XDG
// rules demand.
std::filesystem::path xdg_app_data_dir(std::string_view app_id);
// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs), as GLib's g_get_user_special_dir reads it:
// "$HOME/..." or an absolute path; nothing when the file or the entry is
// missing or malformed.
std::optional<std::filesystem::path> xdg_download_dir();

}  // namespace halvorstine::shell

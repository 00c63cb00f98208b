/*
 * Resolves per-user folders from environment variables, and the download folder from
 * user-dirs.dirs. Each variable is read through absolute_env, so unset, empty and relative values
 * all count as absent and the caller falls back or gives up. The download lookup needs a home
 * directory first, because the default configuration folder and $HOME inside the file both rest on
 * it.
 */
#include "desktop/shell/xdg_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace halvorstine::shell {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads". The value
// is a double-quoted string, either absolute or starting with $HOME;
// backslash escapes the next character.
std::optional<fs::path> parse_user_dir_value(std::string_view value, const fs::path& home) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.empty() || value.front() != '"') return std::nullopt;
  value.remove_prefix(1);
  std::string out;
  bool closed = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Takes the next character literally, so an escaped quote does not end the value. A backslash
    // as the very last character leaves the string unclosed, and the value is refused.
    if (c == '\\' && i + 1 < value.size()) { out += value[++i]; continue; }
    if (c == '"') { closed = true; break; }
    out += c;
  }
  if (!closed) return std::nullopt;
  if (out.rfind("$HOME", 0) == 0) {
    std::string rest = out.substr(5);
    // $HOME must stand alone or be followed by a slash: "$HOMEX/a" leaves "X/a" and is refused.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // Joining with an absolute path would discard home, which is why the leading slashes go first:
    // "$HOME//Docs" leaves "Docs" and gives home/Docs.
    return rest.empty() ? home : home / rest;
  }
  if (out.empty() || out.front() != '/') return std::nullopt;
  return fs::path(out);
}
}  // namespace

std::optional<fs::path> xdg_home_dir() { return absolute_env("HOME"); }

fs::path xdg_app_data_dir(std::string_view app_id) {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data / std::string(app_id);
  if (auto home = xdg_home_dir()) return *home / ".local" / "share" / std::string(app_id);
  return {};
}

std::optional<fs::path> xdg_download_dir() {
  auto home = xdg_home_dir();
  if (!home) return std::nullopt;
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    if (l.substr(0, key.size()) != key) continue;
    l.remove_prefix(key.size());
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // The test above matches a prefix only. A longer name such as XDG_DOWNLOAD_DIR_OLD gets past
    // it and is dropped here, because "_" follows instead of "=".
    if (l.empty() || l.front() != '=') continue;
    l.remove_prefix(1);
    // A malformed entry does not clear a valid one found earlier.
    if (auto p = parse_user_dir_value(l, *home)) found = p;  // the last entry wins
  }
  return found;
}

}  // namespace halvorstine::shell

#include "desktop/messaging/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/stores/atomic_file.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

namespace fs = std::filesystem;

namespace {

// The identity of the last messages.json this process wrote or read whole:
// a save only needs to look at the old file when it is something else.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::mutex g_known_mutex;
std::optional<std::pair<std::string, FileIdentity>> g_known_good;

std::optional<FileIdentity> identify(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void remember_good(const fs::path& p) {
  auto id = identify(p);
  std::lock_guard lock(g_known_mutex);
  if (id) g_known_good = {{p.string(), *id}};
  else g_known_good.reset();
}

bool known_good(const fs::path& p, const FileIdentity& id) {
  std::lock_guard lock(g_known_mutex);
  return g_known_good && g_known_good->first == p.string() && g_known_good->second == id;
}

std::string errno_text(int err) { return std::strerror(err); }

bool readable_history(const fs::path& p) {
  auto text = stores::read_whole_file(p);
  if (!text) return false;
  if (!json::is_valid_utf8(*text)) return false;
  return read_incoming_messages_text(*text).ok();
}

// Keeps an unreadable messages.json under a name of its own (a hard link, so
// messages.json itself stays in place until the rename replaces it).
Status keep_unreadable_copy(const fs::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  std::string base = file.filename().string() + ".unreadable-" + stamp;
  for (int n = 1; n < 1000; ++n) {
    fs::path target = file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::link(file.c_str(), target.c_str()) == 0) return {};
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail("no free name for a copy of the unreadable history");
}

}  // namespace

Result<std::vector<IncomingMessage>> load_history_file(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::vector<IncomingMessage>{};
  auto before = identify(file);
  auto text = stores::read_whole_file(file);
  if (!text) return fail("read " + file.string() + ": " + text.error().message());
  if (!json::is_valid_utf8(*text))
    return fail("read " + file.string() + ": stream did not contain valid UTF-8");
  auto records = read_incoming_messages_text(*text);
  if (!records) return std::vector<IncomingMessage>{};
  if (before && identify(file) == before) {
    std::lock_guard lock(g_known_mutex);
    g_known_good = {{file.string(), *before}};
  }
  return std::move(*records);
}

Status save_history_file(const fs::path& file, const std::vector<IncomingMessage>& messages) {
  const std::string text = write_pretty(messages);
  auto write_error = [&](const std::string& why) { return fail("write " + file.string() + ": " + why); };

  if (auto id = identify(file); id && !known_good(file, *id) && !readable_history(file)) {
    if (auto kept = keep_unreadable_copy(file); !kept) return write_error(kept.error());
  }

  if (auto written = stores::write_file_atomic(file, text, stores::kPrivateFileMode); !written)
    return write_error(stores::error_text(written.error()));
  remember_good(file);
  return {};
}

}  // namespace halvorstine::messaging

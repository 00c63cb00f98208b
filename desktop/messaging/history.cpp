#include "desktop/messaging/history.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/stores/atomic_file.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

namespace fs = std::filesystem;

namespace {

// What tells one messages.json from another: a save puts a new file in
// place (another inode), and a change in place shows in size and times.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identify(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The last messages.json this process wrote or read whole: a save only
// needs to look at the old file when it is something else.
std::mutex g_known_mutex;
std::optional<std::pair<std::string, FileIdentity>> g_known_good;

void remember_good(const fs::path& p, std::optional<FileIdentity> id) {
  std::lock_guard lock(g_known_mutex);
  if (id) g_known_good = {{p.string(), *id}};
  else g_known_good.reset();
}

bool known_good(const fs::path& p, const FileIdentity& id) {
  std::lock_guard lock(g_known_mutex);
  return g_known_good && g_known_good->first == p.string() && g_known_good->second == id;
}

// The search's index of the last messages.json it read, while that file
// stays in place: typing a query makes one search per pause, and none of
// them needs to read the file again.
struct KeptIndex {
  std::string path;
  FileIdentity id;
  std::shared_ptr<const SearchIndex> index;
};
std::mutex g_index_mutex;
std::optional<KeptIndex> g_kept_index;

std::string errno_text(int err) { return std::strerror(err); }

// A file's bytes with room after them for the one-pass reader's padding.
// Large files get memory of their own in huge pages where the system offers
// them: on some machines, touching fresh memory a small page at a time costs
// more than reading the history.
class FileText {
 public:
  static Result<FileText, std::error_code> read(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_error());
    FileText t;
    struct stat st;
    std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    if (!t.reserve(expected + 1 + kScanPadding)) {
      auto ec = last_error();
      ::close(fd);
      return fail(ec);
    }
    for (;;) {
      if (t.capacity_ - t.size_ < kScanPadding + 1 && !t.reserve(t.capacity_ * 2)) {
        auto ec = last_error();
        ::close(fd);
        return fail(ec);
      }
      ssize_t n = ::read(fd, t.data_ + t.size_, t.capacity_ - t.size_ - kScanPadding);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        auto ec = last_error();
        ::close(fd);
        return fail(ec);
      }
      t.size_ += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return t;
  }

  FileText(FileText&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(o.size_), capacity_(std::exchange(o.capacity_, 0)) {}
  FileText& operator=(FileText&&) = delete;
  ~FileText() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }

  // The bytes; kScanPadding readable bytes follow them.
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

 private:
  FileText() = default;
  static std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

  bool reserve(std::size_t wanted) {
    constexpr std::size_t kPage = 4096, kHuge = 2u << 20;
    std::size_t bytes = (wanted + kPage - 1) / kPage * kPage;
    void* fresh = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) return false;
    if (bytes >= kHuge) ::madvise(fresh, bytes, MADV_HUGEPAGE);  // a hint; ignored where unsupported
    if (data_ != nullptr) {
      std::memcpy(fresh, data_, size_);
      ::munmap(data_, capacity_);
    }
    data_ = static_cast<char*>(fresh);
    capacity_ = bytes;
    return true;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

bool readable_history(const fs::path& p) {
  auto text = FileText::read(p);
  if (!text) return false;
  MessageCollector ignored;  // only the verdict counts
  if (scan_history(text->view(), ignored)) return true;
  if (!json::is_valid_utf8(text->view())) return false;
  return read_incoming_messages_text(text->view()).ok();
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

Status read_history_file(const fs::path& file, RecordSink& sink) {
  auto before = identify(file);
  if (!before) return {};  // no file (or none that can be looked at): no records
  auto text = FileText::read(file);
  if (!text) return fail("read " + file.string() + ": " + text.error().message());
  if (!scan_history(text->view(), sink)) {  // what the pass accepts is valid UTF-8
    sink.clear();
    if (!json::is_valid_utf8(text->view())) return fail("read " + file.string() + ": stream did not contain valid UTF-8");
    auto strict = read_incoming_messages_text(text->view());
    if (!strict) return {};  // not a list of records: no records
    for (const auto& m : *strict) sink.record(view_of(m));
  }
  if (identify(file) == before) remember_good(file, before);
  return {};
}

Result<std::vector<IncomingMessage>> load_history_file(const fs::path& file) {
  MessageCollector records;
  if (auto read = read_history_file(file, records); !read) return fail(read.error());
  return std::move(records.messages);
}

namespace {

std::shared_ptr<const SearchIndex> kept_for(const fs::path& file, const FileIdentity& id) {
  std::lock_guard lock(g_index_mutex);
  if (g_kept_index && g_kept_index->path == file.string() && g_kept_index->id == id) return g_kept_index->index;
  return nullptr;
}

void keep_index(const fs::path& file, const FileIdentity& id, std::shared_ptr<const SearchIndex> index) {
  std::lock_guard lock(g_index_mutex);
  g_kept_index = KeptIndex{file.string(), id, std::move(index)};
}

}  // namespace

std::shared_ptr<const SearchIndex> kept_search_index(const fs::path& file) {
  auto id = identify(file);
  return id ? kept_for(file, *id) : nullptr;
}

Result<std::shared_ptr<const SearchIndex>> search_index_of(const fs::path& file) {
  auto id = identify(file);
  if (!id) return std::make_shared<const SearchIndex>();
  if (auto kept = kept_for(file, *id)) return kept;
  auto index = std::make_shared<SearchIndex>();
  if (auto read = read_history_file(file, *index); !read) return fail(read.error());
  // Kept only when the file did not change while it was read.
  if (identify(file) == id) keep_index(file, *id, index);
  return std::shared_ptr<const SearchIndex>(std::move(index));
}

void forget_search_index() {
  std::lock_guard lock(g_index_mutex);
  g_kept_index.reset();
}

HistoryWriter::HistoryWriter(record_text::Texts texts) : texts_(texts), index_(std::make_shared<SearchIndex>()) {}

void HistoryWriter::reserve(std::size_t records, std::size_t text_bytes) {
  text_.reserve(text_bytes);
  // The index keeps fewer bytes than the file: no keys, no escapes.
  index_->reserve(records, text_bytes);
}

void HistoryWriter::record(const RecordView& r) {
  text_ += text_.empty() ? "[\n  " : ",\n  ";
  record_text::append_record(text_, r, record_text::Layout::kPretty, 1, texts_);
  index_->record(r);
}

void HistoryWriter::clear() {
  text_.clear();
  index_->clear();
}

Status HistoryWriter::save(const fs::path& file) && {
  forget_search_index();
  std::string& text = text_;
  text += text.empty() ? "[]" : "\n]";
  auto write_error = [&](const std::string& why) { return fail("write " + file.string() + ": " + why); };

  if (auto id = identify(file); id && !known_good(file, *id) && !readable_history(file)) {
    if (auto kept = keep_unreadable_copy(file); !kept) return write_error(kept.error());
  }

  if (auto written = stores::write_file_atomic(file, text, stores::kPrivateFileMode); !written)
    return write_error(stores::error_text(written.error()));
  auto id = identify(file);
  remember_good(file, id);
  // The first search after a save reads nothing: it finds the records just
  // written, already taken in.
  if (id) keep_index(file, *id, std::move(index_));
  return {};
}

Status save_history_file(const fs::path& file, const std::vector<IncomingMessage>& messages) {
  HistoryWriter history;
  // A record's keys, indentation and short values take about 256 bytes.
  std::size_t bytes = 2;
  for (const auto& m : messages) bytes += 256 + m.plaintext.size();
  history.reserve(messages.size(), bytes);
  for (const auto& m : messages) history.record(view_of(m));
  return std::move(history).save(file);
}

}  // namespace halvorstine::messaging

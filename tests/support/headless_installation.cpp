/*
 * Runs one headless host as a child process with its own HOME and talks to it through two pipes,
 * one JSON object a line. A call takes a fresh integer id, writes its line and waits until the
 * reader thread has stored the answer under that id; lines that are no such answer go to a second
 * list, which the event waits search. One mutex guards both stores, the id counter and the input
 * descriptor, and a condition variable wakes the waiters. Shutdown closes the child's input first,
 * so that it can end by itself, then collects its exit status and joins the reader.
 */
#include "tests/support/headless_installation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "desktop/shell/app_config.hpp"

extern char** environ;

namespace halvorstine::testing {

namespace fs = std::filesystem;

fs::path default_headless_binary() {
  if (const char* env = std::getenv("HALVORSTINE_HEADLESS")) return env;
  return HALVORSTINE_HEADLESS_BINARY;
}

HeadlessInstallation::HeadlessInstallation() : HeadlessInstallation(Options{}) {}

HeadlessInstallation::HeadlessInstallation(Options options) {
  fs::path binary = options.binary.empty() ? default_headless_binary() : options.binary;
  if (options.home.empty()) {
    own_home_.emplace();
    home_path_ = own_home_->path();
  } else {
    home_path_ = options.home;
  }
  fs::create_directories(home() / ".local" / "share");
  fs::create_directories(home() / ".config");

  // The child's environment: ours, with the folders pointed into the new HOME.
  std::vector<std::string> env;
  // Inherited entries that are set again below are dropped, so the child doesn't get two values
  // for one name. The "=" in each key keeps HOME from also matching a name such as HOMEPATH.
  auto overridden = [&](const std::string& entry) {
    for (const char* key : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "HALVORSTINE_HEADLESS_FOCUSED="})
      if (entry.rfind(key, 0) == 0) return true;
    for (const auto& [k, v] : options.extra_env)
      if (entry.rfind(k + "=", 0) == 0) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  env.push_back("HOME=" + home().string());
  env.push_back("XDG_DATA_HOME=" + (home() / ".local" / "share").string());
  env.push_back("XDG_CONFIG_HOME=" + (home() / ".config").string());
  if (options.focused) env.push_back("HALVORSTINE_HEADLESS_FOCUSED=1");
  for (const auto& [k, v] : options.extra_env) env.push_back(k + "=" + v);
  // These pointers refer into the strings of env, which must not change or grow from here until
  // execve. Everything is prepared before the fork because the child of a threaded process may
  // only make async-signal-safe calls.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = binary.string();
  char* argv[] = {path.data(), nullptr};

  int in[2], out[2];
  // O_CLOEXEC keeps these descriptors out of other programs started later; an inherited writing
  // end would hold back the end of input here. The dup2 copies in the child lose the flag, so 0
  // and 1 survive execve.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
}

HeadlessInstallation::~HeadlessInstallation() {
  // The order matters: the reader returns only when the child's output ends, and it uses
  // stdout_fd_ until then, so the descriptor is closed after the join.
  stop(std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

fs::path HeadlessInstallation::data_dir() const {
  return home() / ".local" / "share" / std::string(shell::config::kAppId);
}

void HeadlessInstallation::send_line(const std::string& line) {
  std::string text = line + "\n";
  // Held for the whole write, so lines from several threads don't mix even when write takes only
  // part of one.
  std::lock_guard<std::mutex> g(mutex_);
  if (stdin_fd_ < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host ended; the await reports it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::int64_t HeadlessInstallation::send(const std::string& cmd, const Json& args) {
  std::int64_t id;
  {
    // Released before send_line, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> g(mutex_);
    id = next_id_++;
  }
  Json line = Json::object();
  line["id"] = id;
  line["cmd"] = cmd;
  line["args"] = args;
  send_line(json::dump_compact(line));
  return id;
}

Result<json::Json> HeadlessInstallation::await(std::int64_t id, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mutex_);
  // An answer that has arrived counts even if the host has ended since. After a timeout, a late
  // answer stays stored and the same id can be awaited again; a delivered one is erased.
  bool got = cv_.wait_for(g, limit, [&] { return answers_.count(id) > 0 || output_closed_; });
  auto it = answers_.find(id);
  if (it == answers_.end())
    return fail(std::string(got ? "no answer: the host ended" : "no answer: timed out"));
  Result<Json> r = std::move(it->second);
  answers_.erase(it);
  return r;
}

Result<json::Json> HeadlessInstallation::call(const std::string& cmd, const Json& args,
                                              std::chrono::milliseconds limit) {
  return await(send(cmd, args), limit);
}

std::optional<json::Json> HeadlessInstallation::wait_for_event(const std::string& name,
                                                               std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mutex_);
  std::optional<Json> found;
  auto look = [&] {
    std::size_t seen = 0;
    for (const auto& line : others_) {
      const Json* ev = json::find_member(line, "event");
      if (ev == nullptr || *ev != name) continue;
      // Events stay in others_, and the count per name tells how many were handed out. With one
      // taken, the first match has seen 0 and is passed over, the second has seen 1 and is
      // returned.
      if (seen++ == taken_events_[name]) {
        found = line.contains("payload") ? line["payload"] : Json(nullptr);
        return true;
      }
    }
    return output_closed_;
  };
  cv_.wait_for(g, limit, look);
  if (found) ++taken_events_[name];
  return found;
}

std::optional<json::Json> HeadlessInstallation::wait_for_event_matching(
    const std::string& name, const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mutex_);
  std::optional<Json> found;
  auto look = [&] {
    for (const auto& line : others_) {
      const Json* ev = json::find_member(line, "event");
      if (ev == nullptr || *ev != name) continue;
      Json payload = line.contains("payload") ? line["payload"] : Json(nullptr);
      // The search starts at the oldest line and marks nothing as taken, so the same event can
      // match again. The predicate runs with the mutex held and must not call back into this
      // object.
      if (match(payload)) {
        found = std::move(payload);
        return true;
      }
    }
    return output_closed_;
  };
  cv_.wait_for(g, limit, look);
  return found;
}

std::vector<json::Json> HeadlessInstallation::other_lines() const {
  std::lock_guard<std::mutex> g(mutex_);
  return others_;
}

void HeadlessInstallation::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read can end anywhere in a line; the unfinished rest stays in buffer until its newline
    // arrives.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto parsed = json::parse_strict(line);
      std::lock_guard<std::mutex> g(mutex_);
      if (!parsed) {
        Json bad = Json::object();
        bad["unparsed"] = json::utf8_lossy(line);
        others_.push_back(std::move(bad));
      } else if (const Json* id = json::find_member(*parsed, "id"); id && id->is_number_integer()) {
        std::int64_t key = id->get<std::int64_t>();
        if (const Json* ok = json::find_member(*parsed, "ok")) answers_.insert_or_assign(key, Result<Json>(*ok));
        else if (const Json* err = json::find_member(*parsed, "err"); err && err->is_string())
          answers_.insert_or_assign(key, Result<Json>(fail(err->get<std::string>())));
        else others_.push_back(std::move(*parsed));
      } else {
        others_.push_back(std::move(*parsed));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  output_closed_ = true;
  cv_.notify_all();
}

void HeadlessInstallation::reap(bool block) {
  // A collected pid may be reused by the system, so it is not waited for again.
  if (pid_ < 0 || exit_status_) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  // An exit with code 3 gives 3, an end by SIGKILL gives -9.
  if (r == pid_) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::optional<int> HeadlessInstallation::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    reap(false);
    if (exit_status_) return exit_status_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int HeadlessInstallation::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (stdin_fd_ >= 0) {
      ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
  }
  if (pid_ < 0) return -1;
  // The host may itself wait up to 120 seconds for async calls, so a shorter limit can end in the
  // kill.
  if (!wait_exit(limit)) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  return exit_status_.value_or(-1);
}

}  // namespace halvorstine::testing

#pragma once
// One installation of the application in a headless host process
// (halvorstine-headless, protocol at the top of headless_host.cpp), with a
// HOME of its own under a fresh temporary directory. Tests send commands and
// await their answers, and wait for events; several installations run side
// by side.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace halvorstine::testing {

class HeadlessInstallation {
 public:
  using Json = json::Json;
  static constexpr std::chrono::seconds kDefaultWait{60};

  struct Options {
    std::filesystem::path binary;  // empty: the host built with this tree
    bool focused = false;          // HALVORSTINE_HEADLESS_FOCUSED
    std::vector<std::pair<std::string, std::string>> extra_env;  // e.g. SSL_CERT_FILE
    // The HOME of an installation that ran before (a restart); it is kept
    // when this one ends. Empty: a fresh temporary HOME, removed at the end.
    std::filesystem::path home;
  };

  HeadlessInstallation();
  explicit HeadlessInstallation(Options options);
  ~HeadlessInstallation();  // stops the process (by its pid)
  HeadlessInstallation(const HeadlessInstallation&) = delete;
  HeadlessInstallation& operator=(const HeadlessInstallation&) = delete;

  // Sends a call and returns its id.
  std::int64_t send(const std::string& cmd, const Json& args = Json::object());
  // Sends a raw line (for protocol tests).
  void send_line(const std::string& line);
  // The answer of a call: its value, or its rejection text. A call that gets
  // no answer in time (or whose host ended) fails with "no answer: ...".
  Result<Json> await(std::int64_t id, std::chrono::milliseconds limit = kDefaultWait);
  Result<Json> call(const std::string& cmd, const Json& args = Json::object(),
                    std::chrono::milliseconds limit = kDefaultWait);

  // The payload of the next event of that name not taken before, waiting
  // for it up to `limit`.
  std::optional<Json> wait_for_event(const std::string& name, std::chrono::milliseconds limit = kDefaultWait);
  // The payload of the first event of that name, taken or not, whose payload
  // satisfies `match`, waiting for it up to `limit`.
  std::optional<Json> wait_for_event_matching(const std::string& name, const std::function<bool(const Json&)>& match,
                                              std::chrono::milliseconds limit = kDefaultWait);
  // Every line of output that is no answer (events, notifications, opened
  // paths, exit), in arrival order.
  std::vector<Json> other_lines() const;

  // Closes standard input and waits for the exit code; kills (by pid) after
  // `limit`. Returns the exit code, or -signal.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the process to end by itself (wipe_all_data).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kDefaultWait);

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_path_; }
  std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/<app id>

 private:
  void read_loop();
  void reap(bool block);

  std::optional<TempDir> own_home_;
  std::filesystem::path home_path_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::int64_t next_id_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::int64_t, Result<Json>> answers_;
  std::vector<Json> others_;
  std::map<std::string, std::size_t> taken_events_;  // per name, how many were handed out
  bool output_closed_ = false;
  std::optional<int> exit_status_;
};

// The path of the host built with this tree.
std::filesystem::path default_headless_binary();

}  // namespace halvorstine::testing

/*
 * Stands in for the desktop shell in tests: requests made through shell::AppHandle are noted down
 * instead of carried out, and the test reads them back later. The records are written and read
 * under mutex_, so commands may report from other threads while a test looks. Focus and the
 * directories are plain settings outside that lock, so set them before other threads use the
 * handle.
 */
#pragma once
// An application handle for tests: a chosen data directory, and a record of
// every event, notification, opened path and exit request.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/app_handle.hpp"
#include "platform/base/testing/temp_dir.hpp"

namespace halvorstine::testing {

class RecordingAppHandle : public shell::AppHandle {
 public:
  explicit RecordingAppHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The name is copied into a string because a string_view need not outlive the call.
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard<std::mutex> g(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
  }
  void show_notification(std::string_view title, std::string_view body) override {
    std::lock_guard<std::mutex> g(mutex_);
    notifications_.emplace_back(std::string(title), std::string(body));
  }
  bool main_window_visible_and_focused() const override { return focused_; }
  std::filesystem::path app_data_dir() const override { return data_dir_; }
  std::optional<std::filesystem::path> downloads_dir() const override { return downloads_; }
  std::optional<std::filesystem::path> home_dir() const override { return home_; }
  // Only notes the path; no program is started.
  Status open_with_system(const std::filesystem::path& path) override {
    std::lock_guard<std::mutex> g(mutex_);
    opened_.push_back(path);
    return {};
  }
  // Returns to the caller, so the test process lives on and code after the call still runs. A
  // second call overwrites the first code.
  void exit(int code) override {
    std::lock_guard<std::mutex> g(mutex_);
    exit_code_ = code;
  }

  void set_focused(bool f) { focused_ = f; }
  void set_downloads(std::optional<std::filesystem::path> p) { downloads_ = std::move(p); }
  void set_home(std::optional<std::filesystem::path> p) { home_ = std::move(p); }
  void set_data_dir(std::filesystem::path p) { data_dir_ = std::move(p); }

  // Hands out a copy made under the lock, so later events do not change what the test is
  // comparing.
  std::vector<std::pair<std::string, json::Json>> events() const {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  std::vector<std::pair<std::string, std::string>> notifications() const {
    std::lock_guard<std::mutex> g(mutex_);
    return notifications_;
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard<std::mutex> g(mutex_);
    return opened_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard<std::mutex> g(mutex_);
    return exit_code_;
  }

 private:
  // Mutable because the const getters lock it as well.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> downloads_;
  std::optional<std::filesystem::path> home_;
  // Starts as focused; a test of the unfocused case must call set_focused(false).
  bool focused_ = true;
  std::vector<std::pair<std::string, json::Json>> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::filesystem::path> opened_;
  std::optional<int> exit_code_;
};

}  // namespace halvorstine::testing

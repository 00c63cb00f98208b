#pragma once
// What command bodies, stores and background tasks may ask of the
// application: events to the page, notifications, window state, folders and
// exit. The window's shell implements it; so does the headless host used by
// the end-to-end tests, which is why no body talks to the window directly.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::shell {

class AppState;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Thread-safe; the payload is delivered as data. A failure to emit is ignored.
  virtual void emit(std::string_view event, const json::Json& payload) = 0;
  // A desktop notification (plain text); failures ignored.
  virtual void show_notification(std::string_view title, std::string_view body) = 0;
  virtual bool main_window_visible_and_focused() const = 0;
  // $XDG_DATA_HOME/<app id>; an empty path when it cannot be resolved.
  virtual std::filesystem::path app_data_dir() const = 0;
  virtual std::optional<std::filesystem::path> downloads_dir() const = 0;  // XDG download dir
  virtual std::optional<std::filesystem::path> home_dir() const = 0;
  virtual Status open_with_system(const std::filesystem::path& path) = 0;  // the opener
  virtual void exit(int code) = 0;

  // The application's one AppState, or null before it is attached (and in
  // handles that serve no running application). Background tasks reach the
  // state through here; the owner attaches it once at start-up.
  AppState* app_state() const noexcept { return state_; }
  void attach_state(AppState* state) noexcept { state_ = state; }

 private:
  AppState* state_ = nullptr;
};

}  // namespace halvorstine::shell

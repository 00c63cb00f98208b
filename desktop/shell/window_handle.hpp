#pragma once
// The application handle of the running window: what command bodies and
// background tasks may ask of the desktop (events, notifications, window
// state, folders, the opener, exit).
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/window_app.hpp"

namespace halvorstine::shell {

class WindowAppHandle final : public AppHandle {
 public:
  explicit WindowAppHandle(WindowApp& app) : app_(app) {}

  void emit(std::string_view event, const json::Json& payload) override;
  // The body is cut to 80 characters plus "…" and its markup escaped.
  void show_notification(std::string_view title, std::string_view body) override;
  bool main_window_visible_and_focused() const override;
  std::filesystem::path app_data_dir() const override;
  std::optional<std::filesystem::path> downloads_dir() const override;
  std::optional<std::filesystem::path> home_dir() const override;
  Status open_with_system(const std::filesystem::path& path) override;
  void exit(int code) override;

 private:
  WindowApp& app_;
};

}  // namespace halvorstine::shell

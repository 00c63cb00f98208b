#pragma once
// Sending a file from a path, and saving a received one into the downloads
// folder.
#include <filesystem>
#include <string>

#include "desktop/messaging/app_events.hpp"
#include "desktop/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

// "Halvorstine" in the user's Downloads folder (else the home folder),
// created when missing. Errors: "could not resolve Downloads or home
// directory", "mkdir -p {}: {}".
Result<std::filesystem::path> downloads_dir(const shell::AppHandle& app);

// Command: answers {"filename","size","sha256_hex"}.
async::Task<Result<json::Json>> send_file(shell::AppHandle& app, std::string contact_label, std::string file_path);

// Command: opens the downloads folder with the system's file manager.
Status open_downloads_folder(shell::AppHandle& app);

// Inbox handler of "FILE1:01" bodies: checks, saves, notifies and emits
// "file_received", or emits one "error" and saves nothing.
void handle_file_message(shell::AppHandle& app, ByteView body, const SenderInfo& sender,
                         const std::filesystem::path& contacts_path);

}  // namespace halvorstine::messaging

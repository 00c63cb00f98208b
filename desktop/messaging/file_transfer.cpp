/*
 * Connects file transfer to the app: one path reads a file, frames it and sends it sealed to a
 * contact, the other checks a received body, saves it and tells the page. Both rely on the same
 * size limit and the same framing. Sending returns its errors to the caller, while the receive
 * handler has no result and reports a failure as one error event, after which it stops.
 */
#include "desktop/messaging/file_transfer.hpp"

#include "desktop/messaging/file_io.hpp"
#include "desktop/messaging/files.hpp"
#include "desktop/messaging/send_path.hpp"
#include "desktop/messaging/text.hpp"

namespace halvorstine::messaging {

namespace fs = std::filesystem;

Result<fs::path> downloads_dir(const shell::AppHandle& app) {
  auto base = app.downloads_dir();
  // An empty path counts as missing, since appending to it would give a folder relative to the
  // working directory.
  if (!base || base->empty()) base = app.home_dir();
  if (!base || base->empty()) return fail("could not resolve Downloads or home directory");
  fs::path folder = *base / "Halvorstine";
  std::error_code ec;
  // A folder that already exists is no error, so this can run on each call.
  fs::create_directories(folder, ec);
  if (ec) return fail("mkdir -p " + json::utf8_lossy(folder.string()) + ": " + ec.message());
  return folder;
}

namespace {
// The last component of a path as the user gave it, when it is a name.
std::optional<std::string> path_basename(const std::string& file_path) {
  fs::path p(file_path);
  auto name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!json::is_valid_utf8(name)) return std::nullopt;
  return name;
}
}  // namespace

async::Task<Result<json::Json>> send_file(shell::AppHandle& app, std::string contact_label, std::string file_path) {
  auto address = contact_address(app, contact_label);
  if (!address) co_return fail(address.error());
  // A file that grew while being read can come back one byte over the limit; build_file_message
  // then refuses it.
  auto content = read_file_capped(file_path, MAX_FILE_BYTES);
  if (!content) co_return fail(content.error().text);
  auto name = path_basename(file_path);
  if (!name) co_return fail("file_path '" + file_path + "' has no basename");
  auto built = build_file_message(*name, *content);
  if (!built) co_return fail(built.error());
  // The plaintext is moved out here; the answer below uses only the other fields of `built`.
  auto sent = co_await seal_for_contact(app, *address, std::move(built->plaintext));
  if (!sent) co_return fail("relay send: " + sent.error());
  json::Json result = json::Json::object();
  result["filename"] = built->filename;
  result["size"] = built->size;
  result["sha256_hex"] = built->sha256_hex;
  co_return result;
}

Status open_downloads_folder(shell::AppHandle& app) {
  auto folder = downloads_dir(app);
  if (!folder) return fail(folder.error());
  if (auto opened = app.open_with_system(*folder); !opened) return fail("open downloads dir: " + opened.error());
  return {};
}

void handle_file_message(shell::AppHandle& app, ByteView body, const SenderInfo& sender,
                         const fs::path& contacts_path) {
  auto file = check_received_file(body);
  if (!file) return emit_error(app, file.error());
  auto who = attribute_sender(app, sender, contacts_path);
  auto folder = downloads_dir(app);
  if (!folder) return emit_error(app, "FILE1:01 downloads dir: " + folder.error());
  auto saved = save_received_file(*folder, file->name, file->payload);
  if (!saved) {
    return emit_error(app, "FILE1:01 write " + json::utf8_lossy(saved.error().path.string()) + ": " +
                               saved.error().cause);
  }
  const std::uint64_t size = file->manifest.size;
  notify_if_unfocused(app, "\xF0\x9F\x93\x8E File from " + who.label, file->name + " (" + human_size(size) + ")");
  json::Json event = json::Json::object();
  event["from_label"] = who.label;
  // The cleaned name, not the one on disk: if "a.txt" was taken, saved_path ends in "a (2).txt"
  // while this stays "a.txt".
  event["filename"] = file->name;
  event["size"] = size;
  event["saved_path"] = json::utf8_lossy(saved->string());
  // A digest that differs does not stop the save; the page learns of it from this flag.
  event["sha256_ok"] = file->sha256_ok;
  event["sha256_hex"] = file->manifest.sha256_hex;
  event["ts"] = local_time_hms();
  // The key is left out, not set to null, when the sender's key is unknown.
  if (who.pub_hex) event["sender_pub_hex"] = *who.pub_hex;
  app.emit("file_received", event);
}

}  // namespace halvorstine::messaging

#pragma once
// The conversation row that the program and the interface exchange: the
// payload of "message" events, the elements of messages.json and what the
// search looks at. The same record serves every direction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::messaging {

struct FileMeta {
  std::string filename;
  std::uint64_t size = 0;
  std::optional<std::string> saved_path;
  std::string sha256_hex;
  std::optional<bool> sha256_ok;

  bool operator==(const FileMeta&) const = default;
};

struct IncomingMessage {
  std::string plaintext;
  std::string timestamp;
  std::string sender_label;
  bool sig_ok = false;
  std::optional<std::string> sender_pub_hex;
  std::string direction = "incoming";
  std::optional<std::string> kind;
  std::optional<FileMeta> file_meta;
  std::optional<std::string> msg_id;
  std::optional<std::string> delivery_state;

  bool operator==(const IncomingMessage&) const = default;
};

// Keys in field order; absent optional fields are left out, never null.
json::Json to_json(const FileMeta& meta);
json::Json to_json(const IncomingMessage& message);
json::Json to_json(const std::vector<IncomingMessage>& messages);

std::string write_compact(const IncomingMessage& message);
std::string write_compact(const std::vector<IncomingMessage>& messages);
// Two-space indentation, no line break after the closing bracket; "[]" when empty.
std::string write_pretty(const std::vector<IncomingMessage>& messages);

// Readers of an already parsed value (the `messages` argument of a command).
Result<FileMeta> read_file_meta(const json::Json& value);
Result<IncomingMessage> read_incoming_message(const json::Json& value);
Result<std::vector<IncomingMessage>> read_incoming_messages(const json::Json& value);

// Reader of JSON text (messages.json): additionally refuses repeated keys and
// anything but white space after the list.
Result<std::vector<IncomingMessage>> read_incoming_messages_text(std::string_view text);

}  // namespace halvorstine::messaging

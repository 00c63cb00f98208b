#pragma once
// The contact book: contacts.json, labels chosen by the user mapped to
// address texts and, once known, to the peer's Ed25519 signing key.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/stores/data_dir.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::stores {

struct Contact {
  std::string label;    // compared byte for byte
  std::string address;  // as given to add_contact, not trimmed
  std::optional<std::string> signing_pub;  // lower-case hex; absent while unbound

  json::Json to_json() const;  // label, address, signing_pub (only when bound)
  bool operator==(const Contact&) const = default;
};

// The book as stored, or nothing when the text is not a valid book.
std::optional<std::vector<Contact>> parse_contact_book(std::string_view text);
std::string serialize_contact_book(const std::vector<Contact>& contacts);

// Never fails: a missing, unreadable or invalid file is an empty book.
std::vector<Contact> load_contacts(const std::filesystem::path& path);
// Fails with "writing {}".
StoreResult<void> save_contacts(const std::filesystem::path& path, const std::vector<Contact>& contacts);

// The first contact with exactly this label.
const Contact* find_contact_by_label(const std::vector<Contact>& contacts, std::string_view label);
// The first contact whose bound key equals `hex` without regard to ASCII case.
const Contact* find_contact_by_signing_pub(const std::vector<Contact>& contacts, std::string_view hex);

// Command bodies.
Result<json::Json> list_contacts(const shell::AppHandle& app);
Result<void> add_contact(const shell::AppHandle& app, const std::string& label, const std::string& address);
Result<void> bind_last_unbound_sender(const shell::AppHandle& app, shell::AppState& state,
                                      const std::string& contact_label);

inline constexpr const char* kNoUnboundSenderText =
    "no unbound sender pending — wait for an incoming sealed message tagged ?<hex>";

}  // namespace halvorstine::stores

/*
 * Keeps the contact book as one JSON file that is read whole, changed in memory and written back
 * whole. Plain loading treats a missing or invalid book as empty, while adding a contact tells
 * these cases apart before it writes. Binding moves the pending key of an unknown sender out of
 * the shared application state into a named contact. Both changes save first and append an audit
 * entry only after the save has succeeded.
 */
#include "desktop/stores/contacts.hpp"

#include "core/address.hpp"
#include "desktop/stores/atomic_file.hpp"
#include "desktop/stores/audit_log.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;
using json::Json;

Json Contact::to_json() const {
  Json o = Json::object();
  o["label"] = label;
  o["address"] = address;
  // An unbound contact has no such member at all, not a null one.
  if (signing_pub) o["signing_pub"] = *signing_pub;
  return o;
}

namespace {

// Reads a contact from an object or from an array in the order label, address, signing_pub. The
// first two must be strings. A missing or null key means unbound, but a key of another type
// rejects the contact.
std::optional<Contact> contact_from_json(const Json& v) {
  Contact c;
  const Json* label = nullptr;
  const Json* address = nullptr;
  const Json* signing = nullptr;
  if (v.is_object()) {
    label = json::find_member(v, "label");
    address = json::find_member(v, "address");
    signing = json::find_member(v, "signing_pub");
  } else if (v.is_array() && (v.size() == 2 || v.size() == 3)) {
    label = &v[0];
    address = &v[1];
    if (v.size() == 3) signing = &v[2];
  } else {
    return std::nullopt;
  }
  if (!label || !address || !label->is_string() || !address->is_string()) return std::nullopt;
  c.label = label->get<std::string>();
  c.address = address->get<std::string>();
  if (signing && !signing->is_null()) {
    if (!signing->is_string()) return std::nullopt;
    c.signing_pub = signing->get<std::string>();
  }
  return c;
}

std::optional<std::vector<Contact>> contacts_from_array(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Contact> out;
  for (const auto& item : list) {
    auto c = contact_from_json(item);
    // One bad contact rejects the whole list. Skipping it would let a later save drop it from the
    // file without notice.
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale, which is enough for hex digits; other bytes must
    // match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Unicode scalar values of a UTF-8 text (continuation bytes not counted).
std::size_t char_count(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx and are skipped. "é" is 0xC3 0xA9: the first masks
  // to 0xC0 and counts, the second masks to 0x80 and does not, giving 1.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::optional<std::vector<Contact>> parse_contact_book(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const Json& doc = *parsed;
  if (doc.is_object()) {
    const Json* list = json::find_member(doc, "contacts");
    // An object without "contacts" is a valid empty book, whereas a "contacts" that is not an
    // array makes the book invalid.
    if (!list) return std::vector<Contact>{};
    return contacts_from_array(*list);
  }
  // In the array form the book's single field stands by position, so [[...]] holds the contacts,
  // [] is an empty book and more than one element is refused.
  if (doc.is_array()) {
    if (doc.empty()) return std::vector<Contact>{};
    if (doc.size() != 1) return std::nullopt;
    return contacts_from_array(doc[0]);
  }
  return std::nullopt;
}

std::string serialize_contact_book(const std::vector<Contact>& contacts) {
  Json list = Json::array();
  for (const auto& c : contacts) list.push_back(c.to_json());
  Json doc = Json::object();
  doc["contacts"] = std::move(list);
  return json::dump_pretty(doc);
}

std::vector<Contact> load_contacts(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return {};
  return parse_contact_book(*text).value_or(std::vector<Contact>{});
}

StoreResult<void> save_contacts(const fs::path& path, const std::vector<Contact>& contacts) {
  auto written = write_file_atomic(path, serialize_contact_book(contacts));
  if (!written) return fail(with_write_context(path, written.error()));
  return {};
}

// The result points into the caller's vector and is valid only until that vector is changed or
// destroyed; null means no match.
const Contact* find_contact_by_label(const std::vector<Contact>& contacts, std::string_view label) {
  for (const auto& c : contacts)
    if (c.label == label) return &c;
  return nullptr;
}

const Contact* find_contact_by_signing_pub(const std::vector<Contact>& contacts, std::string_view hex) {
  for (const auto& c : contacts)
    if (c.signing_pub && ascii_iequal(*c.signing_pub, hex)) return &c;
  return nullptr;
}

Result<Json> list_contacts(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  Json list = Json::array();
  for (const auto& c : load_contacts(*dir / kContactsFile)) list.push_back(c.to_json());
  return list;
}

Result<void> add_contact(const shell::AppHandle& app, const std::string& label, const std::string& address) {
  // The address is checked before any directory or file is touched, so a mistyped one leaves no
  // trace on disk.
  if (!core::parse_address(address)) {
    return fail("invalid address — expected 'velmora:view:spend' (got " +
                std::to_string(char_count(address)) + " chars)");
  }
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kContactsFile;
  // The readers treat an unreadable book as empty; writing that empty book
  // plus one contact back would destroy every other contact, so a book that
  // exists but does not read is left alone and the add refused.
  std::vector<Contact> contacts;
  if (auto text = read_whole_file(path)) {
    auto parsed = parse_contact_book(*text);
    if (!parsed)
      return fail("contact book " + display_path(path) + " is not valid; refusing to overwrite it");
    contacts = std::move(*parsed);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // A missing file is the one read error that counts as an empty book, so the first add can
    // create it. A denied permission, for instance, ends here.
    return fail("reading " + display_path(path) + ": " + error_text(text.error()) +
                "; refusing to overwrite it");
  }
  // Labels are compared exactly, so "Ann" and "ann" can both be in the book.
  if (find_contact_by_label(contacts, label)) return fail("contact '" + label + "' already exists");
  contacts.push_back(Contact{label, address, std::nullopt});
  if (auto saved = save_contacts(path, contacts); !saved) return fail(saved.error().message);
  Json details = Json::object();
  details["label"] = label;
  append_audit(app, "contact", "added", std::move(details));
  return {};
}

Result<void> bind_last_unbound_sender(const shell::AppHandle& app, shell::AppState& state,
                                      const std::string& contact_label) {
  std::optional<ByteArray<32>> key;
  {
    auto guard = state.pending_unbound_sender.lock();
    if (!guard) return fail(guard.error());
    // Takes the key and clears the slot under one lock, so two calls at once cannot both bind it.
    // The block ends the lock before the file work starts.
    key = std::exchange(**guard, std::nullopt);
  }
  if (!key) return fail(std::string(kNoUnboundSenderText));
  std::string hex = crypto::hex_encode(*key);
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kContactsFile;
  // A book that does not read loads as empty here. No label then matches, and the function returns
  // before it could save over the file.
  auto contacts = load_contacts(path);
  // Points into contacts so that the key is set in the list that gets saved; the vector must not
  // grow or shrink before that.
  Contact* target = nullptr;
  for (auto& c : contacts)
    if (c.label == contact_label) { target = &c; break; }
  if (!target) {
    // Put the key back, unless a newer unknown sender has arrived meanwhile:
    // the latest key is the one to bind.
    if (auto guard = state.pending_unbound_sender.lock(); guard && !**guard) **guard = key;
    return fail("unknown contact '" + contact_label + "'");
  }
  target->signing_pub = hex;
  if (auto saved = save_contacts(path, contacts); !saved) return fail(saved.error().message);
  // The audit entry records the label but not the key.
  Json details = Json::object();
  details["label"] = contact_label;
  append_audit(app, "contact", "bound", std::move(details));
  return {};
}

}  // namespace halvorstine::stores

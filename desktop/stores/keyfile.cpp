/*
 * Creates, reads, upgrades and restores the key file, and builds the address text and its QR
 * picture from the public halves stored there. Reading runs from the file's text through the
 * parser into a WipedJson, from which single members are then taken. Writing runs the other way,
 * through serialize_key_file and an atomic write with kPrivateFileMode. Texts and documents that
 * hold secrets sit in wrappers that wipe them at the end of their scope, so an early return on an
 * error needs no cleanup of its own. Creation refuses an existing file, while upgrade and restore
 * replace it.
 */
#include "desktop/stores/keyfile.hpp"

#include "qrcodegen.hpp"

#include "desktop/stores/atomic_file.hpp"
#include "desktop/stores/audit_log.hpp"
#include "platform/crypto/codec.hpp"

namespace halvorstine::stores {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Overwrites every string of a document that held key material.
void wipe_strings(Json& v) {
  if (v.is_string()) {
    // The reference reaches the document's own buffer; a copy taken with get would be wiped in its
    // place and leave the original readable.
    auto& s = v.get_ref<std::string&>();
    if (!s.empty()) secure_wipe(s.data(), s.size());
  } else if (v.is_structured()) {
    // A loop over an object visits its member values, so this one branch serves arrays and
    // objects.
    for (auto& e : v) wipe_strings(e);
  }
}

// A std::string holding secret text, wiped when it goes.
struct WipedString {
  std::string text;
  ~WipedString() {
    if (!text.empty()) secure_wipe(text.data(), text.size());
  }
};
// Owns a parsed key document and wipes its strings at the end. Declaring the move constructor
// removes copying, so no second copy arises unnoticed, and still lets read_key_document hand the
// document out in its result. Move assignment is deleted because it would drop the old document
// without wiping it.
struct WipedJson {
  Json doc;
  explicit WipedJson(Json d) : doc(std::move(d)) {}
  WipedJson(WipedJson&& o) noexcept : doc(std::move(o.doc)) {}  // leaves null behind
  WipedJson& operator=(WipedJson&&) = delete;
  // A document that was moved from is null, neither string nor structured, so its wipe finds
  // nothing to do.
  ~WipedJson() { wipe_strings(doc); }
};

// Key files are read like any JSON document (a repeated member keeps its
// last value). The reader's message names the position and the fault but
// never quotes the text, which holds secrets.
Result<Json> parse_key_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string msg = e.what();
    if (auto p = msg.find("; last read"); p != std::string::npos) msg.erase(p);
    if (auto p = msg.find("parse error"); p != std::string::npos) msg.erase(0, p);
    return fail(msg);
  } catch (const std::exception&) {
    // Other exceptions get a fixed text: a number too large for a double, for one, raises
    // out_of_range, whose message quotes the number.
    return fail(std::string("invalid JSON"));
  }
}

// Null stands for a missing member and for one that is not a string, so callers report both alike.
// The pointer leads into the document and holds only while that lives and the member stays
// unchanged.
const std::string* string_member(const Json& doc, std::string_view key) {
  const Json* m = json::find_member(doc, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A 32-byte secret from its Base64 member. Errors name the member and the
// fault, never the text.
Result<SecretArray<32>> decode_secret(const std::string& text, std::string_view member,
                                      const char* bad_length_text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return fail(std::string(member) + ": invalid Base64");
  SecretBytes secret(*bytes);
  // The plain buffer is wiped before the length is checked, so the return for a wrong length
  // leaves no decoded bytes in it.
  if (!bytes->empty()) secure_wipe(bytes->data(), bytes->size());
  // 32 bytes make 44 Base64 characters with padding; a text that decodes to 16 bytes is valid
  // Base64 and is refused here with the caller's wording.
  if (secret.size() != 32) return fail(std::string(bad_length_text));
  return SecretArray<32>(secret.view());
}

// The key file at `path` as a document; its text is wiped once parsed.
StoreResult<WipedJson> read_key_document(const fs::path& path) {
  auto read = read_whole_file(path);
  if (!read) return fail(with_read_context(path, read.error()));
  // The wrapper takes the text before the parse, so a text that fails to parse is wiped as well.
  WipedString text{std::move(*read)};
  auto parsed = parse_key_json(text.text);
  if (!parsed) return fail(ContextError(parsed.error()));
  return WipedJson(std::move(*parsed));
}

}  // namespace

// The sorted copy holds the same secrets as the document and is wiped on return. The text handed
// back is a plain string, so callers with secrets in it put it into a WipedString at once.
std::string serialize_key_file(const Json& document) {
  WipedJson sorted{sorted_keys(document)};
  return json::dump_pretty(sorted.doc);
}

// View and spend keys are required and the first fault ends the load; a missing signing key is
// made here and stored before the keys are returned.
StoreResult<SecretKeys> load_secret_keys(const fs::path& path) {
  auto read = read_key_document(path);
  if (!read) return fail(std::move(read).error());
  WipedJson& doc = *read;

  const std::string* view_b64 = string_member(doc.doc, "view_private");
  if (!view_b64) return fail(ContextError("missing view_private"));
  auto view = decode_secret(*view_b64, "view_private", "bad view key");
  if (!view) return fail(ContextError(view.error()));
  const std::string* spend_b64 = string_member(doc.doc, "spend_private");
  if (!spend_b64) return fail(ContextError("missing spend_private"));
  auto spend = decode_secret(*spend_b64, "spend_private", "bad spend key");
  if (!spend) return fail(ContextError(spend.error()));

  SecretKeys keys{core::X25519KeyPair::from_secret(*view), core::X25519KeyPair::from_secret(*spend), {}, false};
  if (const std::string* signing_b64 = string_member(doc.doc, "signing_private")) {
    auto signing = decode_secret(*signing_b64, "signing_private", "bad signing key");
    // A signing text that does not decode to 32 bytes fails the load and is not replaced, since a
    // fresh key would change the public key others know.
    if (!signing) return fail(ContextError(signing.error()));
    keys.signing_secret = std::move(*signing);
    return keys;
  }

  // A key file from before signing keys: add one, and keep it. Every other
  // member stays as it was.
  keys.signing_secret = core::generate_signing_secret();
  // Both members are set from the same new seed, so a signing_public already in the file is
  // replaced along with it.
  doc.doc["signing_private"] = crypto::base64_encode(keys.signing_secret.view());
  doc.doc["signing_public"] = crypto::hex_encode(core::derive_signing_public(keys.signing_secret));
  WipedString out{serialize_key_file(doc.doc)};
  if (auto w = write_file_atomic(path, out.text, kPrivateFileMode); !w)
    return fail(with_write_context(path, w.error()));
  // Set only after the write succeeded, so true means that the new key is in the file.
  keys.upgraded = true;
  return keys;
}

// Uses the stored public members and decodes no secret, yet the document still carries the private
// ones and is therefore held in the wiping wrapper.
StoreResult<std::string> read_own_address(const fs::path& path) {
  auto read = read_key_document(path);
  if (!read) return fail(std::move(read).error());
  const WipedJson& doc = *read;
  const std::string* view = string_member(doc.doc, "view_public");
  if (!view) return fail(ContextError("missing view_public"));
  const std::string* spend = string_member(doc.doc, "spend_public");
  if (!spend) return fail(ContextError("missing spend_public"));
  return "velmora:" + *view + ":" + *spend;
}

std::optional<std::string> read_signing_public(const shell::AppHandle& app) {
  auto path = keys_path(app);
  if (!path) return std::nullopt;
  auto read = read_key_document(*path);
  if (!read) return std::nullopt;
  const WipedJson& doc = *read;
  const std::string* signing = string_member(doc.doc, "signing_public");
  if (!signing) return std::nullopt;
  // Copies the text into the result before the document goes out of scope and is wiped.
  return *signing;
}

Result<std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::string owned(text);
  // makeSegments takes a C string and would stop at the first NUL, giving a code for only part of
  // the text.
  if (owned.find('\0') != std::string::npos) return fail(std::string("qr encode failed: text holds a NUL character"));
  std::optional<QrCode> code;
  try {
    // Any version may be chosen, so the smallest that fits is used; -1 leaves the choice of mask
    // to the library. A text too long for the largest version throws and becomes an error below.
    code.emplace(QrCode::encodeSegments(QrSegment::makeSegments(owned.c_str()), QrCode::Ecc::MEDIUM,
                                        QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, true));
  } catch (const std::exception& e) {
    return fail(std::string("qr encode failed: ") + e.what());
  }
  int n = code->getSize();
  // Four empty modules on each side: a code of 21 modules gets a view box of 29, with module 0
  // drawn at 4 and module 20 at 24.
  int full = n + 8;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(full) + " " +
                    std::to_string(full) + "\" shape-rendering=\"crispEdges\">";
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!code->getModule(x, y)) continue;
      svg += "<rect x=\"" + std::to_string(x + 4) + "\" y=\"" + std::to_string(y + 4) +
             "\" width=\"1\" height=\"1\"/>";
    }
  }
  svg += "</svg>";
  return svg;
}

Result<Json> generate_identity(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kKeysFile;
  // An early answer before keys are generated; the exclusive create further down is what decides.
  if (entry_exists(path)) return fail(std::string("identity already exists; refusing to overwrite"));

  auto identity = core::generate_identity_key();
  auto view = core::generate_x25519_keypair();
  auto spend = core::generate_x25519_keypair();
  auto signing = core::generate_signing_secret();
  auto signing_public = core::derive_signing_public(signing);

  WipedJson doc{Json::object()};
  std::string identity_b64 = crypto::base64_encode(ByteView(identity.data(), 32));
  doc.doc["identity_private"] = identity_b64;
  doc.doc["identity_public"] = identity_b64;
  // The two members hold their own copies, so the local text can be wiped once both are set.
  secure_wipe(identity_b64.data(), identity_b64.size());
  doc.doc["signing_private"] = crypto::base64_encode(signing.view());
  doc.doc["signing_public"] = crypto::hex_encode(signing_public);
  doc.doc["spend_private"] = crypto::base64_encode(spend.secret.view());
  doc.doc["spend_public"] = crypto::hex_encode(spend.public_key);
  doc.doc["view_private"] = crypto::base64_encode(view.secret.view());
  doc.doc["view_public"] = crypto::hex_encode(view.public_key);
  WipedString text{serialize_key_file(doc.doc)};
  // Created only where nothing stands: an identity that appeared since the
  // check above is never replaced.
  if (auto w = create_file_atomic(path, text.text, kPrivateFileMode); !w) {
    // Losing the race to another creator gives the same message as the early check.
    if (w.error() == std::errc::file_exists) return fail(std::string("identity already exists; refusing to overwrite"));
    return fail(with_write_context(path, w.error()).message);
  }

  std::string view_hex = crypto::hex_encode(view.public_key);
  std::string spend_hex = crypto::hex_encode(spend.public_key);
  std::string signing_hex = crypto::hex_encode(signing_public);
  Json info = Json::object();
  info["address"] = "velmora:" + view_hex + ":" + spend_hex;
  // The short forms are the first 16 of 64 hex digits, which is 8 of the 32 key bytes.
  info["view_pub_short"] = view_hex.substr(0, 16);
  info["spend_pub_short"] = spend_hex.substr(0, 16);
  info["signing_pub_short"] = signing_hex.substr(0, 16);

  Json details = Json::object();
  details["view_pub_short"] = info["view_pub_short"];
  details["spend_pub_short"] = info["spend_pub_short"];
  details["signing_pub_short"] = info["signing_pub_short"];
  // Logged only once the file stands, and with the shortened public keys alone.
  append_audit(app, "identity", "created", std::move(details));
  return info;
}

Result<std::string> get_address(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kKeysFile;
  // Checked before the read so that a missing identity gets this hint and not a read error.
  if (!entry_exists(path)) return fail(std::string("no identity yet — call generate_identity"));
  auto address = read_own_address(path);
  if (!address) return fail(address.error().message);
  return *address;
}

Result<std::string> address_qr_svg(const shell::AppHandle& app) {
  auto address = get_address(app);
  if (!address) return address;
  return qr_svg(*address);
}

// Answers with the path of the key file; its content is neither read nor copied.
Result<std::string> export_keyfile(const shell::AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kKeysFile;
  if (!entry_exists(path)) return fail(std::string("no identity yet — generate one first"));
  return display_path(path);
}

Result<void> import_keyfile(const shell::AppHandle& app, std::string_view json_text) {
  auto parsed = parse_key_json(trim(json_text));
  if (!parsed) return fail("invalid JSON: " + parsed.error());
  WipedJson doc{std::move(*parsed)};
  // All eight members are checked before anything is written, so a rejected text leaves the
  // present key file as it was.
  for (const char* key : {"view_private", "view_public", "spend_private", "spend_public", "signing_private",
                          "signing_public", "identity_private", "identity_public"}) {
    if (!string_member(doc.doc, key)) return fail(std::string("restored keyfile missing required field '") + key + "'");
  }
  auto dir = ensure_data_dir(app);
  if (!dir) return fail(dir.error().message);
  fs::path path = *dir / kKeysFile;
  WipedString text{serialize_key_file(doc.doc)};
  // Unlike generate_identity, this replaces an identity that already exists.
  if (auto w = write_file_atomic(path, text.text, kPrivateFileMode); !w)
    return fail("write " + display_path(path) + ": " + error_text(w.error()));
  append_audit(app, "identity", "restored", Json::object());
  return {};
}

}  // namespace halvorstine::stores

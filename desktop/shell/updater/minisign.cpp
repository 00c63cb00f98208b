/*
 * Decodes minisign key and signature texts into fixed-size byte arrays and checks data against
 * them. The parsers split the text into lines, Base64-decode the binary ones and require exact
 * lengths before copying fields out at fixed offsets. The verify overload that takes text parses
 * it first and hands over to the one that takes a parsed signature, which does the cryptographic
 * work. No state is shared between calls, and every failure comes back as an error text.
 */
#include "desktop/shell/updater/minisign.hpp"

#include <algorithm>
#include <vector>

#include "platform/crypto/codec.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/keys.hpp"

namespace halvorstine::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into `text`, which must outlive them. "a\r\nb\n\n" yields "a" and "b": trailing
// blank lines are dropped, but blank lines in between still count towards the parsers' line
// checks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && starts_with(lines.front(), kUntrusted)) lines.erase(lines.begin());
  // Empty text also ends here, so `lines.front()` below has an element.
  if (lines.size() != 1) return fail("public key: expected one key line");
  auto raw = crypto::base64_decode(trim(lines.front()));
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (!raw || raw->size() != 42) return fail("public key: malformed key line");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("public key: unsupported algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_encoded_public_key(std::string_view base64_text) {
  auto file = crypto::base64_decode(trim(base64_text));
  if (!file) return fail("public key: not Base64");
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4) return fail("signature: expected four lines");
  if (!starts_with(lines[0], kUntrusted)) return fail("signature: missing untrusted comment");
  if (!starts_with(lines[2], kTrusted)) return fail("signature: missing trusted comment");
  auto sig = crypto::base64_decode(trim(lines[1]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return fail("signature: malformed signature line");
  Signature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else {
    return fail("signature: unsupported algorithm");
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // Not trimmed, because the global signature covers the comment's exact bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = crypto::base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return fail("signature: malformed global signature");
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

Status verify(const PublicKey& key, const Signature& signature, ByteView data) {
  // The id only selects a clearer error; the proof is the Ed25519 check below.
  if (signature.key_id != key.key_id) return fail("signature: made with a different key");
  // `message` may view this buffer, so it has to live outside the if block.
  Bytes digest;
  ByteView message = data;
  if (signature.prehashed) {
    digest = crypto::blake2b(data, 64);
    message = digest;
  }
  if (!crypto::ed25519_verify(key.key, message, signature.signature))
    return fail("signature: verification failed");
  // The signed message is the 64 signature bytes followed by the comment, which ties the comment
  // to this one signature. A 10-byte comment gives 74 bytes.
  Bytes global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!crypto::ed25519_verify(key.key, global_message, signature.global_signature))
    return fail("signature: trusted comment verification failed");
  return {};
}

Status verify(const PublicKey& key, std::string_view signature_text, ByteView data) {
  auto signature = parse_signature(signature_text);
  if (!signature) return fail(signature.error());
  return verify(key, *signature, data);
}

}  // namespace halvorstine::shell::minisign

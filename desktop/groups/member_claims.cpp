#include "desktop/groups/member_claims.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/address.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::groups {

namespace {

// The next code point of valid UTF-8 `s` from `i`, which moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Range {
  char32_t first, last;
};
// Controls, format characters and the other code points that draw nothing
// (Unicode's default-ignorable ones, fillers and blanks that are no white
// space): a label that differs from another only by them looks the same.
constexpr Range kInvisible[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x0600, 0x0605},
    {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x08E2, 0x08E2}, {0x115F, 0x1160},
    {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F},
    {0x2800, 0x2800}, {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool is_invisible(char32_t c) {
  return std::any_of(std::begin(kInvisible), std::end(kInvisible),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

std::string ascii_folded(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

bool same_address(const std::string& canonical, std::string_view other) {
  auto o = core::canonical_address(other);
  return o && *o == canonical;
}

// `base` marked with the first digits of the member's key, as many as make
// it a label that none of `taken` looks like.
std::string marked(const std::string& base, const std::string& key_hex, const std::vector<std::string>& taken) {
  auto free = [&](const std::string& label) {
    return std::none_of(taken.begin(), taken.end(), [&](const std::string& t) { return same_label(t, label); });
  };
  std::string label;
  for (std::size_t digits : {8, 16, 64}) {
    label = base + " (" + key_hex.substr(0, digits) + ")";
    if (free(label)) return label;
  }
  for (int n = 2;; ++n)
    if (std::string numbered = label + " #" + std::to_string(n); free(numbered)) return numbered;
}

// The labels of the directory but the entry at `except`, with the own ones.
std::vector<std::string> labels_besides(const std::vector<MlsMemberRef>& directory, std::size_t except,
                                        const std::vector<std::string>& own) {
  std::vector<std::string> labels = own;
  for (std::size_t k = 0; k < directory.size(); ++k)
    if (k != except) labels.push_back(directory[k].label);
  return labels;
}

bool all_hex(std::string_view digits) {
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether a label has a form that this installation gives names itself: a
// mark (" (" and 8 to 64 hex digits and ")" at the end) or the name of a
// member without an entry ("?" and hex digits). No claim may take such a
// form, or it could pass for another member.
bool looks_given(std::string_view label) {
  if (label.starts_with('?') && all_hex(label.substr(1))) return true;
  const auto open = label.rfind(" (");
  if (open == std::string_view::npos || !label.ends_with(')')) return false;
  const auto digits = label.substr(open + 2, label.size() - open - 3);
  return digits.size() >= 8 && digits.size() <= 64 && all_hex(digits);
}

// The label a claim is shown under unless it is marked; nothing when the
// claim gives no visible name, and the member is named by its key.
std::optional<std::string> claimed_name(const std::string& claimed) {
  std::string label = normalise_label(claimed);
  if (label.empty()) return std::nullopt;
  return label;
}

std::string shown_label(const std::string& claimed, const std::string& key_hex) {
  return claimed_name(claimed).value_or("?" + key_hex.substr(0, 8));
}

}  // namespace

std::string normalise_label(std::string_view text) {
  if (!json::is_valid_utf8(text)) return {};
  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && count < kMaxClaimedLabel;) {
    const char32_t c = next_code_point(text, i);
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (is_invisible(c)) continue;
    if (pending_space) {
      out += ' ';
      ++count;
      pending_space = false;
      if (count == kMaxClaimedLabel) break;
    }
    append_utf8(out, c);
    ++count;
  }
  return out;
}

bool same_label(std::string_view a, std::string_view b) {
  return ascii_folded(normalise_label(a)) == ascii_folded(normalise_label(b));
}

ClaimsTaken take_claims(std::vector<MlsMemberRef>& directory, const std::vector<Claim>& claims,
                        const OwnIdentity& own) {
  ClaimsTaken out;
  const std::size_t before = directory.size();
  // Addresses first, in order: the first claim of a free address takes it.
  // A refused claim names the key of the entry that holds its address
  // (empty: this installation) until the labels are known.
  std::vector<const Claim*> accepted;
  for (const auto& claim : claims) {
    if (find_member_by_signing_key(directory, claim.key_hex)) continue;
    auto address = core::canonical_address(claim.address);
    if (!address) continue;
    if (own.address && *address == *own.address) {
      out.refused.push_back({claim.key_hex, shown_label(claim.label, claim.key_hex), {}});
      continue;
    }
    auto holder = std::find_if(directory.begin(), directory.end(),
                               [&](const MlsMemberRef& e) { return same_address(*address, e.address); });
    if (holder != directory.end()) {
      out.refused.push_back({claim.key_hex, shown_label(claim.label, claim.key_hex), holder->signing_pub_hex});
      continue;
    }
    directory.push_back(MlsMemberRef{"", *address, claim.key_hex, true});
    accepted.push_back(&claim);
  }
  // Then labels: a name that the own installation or an entry already has,
  // that two claims of this batch give, or that looks like a mark, is
  // marked on each such claim.
  std::vector<std::string> bases;
  for (const Claim* claim : accepted) bases.push_back(shown_label(claim->label, claim->key_hex));
  std::vector<std::string> taken = own.labels;
  for (std::size_t k = 0; k < before; ++k) taken.push_back(directory[k].label);
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto looks_like = [&](const std::string& other) { return same_label(other, bases[i]); };
    std::string label = bases[i];
    const bool named = claimed_name(accepted[i]->label).has_value();
    if ((named && looks_given(label)) || std::any_of(taken.begin(), taken.end(), looks_like) ||
        std::count_if(bases.begin(), bases.end(), looks_like) > 1)
      label = marked(bases[i], accepted[i]->key_hex, taken);
    directory[before + i].label = label;
    taken.push_back(std::move(label));
  }
  for (auto& r : out.refused)
    if (const MlsMemberRef* holder = r.holder.empty() ? nullptr : member_by_signing_key(directory, r.holder))
      r.holder = holder->label;
  out.changed = directory.size() != before;
  return out;
}

std::vector<RefusedClaim> make_room_for_typed(std::vector<MlsMemberRef>& directory, const MlsMemberRef& typed) {
  // Only what another member claimed gives way.
  auto rival = [&](const MlsMemberRef& e) {
    return e.claimed && !hex_equal_ignore_case(e.signing_pub_hex, typed.signing_pub_hex);
  };
  std::vector<RefusedClaim> refused;
  if (const auto address = core::canonical_address(typed.address))
    std::erase_if(directory, [&](const MlsMemberRef& e) {
      if (!rival(e) || !same_address(*address, e.address)) return false;
      refused.push_back({e.signing_pub_hex, e.label, typed.label});
      return true;
    });
  for (std::size_t k = 0; k < directory.size(); ++k) {
    MlsMemberRef& e = directory[k];
    if (rival(e) && same_label(e.label, typed.label))
      e.label = marked(normalise_label(e.label), e.signing_pub_hex, labels_besides(directory, k, {typed.label}));
  }
  return refused;
}

std::vector<std::string> claim_notices(const std::vector<RefusedClaim>& refused, std::set<std::string>& told) {
  std::vector<std::string> texts;
  for (const auto& r : refused) {
    if (!told.insert(r.key_hex).second) continue;
    const std::string who = "MLS member '" + r.label + "' (" + r.key_hex.substr(0, 8) + ")";
    const std::string whose = r.holder.empty() ? "this installation's own address" : "the address of '" + r.holder + "'";
    texts.push_back(who + " gives " + whose + " as its own: no group traffic is sent to it from here");
  }
  return texts;
}

}  // namespace halvorstine::groups

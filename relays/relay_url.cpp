// Relay addresses by the WHATWG URL rules, for the parts a relay client
// uses. Users paste addresses in the forms browsers accept
// ("wss:relay.example", "WSS://Bücher.example", "wss://relay.example:443/"),
// so the client reads them the way a browser would. International names take
// their ASCII form by UTS #46 as browsers apply it, through ICU's
// implementation (the one the browser engines use).
#include "relays/relay_url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

namespace halvorstine::relays {

namespace {

// Adds the prefix where a refusal starts. Callers that pass on a nested error use fail() directly,
// so the prefix is not added twice.
Unexpected<std::string> refused(std::string_view why) { return fail("Invalid relay URL: " + std::string(why)); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Changes A to Z alone and ignores the locale, so the bytes of a UTF-8 name pass through
// untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// The digit's value, or -1 for anything else. ipv4_number uses it for all three radices and
// compares the result with the radix itself.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  char l = ascii_lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Special schemes read a backslash as a slash and have their host parsed as a domain or IPv4
// address. The comparison is exact, so the scheme must already be in lower case.
bool is_special(std::string_view scheme) {
  return scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https" || scheme == "ftp" ||
         scheme == "file";
}

// Serves both directions: parse_authority drops a port equal to this one, and relay_target fills
// it in when no port was kept. "file" and unknown schemes have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leading and trailing controls and spaces go, and so does every tab and
// line break inside: a pasted address often carries them.
std::string strip_pasted_whitespace(std::string_view in) {
  // Both ends compare as unsigned char; with a signed char, UTF-8 bytes from 0x80 up would count
  // as below 0x20 and be cut off. Input of blanks alone leaves b == e and gives an empty string.
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

// Decodes in one pass and copies a malformed escape as it stands: "%41" becomes "A", "%zz" stays,
// and "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". None of the sets used here contains '%',
// which keeps escapes already in the text from being encoded again: "a%20b c" becomes "a%20b%20c".
template <class Set>
std::string percent_encode(std::string_view s, Set in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool query_set(unsigned char c, bool special) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || (special && c == '\'');
}

bool path_set(unsigned char c) {
  return query_set(c, false) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// Characters that would end or split the host if they turned up inside it. Hosts of non-special
// schemes are tested against this set before they are encoded.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' still present comes from a malformed or doubled escape
// and refuses the name.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Gives one part more than there are separators, empty ones included, so the result is never empty
// and back() is valid on it. The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, which makes "1..2" fail as an address.
  if (s.empty()) return std::nullopt;
  // "0x1F" reads as 31 and "010" as 8, while "08" fails because 8 is no octal digit. A bare "0"
  // stays decimal, and "0x" with nothing after it counts as 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything past 2^32 fails the range check below; stop growing there.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                    std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is allowed, as in "1.2.3.4."; a second one leaves an empty last part. A lone
  // empty part is kept so that back() stays valid for the callers.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is meant as an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  auto parts = ipv4_parts(host);
  auto last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && ascii_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_address(std::string_view host) {
  auto parts = ipv4_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // Every part but the last is one byte; the last fills all the bytes that remain. With two parts
  // its limit is 2^24, with four it is 256, and a single part may use all 32 bits.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The shortest form: lower-case hex, the first longest run of two or more
// zero pieces written as "::".
std::string ipv6_text(const unsigned char (&bytes)[16]) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting the best length at 1 means a lone zero piece is never shortened, and the strict
  // comparison below keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
  // "2001:db8::1:0:0:1".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8;) {
    if (i == best) {
      // The piece before the run has already written its own colon, so one more completes the
      // "::". At the very start there is no such piece, and both are written here.
      out += i == 0 ? "::" : ":";
      i += best_len;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    // Runs at least once so that a zero piece outside the shortened run prints as "0" and not as
    // nothing.
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
    ++i;
  }
  return out;
}

// An IPv6 address is held without its brackets; relay_target puts them back for the Host header.
struct Host {
  std::string text;
  bool is_ip = false;
};

Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return refused("invalid IPv6 address");
    std::string inner(input.substr(1, input.size() - 2));
    unsigned char bytes[16];
    if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), bytes) != 1)
      return refused("invalid IPv6 address");
    return Host{ipv6_text(bytes), true};
  }
  if (!special) {
    // Other schemes keep their host as written, only percent-encoded.
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return refused("invalid host character");
    return Host{percent_encode(input, c0_control_set), false};
  }
  // Decoding comes before the character check, so an escaped delimiter is seen too: "a%2Fb" turns
  // into "a/b" and is refused. The IPv4 test runs on the ASCII form, after any mapping of the
  // name.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return refused("invalid international domain name");
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return refused("invalid domain character");
  if (ends_in_a_number(*ascii)) {
    auto v4 = ipv4_address(*ascii);
    if (!v4) return refused("invalid IPv4 address");
    return Host{*v4, true};
  }
  return Host{*ascii, false};
}

// On success parse_authority always sets the host, though it may be empty for a non-special
// scheme. A missing port means none was written or it was the scheme's default.
struct Authority {
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
};

// "user:pass@host:port"; the user information is dropped.
Result<Authority> parse_authority(std::string_view authority, std::string_view scheme, bool special) {
  // The last '@' ends the user information, so "a@b@host" names "host".
  auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && hostport.empty()) return refused("empty host");
  // Colons inside brackets belong to an IPv6 address. In "[::1]:8080" the port starts at the colon
  // after the ']'.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') in_brackets = true;
    if (hostport[i] == ']') in_brackets = false;
    if (hostport[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = hostport.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos)) return refused("empty host");
  Authority a;
  auto host = parse_host(host_text, special);
  if (!host) return fail(std::move(host).error());
  a.host = std::move(*host);
  if (colon != std::string_view::npos) {
    std::string_view digits = hostport.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!ascii_digit(c)) return refused("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so `value` cannot overflow however long the port text is.
      // Leading zeros do no harm: "0080" is 80, which for "ws" then counts as the default.
      if (value > 65535) return refused("port number out of range");
    }
    // An empty port, or the scheme's own, counts as none.
    if (!digits.empty() && default_port(scheme) != value) a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }

// The escaped spellings count as dots too; otherwise "%2e%2e" would stay in the path as an
// ordinary segment.
bool double_dot(std::string_view s) {
  auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a URL with an authority: dot segments resolved, the rest
// percent-encoded; "/" when empty.
std::string serialize_path(std::string path, bool special) {
  if (special)
    for (auto& c : path)
      if (c == '\\') c = '/';
  if (path.empty()) return "/";
  // A path that is not empty starts with a slash here, because the authority ends only at a slash,
  // '?' or '#'. Dropping that slash avoids an empty first segment; `path` has to stay unchanged
  // while the views into it are used.
  auto segments_in = split(std::string_view(path).substr(1), '/');
  std::vector<std::string> segments;
  for (std::size_t i = 0; i < segments_in.size(); ++i) {
    bool last = i + 1 == segments_in.size();
    auto seg = segments_in[i];
    if (double_dot(seg)) {
      // A ".." at the root has nothing to remove and is ignored. As the last segment it leaves an
      // empty one behind, which keeps the trailing slash: "/a/b/.." becomes "/a/", and "/a/b/../c"
      // becomes "/a/c".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, path_set));
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

bool slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

}  // namespace

namespace {

// UTS #46 with the browser's settings: non-transitional (ß and ς stay
// themselves), the joiner and bidi rules checked, the STD3 rules not (the
// host parser refuses the forbidden characters itself).
const UIDNA* browser_idna() {
  // Opened once, on first use, and shared by all callers for the life of the process; ICU allows
  // concurrent use of it. A failed opening is remembered as null, and uts46_to_ascii then refuses
  // every name it is given.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// Browsers check neither hyphens nor DNS lengths: a label such as "-x" or
// "ab--c", an empty label or a long name is theirs to accept. Every other
// finding (a disallowed code point, a broken bidi or joiner rule, bad
// Punycode) refuses the name.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  const UIDNA* idna = browser_idna();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  // A first pass that runs out of room still returns the length needed, and the second pass uses a
  // buffer of exactly that size. Lacking room for the closing NUL is only a warning in ICU, which
  // U_FAILURE does not count.
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // ICU reports trouble with the call in `status` and trouble with the name in info.errors, so a
    // successful status alone does not mean the name is valid.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Gives the lower-case ASCII form, or nothing when the name is empty, holds a NUL or fails the
// mapping. It does not look for characters such as '/' or '%' in a plain name; parse_host does
// that on the result.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.empty() || domain.find('\0') != std::string_view::npos) return std::nullopt;
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  // A label starting with "xn--" goes through ICU even when the whole name is ASCII, because its
  // Punycode has to be validated.
  for (auto label : split(domain, '.')) punycode = punycode || lower(label.substr(0, 4)) == "xn--";
  // A plain ASCII name only changes case.
  if (ascii && !punycode) return lower(domain);
  auto result = uts46_to_ascii(std::string(domain));
  // A name made only of characters the mapping drops, such as soft hyphens, comes back empty
  // without an error that is kept, so emptiness is tested here.
  if (!result || result->empty()) return std::nullopt;
  return lower(*result);
}

Result<RelayUrl> parse_relay_url(std::string_view raw) {
  std::string input = strip_pasted_whitespace(raw);
  // The views below all point into `input`, so it must live until the end; whatever goes into
  // `url` is copied.
  std::string_view in = input;
  std::size_t i = 0;
  if (in.empty() || !ascii_alpha(in[0])) return refused("relative URL without a base");
  while (i < in.size() && (ascii_alpha(in[i]) || ascii_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    ++i;
  // A bare "relay.example" has no colon and is refused here. "relay.example:443" passes with
  // "relay.example" as its scheme and no host, and relay_target later rejects it.
  if (i == in.size() || in[i] != ':') return refused("relative URL without a base");

  RelayUrl url;
  url.scheme = lower(in.substr(0, i));
  const bool special = is_special(url.scheme);
  std::string_view rest = in.substr(i + 1);

  // Where the authority is, if any, and what follows it.
  std::optional<std::string_view> authority;
  if (url.scheme == "file") {
    // Unlike the other special schemes, "file" needs two slashes before a host; with fewer, the
    // host stays unset.
    if (rest.size() >= 2 && slash(rest[0], true) && slash(rest[1], true)) authority = rest.substr(2);
  } else if (special) {
    // Any number of slashes, even none: "wss:relay.example" names a host.
    std::size_t skip = 0;
    while (skip < rest.size() && slash(rest[skip], true)) ++skip;
    authority = rest.substr(skip);
  } else if (rest.substr(0, 2) == "//") {
    authority = rest.substr(2);
  }

  std::string_view after = rest;
  if (authority) {
    // The authority is cut off before anything looks for '@' or ':', so those characters in the
    // path or query cannot be mistaken for user information or a port.
    std::size_t end = 0;
    while (end < authority->size()) {
      char c = (*authority)[end];
      if (slash(c, special) || c == '?' || c == '#') break;
      ++end;
    }
    after = authority->substr(end);
    std::string_view text = authority->substr(0, end);
    if (url.scheme == "file") {
      // A file URL may name no host; "localhost" is the same as none.
      if (!text.empty()) {
        // The whole text is taken as the host, so a port or user information is refused here as a
        // forbidden character.
        auto host = parse_host(text, true);
        if (!host) return fail(std::move(host).error());
        url.host = host->text == "localhost" ? std::string() : host->text;
        url.host_is_ip = host->is_ip;
      } else {
        url.host = std::string();
      }
    } else {
      auto a = parse_authority(text, url.scheme, special);
      if (!a) return fail(std::move(a).error());
      url.host = a->host->text;
      url.host_is_ip = a->host->is_ip;
      url.port = a->port;
    }
  }

  // The fragment never reaches the relay.
  after = after.substr(0, after.find('#'));
  // With the fragment already cut, a '?' inside it cannot start a query.
  auto question = after.find('?');
  std::string_view path = after.substr(0, question);
  // Without an authority the path is discarded and the target is just "/".
  url.target = authority ? serialize_path(std::string(path), special) : "/";
  if (question != std::string_view::npos)
    url.target += "?" + percent_encode(after.substr(question + 1), [special](unsigned char c) {
      return query_set(c, special);
    });
  return url;
}

// Turns a parsed URL into what a connection needs: host, port, request target and Host header. An
// unset host and an empty one are refused alike.
Result<RelayTarget> relay_target(const RelayUrl& url, UrlRule rule) {
  if (!url.host || url.host->empty()) return fail("No host in relay URL");
  RelayTarget t;
  t.scheme = url.scheme;
  t.host = *url.host;
  t.host_is_ip = url.host_is_ip;
  t.target = url.target;
  if (url.port) {
    t.port = *url.port;
  } else if (rule == UrlRule::Direct) {
    if (url.scheme == "ws") t.port = 80;
    else if (url.scheme == "wss") t.port = 443;
    else return fail("unsupported scheme: " + url.scheme);
  } else {
    auto port = default_port(url.scheme);
    if (!port) return fail("No port for relay URL");
    t.port = *port;
  }
  // The header needs brackets around an IPv6 address to set its colons apart from the port, while
  // t.host stays bare.
  bool ipv6 = t.host_is_ip && t.host.find(':') != std::string::npos;
  t.host_header = ipv6 ? "[" + t.host + "]" : t.host;
  if (url.port) t.host_header += ":" + std::to_string(*url.port);
  return t;
}

}  // namespace halvorstine::relays

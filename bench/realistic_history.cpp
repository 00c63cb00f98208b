/*
 * Builds an invented chat history from one seeded pseudo-random generator. The generator is passed
 * by reference through the helpers that draw from it, so adding or removing a draw changes
 * whatever is generated after it. For each record the main loop moves a running clock on, chooses
 * between system note, incoming and outgoing, composes a text from the word lists, and now and
 * then turns the record into a file row. The requested count sets just the reserved space and the
 * end of the loop, never a draw, which is why a short history is the beginning of a longer one.
 */
#include "bench/realistic_history.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace halvorstine::bench {

namespace {

using messaging::FileMeta;
using messaging::IncomingMessage;

// splitmix64: small, fast, and the same sequence on every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Steps the state by an odd constant, so it passes through all 2^64 values before repeating,
  // then mixes a copy of it. The unsigned arithmetic wraps by definition.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // From 0 to n - 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // True with the chance of `per_mille` in 1000.
  bool chance(unsigned per_mille) { return below(1000) < per_mille; }
  // N must be above 0, since below takes the remainder by it. The result refers into the array,
  // not to a copy.
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  // The whole state: a copied Random would repeat the same sequence, so helpers take it by
  // reference.
  std::uint64_t state_;
};

// Repeating a word raises its chance: "the" stands here twice. Keep the size in step with the
// list, as missing entries would become empty words.
constexpr std::array<std::string_view, 64> kEnglish = {
    "the",     "a",        "meeting", "tomorrow", "lunch",  "report", "we",      "should", "could",   "maybe",
    "train",   "late",     "office",  "call",     "me",     "when",   "you",     "are",    "back",    "home",
    "weekend", "plans",    "dinner",  "tonight",  "thanks", "for",    "sending", "photos", "great",   "idea",
    "let's",   "meet",     "at",      "station",  "after",  "work",   "did",     "see",    "news",    "about",
    "project", "deadline", "moved",   "to",       "Friday", "I",      "think",   "so",     "really",  "sorry",
    "forgot",  "the",      "keys",    "again",    "coffee", "first",  "then",    "budget", "numbers", "look",
    "fine",    "just",     "landed",  "okay"};

constexpr std::array<std::string_view, 64> kGerman = {
    "ich",         "du",         "wir",        "morgen",     "früh",        "Grüße",
    "aus",         "München",    "schön",      "dass",       "es",          "klappt",
    "Besprechung", "verschoben", "auf",        "Donnerstag", "Mittagessen", "um",
    "zwölf",       "Uhr",        "bitte",      "kurz",       "Bescheid",    "geben",
    "später",      "Zug",        "Verspätung", "über",       "Straße",      "Bäckerei",
    "Käse",        "für",        "Wochenende", "Pläne",      "gemütlich",   "Abendessen",
    "heute",       "Fußball",    "Größe",      "Tschüss",    "danke",       "Fotos",
    "tolle",       "Idee",       "Büro",       "Schlüssel",  "vergessen",   "schon",
    "wieder",      "Kaffee",     "zuerst",     "dann",       "Zahlen",      "sehen",
    "gut",         "aus",        "gerade",     "gelandet",   "natürlich",   "Entschuldigung",
    "Äpfel",       "Öl",         "ungefähr",   "Mädchen"};

// Single code points, flags, skin tones, joined sequences and a variation
// selector: 4 to 25 bytes of UTF-8 each.
constexpr std::array<std::string_view, 16> kEmoji = {"\U0001F44D",
                                                     "\U0001F602",
                                                     "\U0001F389",
                                                     "\u2764\uFE0F",
                                                     "\U0001F60A",
                                                     "\U0001F64F",
                                                     "\U0001F914",
                                                     "\U0001F525",
                                                     "\U0001F44D\U0001F3FD",
                                                     "\U0001F1E9\U0001F1EA",
                                                     "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                                     "\u2615",
                                                     "\U0001F37B",
                                                     "\U0001F680",
                                                     "\U0001F605",
                                                     "\U0001F3B6"};

constexpr std::array<std::string_view, 3> kEnd = {".", "?", "!"};

// The label only views its text, so it must point to something that outlives the contact, such as
// a literal. The key stays the same for all of a contact's messages.
struct Contact {
  std::string_view label;
  std::string key;
};

// 64 digits, the length of 32 bytes in hex, with one draw for each. It serves for public keys and
// for file hashes, so a hash here is not computed from any content.
std::string hex_key(Random& r) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (char& c : out) c = kHex[r.below(16)];
  return out;
}

// Appends 3 to 11 words to what `out` already holds. A comma follows a word with a chance of 6 %,
// but not the last one, where the end mark goes.
void sentence(Random& r, bool german, std::string& out) {
  const std::size_t words = 3 + r.below(9);
  for (std::size_t i = 0; i < words; ++i) {
    std::string_view w = german ? r.pick(kGerman) : r.pick(kEnglish);
    if (i > 0) out += ' ';
    std::size_t at = out.size();
    out += w;
    // Only ASCII letters are raised: "lunch" becomes "Lunch", while "über" starts with a byte
    // outside a to z and stays as it is.
    if (i == 0 && out[at] >= 'a' && out[at] <= 'z') out[at] = static_cast<char>(out[at] - 'a' + 'A');
    if (i + 1 < words && r.chance(60)) out += ',';
  }
  out += r.pick(kEnd);
}

// The language is drawn once, so a message doesn't mix the two word lists.
std::string message_text(Random& r) {
  const bool german = r.chance(500);
  std::string text;
  if (r.chance(15)) {
    // A long one: paragraphs of sentences, 1 to 4.5 kB.
    const std::size_t length = 1000 + r.below(3500);
    // Stops at the first sentence that reaches the target, so the text can run a little past it.
    // Length is counted in bytes, and an umlaut takes two.
    while (text.size() < length) {
      if (!text.empty()) text += r.chance(250) ? "\n\n" : " ";
      sentence(r, german, text);
    }
  } else {
    const std::size_t sentences = 1 + r.below(2);
    for (std::size_t i = 0; i < sentences; ++i) {
      if (i > 0) text += ' ';
      sentence(r, german, text);
    }
  }
  if (r.chance(300)) {
    const std::size_t count = 1 + r.below(3);
    // One in five of the messages with emoji has them in front, the others at the end.
    const bool in_front = r.chance(200);
    std::string emoji;
    for (std::size_t i = 0; i < count; ++i) emoji += r.pick(kEmoji);
    text = in_front ? emoji + " " + text : text + " " + emoji;
  }
  return text;
}

// Picks the unit by size: 500 gives "500 B", 1536 gives "1.5 KiB".
std::string size_text(std::uint64_t size) {
  char buf[32];
  if (size < 1024) return std::to_string(size) + " B";
  if (size < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(size) / 1024);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(size) / (1024 * 1024));
  return buf;
}

constexpr std::array<std::string_view, 8> kFileNames = {"Bericht", "photo", "Rechnung", "slides",
                                                        "Urlaub",  "notes", "Vertrag",  "scan"};
constexpr std::array<std::string_view, 6> kFileTypes = {".pdf", ".jpg", ".png", ".docx", ".zip", ".txt"};

// Needs the direction already set, and replaces the text drawn before. The record's index makes
// the file name unique within the history, and the row's text and its metadata state the same name
// and size.
void make_file_row(Random& r, std::size_t i, IncomingMessage& m) {
  const bool received = m.direction == "incoming";
  std::string name = std::string(r.pick(kFileNames)) + "-" + std::to_string(i) + std::string(r.pick(kFileTypes));
  const std::uint64_t size = 200 + r.below(5 * 1024 * 1024);
  m.kind = "file";
  m.plaintext = std::string(received ? "received " : "sent ") + name + " (" + size_text(size) + ")";
  FileMeta meta;
  meta.filename = name;
  meta.size = size;
  meta.sha256_hex = hex_key(r);
  if (received) {
    meta.saved_path = "/home/user/Downloads/Halvorstine/" + name;
    meta.sha256_ok = true;
  }
  m.file_meta = std::move(meta);
}

// Hours wrap at midnight: 90,061 seconds are 25 h 1 min 1 s and give "01:01:01".
std::string time_of_day(std::uint64_t seconds) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600 % 24),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return buf;
}

}  // namespace

std::vector<IncomingMessage> realistic_history(std::size_t records) {
  Random r(0x48616C766F72ull);
  std::array<Contact, 3> contacts = {Contact{"bob", hex_key(r)}, Contact{"Carla", hex_key(r)},
                                     Contact{"Jürgen", hex_key(r)}};
  std::vector<IncomingMessage> out;
  out.reserve(records);
  std::uint64_t clock = 8 * 3600;
  for (std::size_t i = 0; i < records; ++i) {
    // Moves on by 1 to 600 seconds. Timestamps carry no date, so over several days they start
    // again from 00 and just the position in the list tells the order.
    clock += 1 + r.below(600);
    IncomingMessage m;
    m.timestamp = time_of_day(clock);
    m.sig_ok = true;
    m.kind = "text";
    if (r.chance(5)) {
      m.direction = "system";
      m.sender_label = "\u00B7";
      m.plaintext = r.chance(500) ? "listening on 1 relay(s)" : "relay disconnected: connection reset by peer";
    } else if (r.chance(500)) {
      const Contact& c = r.pick(contacts);
      m.direction = "incoming";
      m.sender_label = std::string(c.label);
      m.sender_pub_hex = c.key;
      m.plaintext = message_text(r);
    } else {
      m.direction = "outgoing";
      m.sender_label = "you";
      m.plaintext = message_text(r);
    }
    // Comes after the branches because the row depends on the direction. System notes skip the
    // draw altogether.
    if (m.direction != "system" && r.chance(10)) make_file_row(r, i, m);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace halvorstine::bench

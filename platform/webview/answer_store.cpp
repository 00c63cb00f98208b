/*
 * Keeps texts in memory under random references until they are fetched once, and cuts a JSON list
 * into smaller lists. The parts of one answer are stored and dropped as a group, though each has
 * its own reference. A mutex guards the stored answers, and the oldest answer gives way when the
 * store is full.
 */
#include "platform/webview/answer_store.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace halvorstine::webview {

namespace {

std::string random_reference() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // runs until all 16 are filled. They become 32 hex digits.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: nothing here can go on safely
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

std::string AnswerStore::keep(std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  return keep_parts(std::move(one)).front();
}

// Returns one reference per part, in the same order. References are made before the lock is taken,
// so other threads wait only for the insertion.
std::vector<std::string> AnswerStore::keep_parts(std::vector<std::string> parts) {
  std::vector<std::string> references;
  std::vector<Part> answer;
  for (auto& text : parts) {
    references.push_back(random_reference());
    answer.emplace_back(references.back(), std::move(text));
  }
  std::lock_guard lock(mutex_);
  // The limit counts answers, not parts, and dropping the oldest makes all its remaining
  // references unknown.
  if (kept_.size() >= kMaxKept) kept_.pop_front();
  kept_.push_back(std::move(answer));
  return references;
}

// Each reference works once; an unknown, used or dropped one gives nullopt.
std::optional<std::string> AnswerStore::take(std::string_view reference) {
  std::lock_guard lock(mutex_);
  for (auto answer = kept_.begin(); answer != kept_.end(); ++answer) {
    for (auto part = answer->begin(); part != answer->end(); ++part) {
      if (part->first != reference) continue;
      // The text is moved out before its part is erased. Erasing invalidates the iterators, so the
      // function returns without continuing the loops.
      std::string text = std::move(part->second);
      answer->erase(part);
      if (answer->empty()) kept_.erase(answer);
      return text;
    }
  }
  return std::nullopt;
}

void AnswerStore::clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
}

std::size_t AnswerStore::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace halvorstine::webview

namespace halvorstine::webview {

// Cuts hold the positions of commas in the text. For "[1,2,3]" with cuts 2 and 4 the result is
// "[1]", "[2]" and "[3]". Only the character at a cut is checked, so the caller must pick commas
// between top-level elements. If any cut does not fit, the whole text comes back as one part.
std::vector<std::string> cut_json_list(std::string text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> parts;
  bool cuttable = !cuts.empty() && text.size() >= 2 && text.front() == '[' && text.back() == ']';
  for (std::size_t k = 0; cuttable && k < cuts.size(); ++k) {
    const std::size_t at = cuts[k];
    // These bounds keep every part non-empty and the cuts in ascending order; two cuts side by
    // side would leave nothing between them.
    cuttable = at > 1 && at + 2 < text.size() && text[at] == ',' && (k == 0 || at > cuts[k - 1] + 1);
  }
  if (!cuttable) {
    parts.push_back(std::move(text));
    return parts;
  }
  std::size_t from = 1;  // after the opening bracket or a cut's comma
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    // After the last cut, the final part runs up to the closing bracket, which is why the loop
    // makes one more pass than there are cuts.
    const std::size_t to = k < cuts.size() ? cuts[k] : text.size() - 1;
    std::string part;
    part.reserve(to - from + 2);
    part += '[';
    part.append(text, from, to - from);
    part += ']';
    parts.push_back(std::move(part));
    from = to + 1;
  }
  return parts;
}

}  // namespace halvorstine::webview

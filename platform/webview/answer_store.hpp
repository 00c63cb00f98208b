#pragma once
// Large answers for the page, kept until the page fetches them from the
// app's own scheme. The reply to the script message then carries only a
// reference: an answer of tens of megabytes (the load of a long history)
// passed through the reply would be turned into a script value and back on
// the window's main thread, which holds the window for most of a second;
// fetched, its bytes go to the page as a response body.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorstine::webview {

// Where the page fetches an answer: this path and the reference.
inline constexpr std::string_view kAnswerPath = "/__answer/";

class AnswerStore {
 public:
  // Answers from this length on go by reference.
  static constexpr std::size_t kByReferenceFrom = 256 * 1024;
  // At most this many wait for the page; the oldest goes first.
  static constexpr std::size_t kMaxKept = 8;

  // Keeps the text; gives its reference, 32 hex digits from the system's
  // random source, so that no page can guess another answer's.
  std::string keep(std::string text);
  // Keeps the parts of one answer, each under its own reference (given in
  // the parts' order); they count as one answer towards the limit.
  std::vector<std::string> keep_parts(std::vector<std::string> parts);
  // The text kept under the reference, taken out (an answer is fetched
  // once), or nothing.
  std::optional<std::string> take(std::string_view reference);
  // A new page: what the old one did not fetch goes.
  void clear();
  // How many answers wait (an answer in parts counts once, until its last
  // part is taken).
  std::size_t size() const;

 private:
  using Part = std::pair<std::string, std::string>;  // reference, text
  mutable std::mutex mutex_;
  std::deque<std::vector<Part>> kept_;  // the parts of each answer; oldest answer first
};

// A long list answer goes in parts, so that the page can parse each in a
// task of its own (one text of tens of megabytes holds it for a second) and
// show the newest elements before the oldest are in: the compact JSON text
// of a list cut at the given commas between its elements (ascending
// offsets) into lists that together hold its elements in order. The cuts
// come from the writer of the text; a cut that is no comma, or out of
// order, leaves the text whole, as the one part.
std::vector<std::string> cut_json_list(std::string text, const std::vector<std::size_t>& cuts);

}  // namespace halvorstine::webview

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
  // The text kept under the reference, taken out (an answer is fetched
  // once), or nothing.
  std::optional<std::string> take(std::string_view reference);
  // A new page: what the old one did not fetch goes.
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> kept_;  // reference, text; oldest first
};

}  // namespace halvorstine::webview

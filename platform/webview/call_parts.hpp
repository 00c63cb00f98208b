#pragma once
// A long call of the page (the save of a long history is tens of megabytes)
// comes as several messages: posting it as one message holds the page's
// thread for seconds, so the page's bridge sends it in parts with a turn for
// the page between two of them. Each part is a message of its own:
//
//   "\x1e" <id> " " <flag> "\n" <text>
//
// <id> is a decimal number that the page gives the call, <flag> is "+" when
// more parts follow and "." on the last one, and <text> is the next piece of
// the call's JSON text. No JSON text starts with "\x1e", so a message without
// it is a whole call as before. Messages of one page arrive in the order the
// page posted them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace halvorstine::webview {

inline constexpr char kCallPartMark = '\x1e';

// Whether a message is a part of a long call rather than a whole call.
inline bool is_call_part(std::string_view message) { return !message.empty() && message.front() == kCallPartMark; }

class CallParts {
 public:
  // Takes a part. Gives the whole call's text once its last part is in,
  // nothing while more are to come, or an error for a part that is not one
  // (the call it names is then dropped).
  Result<std::optional<std::string>> add(std::string_view part);

  // The same, with the whole call as its parts' texts in order: joining
  // tens of megabytes is left to whoever reads the call (off the window's
  // main thread), and no part grows a buffer that is copied as it grows.
  using Pieces = std::vector<std::string>;
  Result<std::optional<Pieces>> add_piece(std::string_view part);

  // The page went away (a reload, a navigation): the parts of its calls that
  // never finished are dropped.
  void clear() { calls_.clear(); }

  std::size_t unfinished() const { return calls_.size(); }

 private:
  std::map<std::uint64_t, Pieces> calls_;
};

}  // namespace halvorstine::webview

/*
 * Puts long calls back together from their parts, with the unfinished ones held in a map by call
 * number. add_piece checks a part's head and collects its text; add builds on it and joins the
 * finished pieces into one string.
 */
#include "platform/webview/call_parts.hpp"

#include <charconv>
#include <utility>

namespace halvorstine::webview {

Result<std::optional<std::string>> CallParts::add(std::string_view part) {
  auto pieces = add_piece(part);
  if (!pieces) return fail(std::move(pieces).error());
  if (!pieces->has_value()) return std::optional<std::string>();
  // Summing the sizes first lets the joined text be allocated once.
  std::size_t size = 0;
  for (const auto& p : **pieces) size += p.size();
  std::string whole;
  whole.reserve(size);
  for (const auto& p : **pieces) whole += p;
  return std::optional<std::string>(std::move(whole));
}

Result<std::optional<CallParts::Pieces>> CallParts::add_piece(std::string_view part) {
  const auto malformed = [] { return fail("IPC refused: malformed call part"); };
  if (!is_call_part(part)) return malformed();
  const std::size_t end_of_head = part.find('\n');
  if (end_of_head == std::string_view::npos) return malformed();
  // For "\x1e7 +\nabc" the head is "7 +", the digits are "7" and the text is "abc".
  const std::string_view head = part.substr(1, end_of_head - 1);
  const std::string_view text = part.substr(end_of_head + 1);

  // "<id> <flag>", the id plain decimal digits.
  if (head.size() < 3 || head[head.size() - 2] != ' ') return malformed();
  const char flag = head.back();
  const std::string_view digits = head.substr(0, head.size() - 2);
  std::uint64_t id = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole field must be consumed: "7x" stops early and an id beyond 64 bits gives an error
  // code.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return malformed();
  if (flag != '+' && flag != '.') {
    calls_.erase(id);
    return malformed();
  }

  // The first part of a call creates its entry here.
  Pieces& call = calls_[id];
  call.emplace_back(text);
  if (flag == '+') return std::optional<Pieces>();
  Pieces whole = std::move(call);
  calls_.erase(id);
  return std::optional<Pieces>(std::move(whole));
}

}  // namespace halvorstine::webview

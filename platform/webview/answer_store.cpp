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
  std::string reference = random_reference();
  std::lock_guard lock(mutex_);
  if (kept_.size() >= kMaxKept) kept_.pop_front();
  kept_.emplace_back(reference, std::move(text));
  return reference;
}

std::optional<std::string> AnswerStore::take(std::string_view reference) {
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first != reference) continue;
    std::string text = std::move(it->second);
    kept_.erase(it);
    return text;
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

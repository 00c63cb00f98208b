#pragma once
// The page's calls arrive on the window's main thread as JSON text. Reading a
// large one there (a save of a long history is tens of megabytes) would stall
// the window, so such a call is read on a thread of its own and then handed
// back to the main thread; a small call with no other call ahead of it is
// read at once. Either way the calls reach their handler on the main thread
// in the order in which they arrived.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/serial_worker.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::webview {

// One call: {"cmd": name, "args": value}; "args" may be left out (an empty
// object then).
struct PageCall {
  std::string command;
  json::Json args;
};

// The call in a text, or nothing when the text is no call.
std::optional<PageCall> read_page_call(std::string_view text);

// A call's text, kept in the memory it came in (the web engine's copy is
// taken over, not copied again on the main thread), or as the texts of its
// parts, joined only where the call is read.
class CallText {
 public:
  using Release = void (*)(void*);
  // Takes over `size` bytes at `data`, which `release` frees.
  CallText(char* data, std::size_t size, Release release) : data_(data, release), size_(size) {}
  explicit CallText(std::string text) : owned_(std::move(text)), size_(owned_.size()) {}
  explicit CallText(std::vector<std::string> pieces);
  // The whole text; the pieces are joined at the first call.
  std::string_view view();
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char, Release> data_{nullptr, nullptr};
  std::vector<std::string> pieces_;
  std::string owned_;
  std::size_t size_;
};

class CallReader {
 public:
  // Runs a function on the main thread later, after the ones handed over
  // before it (the main loop's queue).
  using ToMain = std::function<void(std::function<void()>)>;
  // Takes a call, or nothing for a text that is no call; on the main thread.
  using Handler = std::function<void(std::optional<PageCall>)>;

  // Calls of at most this many bytes may be read on the main thread.
  static constexpr std::size_t kReadAtOnceLimit = 64 * 1024;

  explicit CallReader(ToMain to_main);
  ~CallReader();
  CallReader(const CallReader&) = delete;
  CallReader& operator=(const CallReader&) = delete;

  // Main thread only: a call's text has arrived; `handler` gets it, at once
  // or from the main loop.
  void arrived(CallText text, Handler handler);

 private:
  // Calls handed to the reader whose handler has not run yet; touched on
  // the main thread only.
  struct InFlight {
    std::size_t count = 0;
  };
  std::shared_ptr<const ToMain> to_main_;
  std::shared_ptr<InFlight> in_flight_;
  SerialWorker reader_{"page-calls"};  // last: its thread ends first
};

}  // namespace halvorstine::webview

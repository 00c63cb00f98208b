/*
 * Turns the text of a page's call into a command and its arguments, on the main thread or on a
 * worker. CallText owns the bytes until they are parsed, and CallReader picks the thread and keeps
 * the calls in order.
 */
#include "platform/webview/call_reader.hpp"

#include <utility>

namespace halvorstine::webview {

std::optional<PageCall> read_page_call(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return std::nullopt;
  PageCall call{cmd->get<std::string>(), json::Json::object()};
  // Moved out, not copied: the arguments may be tens of megabytes.
  if (auto args = parsed->find("args"); args != parsed->end()) call.args = std::move(*args);
  return call;
}

CallText::CallText(std::vector<std::string> pieces) : pieces_(std::move(pieces)), size_(0) {
  for (const auto& p : pieces_) size_ += p.size();
}

std::string_view CallText::view() {
  // Text taken over from outside is viewed in place, without a copy.
  if (data_) return {data_.get(), size_};
  if (!pieces_.empty()) {
    owned_.reserve(size_);
    for (auto& p : pieces_) {
      owned_ += p;
      // Swapping with an empty string frees each piece once it is copied, so the pieces and the
      // joined text are not both held in full.
      std::string().swap(p);
    }
    pieces_.clear();
  }
  return owned_;
}

CallReader::CallReader(ToMain to_main)
    : to_main_(std::make_shared<const ToMain>(std::move(to_main))), in_flight_(std::make_shared<InFlight>()) {}

CallReader::~CallReader() = default;

void CallReader::arrived(CallText text, Handler handler) {
  // A 100-byte call that arrives while a large one is being read queues behind it; read at once,
  // it would overtake.
  if (in_flight_->count == 0 && text.size() <= kReadAtOnceLimit) {
    handler(read_page_call(text.view()));
    return;
  }
  ++in_flight_->count;
  // The job is kept in a std::function, which wants to be copyable: the text
  // rides along in a shared pointer.
  auto owned = std::make_shared<CallText>(std::move(text));
  reader_.post([to_main = to_main_, in_flight = std::weak_ptr<InFlight>(in_flight_), owned = std::move(owned),
                handler = std::move(handler)]() mutable {
    auto call = read_page_call(owned->view());
    // Frees the text on the worker thread, before the main thread gets the call.
    owned.reset();
    (*to_main)([in_flight, call = std::move(call), handler = std::move(handler)]() mutable {
      // The main loop may run this after the reader is gone; the weak pointer then gives nothing
      // and only the count is skipped.
      if (auto count = in_flight.lock()) --count->count;
      handler(std::move(call));
    });
  });
}

}  // namespace halvorstine::webview

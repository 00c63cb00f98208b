#pragma once
// GTK and WebKit objects may be touched only on the thread that runs the GLib
// main loop. Work from other threads (the asynchronous runtime) is handed
// over through these.
#include <functional>
#include <future>
#include <type_traits>

namespace halvorstine::webview {

// Called once by the thread that will run the main loop, before anything
// else of this library.
void mark_main_thread();
bool on_main_thread();

// Runs `fn` on the main loop: at once when called there, otherwise queued in
// call order.
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main loop and waits for its result. Never call it from a
// task that the main thread itself waits for.
template <class F>
auto call_on_main(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  run_on_main([done, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return result.get();
}

}  // namespace halvorstine::webview

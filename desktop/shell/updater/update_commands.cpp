#include "desktop/shell/updater/update_commands.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <thread>

#include "desktop/shell/updater/updater.hpp"

namespace halvorstine::shell {
namespace {

using Answer = std::shared_ptr<Result<json::Json>>;

// Runs `body` on a new thread; the task resumes on its executor with the result.
async::Task<Result<json::Json>> on_own_thread(std::function<Result<json::Json>()> body) {
  auto executor = co_await boost::asio::this_coro::executor;
  Answer answer = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Answer)>(
      [body = std::move(body), executor](auto handler) mutable {
        std::thread([body = std::move(body), executor, handler = std::move(handler)]() mutable {
          // An exception must not leave this thread: it would end the
          // program, and the waiting task would never resume.
          Answer result;
          try {
            result = std::make_shared<Result<json::Json>>(body());
          } catch (const std::exception& e) {
            result = std::make_shared<Result<json::Json>>(fail(std::string("update: ") + e.what()));
          } catch (...) {
            result = std::make_shared<Result<json::Json>>(fail("update: unexpected failure"));
          }
          boost::asio::post(executor, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
        }).detach();
      },
      boost::asio::use_awaitable);
  co_return std::move(*answer);
}

}  // namespace

async::Task<Result<json::Json>> check_for_updates_task(AppHandle&) {
  co_return co_await on_own_thread([] { return check_for_updates(updater_settings_from_environment()); });
}

async::Task<Result<json::Json>> install_update_task(AppHandle& app) {
  co_return co_await on_own_thread([&app] {
    return install_update(updater_settings_from_environment(), [&app](int code) { app.exit(code); });
  });
}

}  // namespace halvorstine::shell

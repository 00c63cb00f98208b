/*
 * Makes loggers on demand and keeps them in spdlog's registry, so the level is read once per
 * logger, at its creation.
 */
#include "platform/base/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace halvorstine {

namespace {

spdlog::level::level_enum configured_level() {
  const char* text = std::getenv("HALVORSTINE_LOG");
  if (text == nullptr || *text == '\0') return spdlog::level::off;
  auto level = spdlog::level::from_str(text);
  return level;  // unknown words give "off"
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  // Held across lookup and creation: two threads could otherwise both miss the name, and spdlog
  // throws on registering it twice.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = spdlog::stderr_color_mt(name);
  made->set_level(configured_level());
  return made;
}

}  // namespace halvorstine

#pragma once
// Named loggers. Every logger is silent unless the environment variable
// HALVORSTINE_LOG names a level ("trace", "debug", "info", "warn", "error",
// "critical"); the lines then go to standard error.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace halvorstine {

// The logger called `name`, made on first use with the level that
// HALVORSTINE_LOG gives (or off). Safe to call from any thread.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

}  // namespace halvorstine

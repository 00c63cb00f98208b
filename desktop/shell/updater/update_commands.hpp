#pragma once
// The update commands as tasks of the asynchronous runtime. The download and
// the signature check block, so they run on a thread of their own and the
// task waits for them without holding a worker of the runtime.
#include "desktop/shell/app_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/result.hpp"
#include "platform/json/strict_json.hpp"

namespace halvorstine::shell {

// UpdateInfo: {"available", "version", "release_notes"}.
async::Task<Result<json::Json>> check_for_updates_task(AppHandle& app);
// Installs a newer signed version, then asks `app` to exit with code 0.
async::Task<Result<json::Json>> install_update_task(AppHandle& app);

}  // namespace halvorstine::shell

#pragma once
// Wiping an installation: everything in the data directory goes, then the
// program ends.
#include <filesystem>
#include <system_error>

#include "desktop/shell/app_handle.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::stores {

// Removes `path` and, when it is a directory, everything below it. Symbolic
// links are removed as links: nothing they point to is touched, also when
// one is swapped in while the removal runs.
Result<void, std::error_code> remove_tree_nofollow(const std::filesystem::path& path);

// Appends the audit entry, stops the background work registered in the
// application state (the listener), removes the data directory and asks the
// application to exit with code 0. A failed removal rejects with
// "remove {}: {}" and the program goes on.
Result<void> wipe_all_data(shell::AppHandle& app);

}  // namespace halvorstine::stores

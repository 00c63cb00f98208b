#pragma once
// Wiping an installation: everything in the data directory goes, then the
// program ends.
#include <filesystem>
#include <functional>
#include <system_error>

#include "desktop/shell/app_handle.hpp"
#include "platform/base/result.hpp"

namespace halvorstine::stores {

// Removes `path` and, when it is a directory, everything below it. Symbolic
// links are removed as links: nothing they point to is touched, also when
// one is swapped in while the removal runs.
// The first failure is the one answered, with the system's own cause (a
// file that may not be removed gives EPERM, not "Not a directory"); every
// other entry is still removed.
Result<void, std::error_code> remove_tree_nofollow(const std::filesystem::path& path);

// For tests only: asked before each entry of a tree (the tree itself
// included) is unlinked. An error it answers makes that unlink fail with it,
// as a system does that refuses the removal (an immutable file or
// directory), whoever runs the program.
using RemoveHook = std::function<std::error_code(const std::filesystem::path& entry)>;
void set_remove_hook_for_testing(RemoveHook hook);

// Appends the audit entry, stops the background work registered in the
// application state (the listener), removes the data directory and asks the
// application to exit with code 0. A failed removal rejects with
// "remove {}: {}" and the program goes on.
Result<void> wipe_all_data(shell::AppHandle& app);

}  // namespace halvorstine::stores

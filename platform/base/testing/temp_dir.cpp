/*
 * Gives a test a fresh directory under the system's temporary path and deletes it with its
 * contents on destruction.
 */
#include "platform/base/testing/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>
#include <vector>

namespace halvorstine::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "halvorstine-test-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make files read-only or directories unwritable; undo that first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so they are skipped to leave their targets alone. A directory is opened
    // up before the increment descends into it.
    if (!it->is_symlink()) ::chmod(it->path().c_str(), it->is_directory() ? 0700 : 0600);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace halvorstine::testing

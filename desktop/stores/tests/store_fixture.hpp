/*
 * Gives each store test a private data path, an app handle bound to it, and helpers to plant and
 * read files there.
 */
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/stores/atomic_file.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace halvorstine::stores::test {

// A data directory of its own (not created yet) under a fresh temp dir.
class StoreTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order: data is built from tmp and app from data, so this
  // order must stay.
  halvorstine::testing::TempDir tmp;
  std::filesystem::path data = tmp.path() / "xdg" / "org.halvorstine.test";
  halvorstine::testing::RecordingAppHandle app{data};

  std::filesystem::path file(const char* name) const { return data / name; }
  std::string read(const std::filesystem::path& p) const {
    auto r = read_whole_file(p);
    return r ? *r : std::string("<unreadable>");
  }
  void put(const std::filesystem::path& p, std::string_view text) const {
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_atomic(p, text).ok());
  }
};

}  // namespace halvorstine::stores::test

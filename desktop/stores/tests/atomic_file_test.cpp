// The writer itself is tested in platform/base; here, what the stores make
// of its errors.
#include <gtest/gtest.h>

#include "desktop/stores/atomic_file.hpp"
#include "desktop/stores/tests/store_fixture.hpp"

namespace halvorstine::stores::test {
namespace {

namespace fs = std::filesystem;

// Works directly on files, so the data directory has to exist before each test.
struct AtomicFileTest : StoreTest {
  void SetUp() override { fs::create_directories(data); }
  // Also clears the hook when a test ends early, so that it cannot fail the writes of the next
  // one.
  void TearDown() override { set_write_hook_for_testing(nullptr); }
};

TEST_F(AtomicFileTest, ErrorsAreTheSystemsAndLeaveTheOldContent) {
  auto target = file("keys.json");
  ASSERT_TRUE(create_file_atomic(target, "first").ok());
  auto again = create_file_atomic(target, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), std::errc::file_exists);

  // Fails the write after the new content is written but before the target is replaced, so "first"
  // must survive.
  set_write_hook_for_testing([](WriteStep s, const fs::path&) {
    return s == WriteStep::kContentWritten ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
  });
  auto full = write_file_atomic(target, "third");
  set_write_hook_for_testing(nullptr);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(error_text(full.error()), "No space left on device");

  // A missing parent directory is reported, not created.
  auto missing = write_file_atomic(data / "nope" / "store.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read(target), "first");
}

TEST(DisplayPath, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because "\xffb" would be read as one longer hex escape. EF BF BD is
  // U+FFFD in UTF-8.
  EXPECT_EQ(display_path("/tmp/a\xff" "b"), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(display_path("/tmp/plain"), "/tmp/plain");
}

}  // namespace
}  // namespace halvorstine::stores::test

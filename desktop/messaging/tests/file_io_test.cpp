/*
 * Checks reading a file under a size cap and saving a received one under a free name, on real
 * files in a fresh temporary folder. Reads cover the cap's edge, things that are not regular files
 * and a source whose reported size is wrong. Saves must pick a name that is not taken, neither
 * replace nor follow what is there, and leave nothing behind on failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "desktop/messaging/tests/file_text.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "desktop/messaging/file_io.hpp"
#include "desktop/messaging/files.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
namespace fs = std::filesystem;

namespace {
using test::slurp;
using test::spit;
}  // namespace

class FileIo : public ::testing::Test {
 protected:
  halvorstine::testing::TempDir tmp;
  fs::path dir = tmp.path();
  // Sorted because directory iteration has no fixed order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FileIo, ReadTable) {
  spit(dir / "small.txt", "hello");
  spit(dir / "exact", std::string(1000, 'e'));
  spit(dir / "over", std::string(1001, 'o'));
  spit(dir / "empty", "");
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::optional<std::size_t> size;  // read
    std::optional<ReadFailure::Step> step;
    std::string text;
  };
  // The cap of 1000 is inclusive: 1000 bytes are read, 1001 are refused with both sizes in the
  // text. Each row sets either size or step, and that picks the branch below.
  const Case cases[] = {
      {dir / "small.txt", 5, std::nullopt, ""},
      {dir / "exact", 1000, std::nullopt, ""},
      {dir / "empty", 0, std::nullopt, ""},
      {dir / "over", std::nullopt, ReadFailure::Step::TooLarge, "file too large: 1001 B (max 1000 B)"},
      {dir / "missing", std::nullopt, ReadFailure::Step::Stat,
       "stat " + (dir / "missing").string() + ": No such file or directory"},
      {dir / "fifo", std::nullopt, ReadFailure::Step::Read, "read " + (dir / "fifo").string() + ": not a regular file"},
      {"/dev/zero", std::nullopt, ReadFailure::Step::Read, "read /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = read_file_capped(c.path, 1000);
    if (c.size) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text;
      EXPECT_EQ(r->size(), *c.size);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().step, *c.step) << c.path;
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

TEST_F(FileIo, DirectoryIsNoFile) {
  fs::create_directory(dir / "sub");
  auto r = read_file_capped(dir / "sub", MAX_FILE_BYTES);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "read " + (dir / "sub").string() + ": not a regular file");
}

TEST_F(FileIo, ReadsAtMostCapPlusOneFromAGrowingSource) {
  // /proc files report size 0 and hold more: the read stops one byte past the cap.
  auto r = read_file_capped("/proc/self/maps", 10);
  // More than the cap comes back as a success here: the eleventh byte is how a caller can tell
  // that the source held more than 10.
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->size(), 11u);
}

TEST_F(FileIo, SavesUnderFreeNamesWithoutReplacing) {
  auto first = save_received_file(dir, "a.txt", as_bytes("one"));
  ASSERT_TRUE(first.ok()) << first.error().cause;
  EXPECT_EQ(*first, dir / "a.txt");
  auto second = save_received_file(dir, "a.txt", as_bytes("two"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, dir / "a (2).txt");
  EXPECT_EQ(slurp(dir / "a.txt"), "one");
  EXPECT_EQ(slurp(dir / "a (2).txt"), "two");
  struct stat st;
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  // Only the owner may read or write a received file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), (std::vector<std::string>{"a (2).txt", "a.txt"}));  // no temporary left
}

TEST_F(FileIo, NeverWritesThroughASymbolicLink) {
  fs::path outside = dir / "outside";
  fs::create_directory(outside);
  fs::path folder = dir / "dl";
  fs::create_directory(folder);
  // A link under the wanted name pointing out of the folder, dangling and live.
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (folder / "x.bin").c_str()), 0);
  spit(outside / "existing", "keep");
  ASSERT_EQ(::symlink((outside / "existing").c_str(), (folder / "y.bin").c_str()), 0);

  // x.bin points at nothing, so a check that follows links would call the name free; the link
  // itself must count as taken.
  auto x = save_received_file(folder, "x.bin", as_bytes("payload"));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(*x, folder / "x (2).bin");
  EXPECT_FALSE(fs::exists(outside / "victim"));
  auto y = save_received_file(folder, "y.bin", as_bytes("payload"));
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(*y, folder / "y (2).bin");
  EXPECT_EQ(slurp(outside / "existing"), "keep");
  EXPECT_TRUE(fs::is_symlink(folder / "x.bin"));
}

TEST_F(FileIo, TimeStampedNameAfterNineHundredNinetyNine) {
  spit(dir / "r.pdf", "0");
  // Together with r.pdf this makes 999 taken names, up to "r (999).pdf", so the numbered names
  // have run out and the saves below need another form.
  for (int n = 2; n <= 999; ++n) spit(dir / ("r (" + std::to_string(n) + ").pdf"), "0");
  auto a = save_received_file(dir, "r.pdf", as_bytes("A"));
  auto b = save_received_file(dir, "r.pdf", as_bytes("B"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // the second does not replace the first, even within one second
  EXPECT_EQ(slurp(*a), "A");
  EXPECT_EQ(slurp(*b), "B");
  EXPECT_TRUE(a->filename().string().starts_with("r-"));
}

TEST_F(FileIo, FailedWriteLeavesNothing) {
  Bytes big(100000, 0x5A);
  // The optional lets the save run inside the limit's scope and its result be checked after it.
  std::optional<Result<fs::path, SaveFailure>> saved;
  {
    // 100000 bytes against a limit of 4096, so the save cannot complete.
    test::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    saved.emplace(save_received_file(dir, "big.bin", big));
  }
  const auto& r = *saved;
  ASSERT_FALSE(r.ok());
  // The failure names the path that was wanted, not a temporary one.
  EXPECT_EQ(r.error().path, dir / "big.bin");
  EXPECT_FALSE(r.error().cause.empty());
  EXPECT_TRUE(names().empty());
}

TEST_F(FileIo, MissingFolderFails) {
  auto r = save_received_file(dir / "nope", "a", as_bytes("x"));
  // A missing folder is an error; the save does not create it.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().cause, "No such file or directory");
}

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop/messaging/tests/file_text.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "desktop/messaging/history.hpp"

using namespace halvorstine;
using namespace halvorstine::messaging;
namespace fs = std::filesystem;

namespace {
using test::slurp;
using test::spit;

IncomingMessage row(std::string text, std::string label = "bob") {
  IncomingMessage m;
  m.plaintext = std::move(text);
  m.timestamp = "09:00:00";
  m.sender_label = std::move(label);
  m.sig_ok = true;
  return m;
}
}  // namespace

class History : public ::testing::Test {
 protected:
  halvorstine::testing::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path file = dir / "messages.json";
  std::vector<fs::path> kept_copies() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("messages.json.unreadable-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(History, MissingFileIsEmptyAndNotCreated) {
  auto r = load_history_file(file);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(History, ContentsThatAreNoHistoryLoadEmpty) {
  const char* contents[] = {
      "[]  \n\r\t",
      R"({"plaintext":"a"})",
      R"([{"plaintext":"a","timestamp":"t","sender_label":"s"}])",
      R"([] trailing)",
      "",
      "[{\"plaintext\":\"a\",\"plaintext\":\"b\",\"timestamp\":\"t\",\"sender_label\":\"s\",\"sig_ok\":true}]",
  };
  for (const char* c : contents) {
    spit(file, c);
    auto r = load_history_file(file);
    ASSERT_TRUE(r.ok()) << c;
    EXPECT_TRUE(r->empty()) << c;
  }
}

TEST_F(History, NonUtf8IsAReadError) {
  spit(file, "[\"\xff\"]");
  auto r = load_history_file(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("read " + file.string() + ": ", 0), 0u) << r.error();
}

TEST_F(History, SaveWritesPrettyListWithPrivateMode) {
  ASSERT_TRUE(save_history_file(file, {}).ok());
  EXPECT_EQ(slurp(file), "[]");
  std::vector<IncomingMessage> list = {row("one"), row("two", "you")};
  list[1].direction = "outgoing";
  ASSERT_TRUE(save_history_file(file, list).ok());
  EXPECT_EQ(slurp(file), write_pretty(list));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_history_file(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(History, UnreadableFileIsKeptBeforeASaveReplacesIt) {
  const std::string broken = "[{\"plaintext\": \"precious but cut off";
  spit(file, broken);
  auto loaded = load_history_file(file);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  ASSERT_TRUE(save_history_file(file, {row("new")}).ok());
  auto kept = kept_copies();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), broken);
  EXPECT_EQ(slurp(file), write_pretty({row("new")}));
  // Later saves over our own good file keep no further copies.
  ASSERT_TRUE(save_history_file(file, {row("newer")}).ok());
  EXPECT_EQ(kept_copies().size(), 1u);
}

TEST_F(History, NonUtf8FileIsKeptToo) {
  spit(file, "[\"\xfe\"]");
  ASSERT_TRUE(save_history_file(file, {}).ok());
  ASSERT_EQ(kept_copies().size(), 1u);
  EXPECT_EQ(slurp(kept_copies()[0]), "[\"\xfe\"]");
}

TEST_F(History, ReadableFileWrittenElsewhereIsReplacedWithoutACopy) {
  spit(file, write_pretty({row("from another run")}));
  ASSERT_TRUE(save_history_file(file, {row("x")}).ok());
  EXPECT_TRUE(kept_copies().empty());
}

TEST_F(History, SaveIntoMissingFolderFails) {
  auto r = save_history_file(dir / "missing" / "messages.json", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("write " + (dir / "missing" / "messages.json").string() + ": ", 0), 0u) << r.error();
}

// The search keeps what it read of messages.json while that file stays in
// place, and reads again once anything put another file there or changed
// it: a save, another writer's rename, a rewrite in place.
TEST_F(History, SearchIndexIsKeptOnlyWhileTheFileStaysTheSame) {
  auto found = [&](std::string_view word) {
    auto index = search_index_of(file);
    EXPECT_TRUE(index.ok());
    return index ? (*index)->search(word, std::nullopt, std::nullopt).size() : 0u;
  };
  ASSERT_TRUE(save_history_file(file, {row("alpha one"), row("alpha two")}).ok());
  auto first = search_index_of(file);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->size(), 2u);
  auto again = search_index_of(file);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get()) << "a second search reads the file again";

  // Another file renamed into place, of the same length.
  const fs::path other = dir / "other.json";
  spit(other, write_pretty({row("gamma one"), row("gamma two")}));
  ASSERT_EQ(slurp(other).size(), slurp(file).size());
  fs::rename(other, file);
  EXPECT_EQ(found("alpha"), 0u);
  EXPECT_EQ(found("gamma"), 2u);

  // The same file rewritten in place.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << write_pretty({row("delta")}); }
  EXPECT_EQ(found("gamma"), 0u);
  EXPECT_EQ(found("delta"), 1u);

  // A save.
  ASSERT_TRUE(save_history_file(file, {row("epsilon"), row("epsilon")}).ok());
  EXPECT_EQ(found("delta"), 0u);
  EXPECT_EQ(found("epsilon"), 2u);

  // No file: nothing, and nothing kept from before.
  fs::remove(file);
  EXPECT_EQ(found("epsilon"), 0u);
}

// A save keeps the index of the records it wrote: the first search after
// it reads nothing, and finds what a search of the file finds.
TEST_F(History, ASaveKeepsTheSearchIndexOfWhatItWrote) {
  std::vector<IncomingMessage> list = {row("Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen"), row("hello there", "you"),
                                       row("no kind, no key"), row("received Plan.PDF (3 B)")};
  list[0].kind = "text";
  list[0].sender_pub_hex = std::string(64, 'a');
  list[1].direction = "outgoing";
  list[3].kind = "file";
  list[3].file_meta = FileMeta{"Plan.PDF", 3, std::string("/tmp/Plan.PDF"), std::string(64, 'f'), true};
  ASSERT_TRUE(save_history_file(file, list).ok());
  auto kept = kept_search_index(file);
  ASSERT_NE(kept, nullptr) << "the save kept no index: the next search reads the file again";
  auto read = search_index_of(file);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->get(), kept.get());

  forget_search_index();
  auto from_file = search_index_of(file);
  ASSERT_TRUE(from_file.ok());
  ASSERT_NE(from_file->get(), kept.get());
  const std::pair<const char*, std::optional<std::string>> queries[] = {
      {"gr\xC3\xBC\xC3\x9F" "e", std::nullopt}, {"e", std::nullopt}, {"e", std::string("you")},
      {"plan.pdf", std::nullopt}, {"plan", std::string("bob")}, {"absent", std::nullopt}};
  for (const auto& [query, sender] : queries) {
    auto want = search_records(list, query, sender, std::nullopt);
    EXPECT_EQ(kept->search(query, sender, std::nullopt), want) << query;
    EXPECT_EQ((*from_file)->search(query, sender, std::nullopt), want) << query;
  }
  EXPECT_EQ(kept->size(), list.size());
}

// What a save keeps goes as soon as the file is not the one it wrote.
TEST_F(History, TheIndexKeptByASaveGoesWithItsFile) {
  ASSERT_TRUE(save_history_file(file, {row("alpha")}).ok());
  ASSERT_NE(kept_search_index(file), nullptr);
  spit(dir / "other.json", write_pretty({row("gamma")}));
  fs::rename(dir / "other.json", file);
  EXPECT_EQ(kept_search_index(file), nullptr);
  auto index = search_index_of(file);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ((*index)->search("gamma", std::nullopt, std::nullopt).size(), 1u);
  EXPECT_TRUE((*index)->search("alpha", std::nullopt, std::nullopt).empty());
}

// The search reads messages.json as the load does: a file that is not a
// list of records is an empty history, one that is not UTF-8 an error.
TEST_F(History, SearchIndexOfAFileThatIsNotAHistoryIsEmpty) {
  spit(file, "[{\"plaintext\": \"cut off");
  auto index = search_index_of(file);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ((*index)->size(), 0u);
  spit(file, "[\"\xff\"]");
  auto unreadable = search_index_of(file);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().rfind("read " + file.string() + ": ", 0), 0u) << unreadable.error();
}

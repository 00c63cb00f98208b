// The relay client's reading of international host names, asked again of
// the WHATWG URL Standard's reference implementation (tests/support).
#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/testing/temp_dir.hpp"
#include "platform/json/strict_json.hpp"
#include "relays/relay_url.hpp"
#include "relays/tests/international_hosts.hpp"
#include "tests/support/peers.hpp"

using namespace halvorstine;
using namespace halvorstine::relays;

// One run of the Node script answers for the whole table, and answers are matched to entries by
// position. Each host is then compared three ways: the reference, parse_relay_url and the table's
// own ascii column.
TEST(RelayUrlCrossCheck, InternationalHostsReadAsTheReferenceReadsThem) {
  halvorstine::testing::TempDir dir;
  const auto& table = test::international_hosts();
  json::Json urls = json::Json::array();
  for (const auto& c : table) urls.push_back(std::string("wss://") + c.host + "/");
  const auto input = dir.path() / "urls.json";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before node reads it.
  std::ofstream(input) << json::dump_compact(urls);

  auto out = halvorstine::testing::run_output({"node", (halvorstine::testing::support_dir() / "url_hosts.mjs").string(), input.string()});
  ASSERT_TRUE(out.has_value()) << "the reference implementation did not run";
  auto answers = json::parse_strict(*out);
  // The loop indexes the answers by table position, so a missing or extra one must stop the test
  // here.
  ASSERT_TRUE(answers && answers->is_array() && answers->size() == table.size()) << *out;

  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& reference = (*answers)[i];
    const char* host = table[i].host;
    auto ours = parse_relay_url(urls[i].get<std::string>());
    if (reference.is_null()) {
      // The message reads ours->host only when the expectation fails, which is when ours holds a
      // value.
      EXPECT_FALSE(ours.ok()) << host << " is refused by the reference, read as " << ours->host.value_or("");
      EXPECT_EQ(table[i].ascii, nullptr) << host;
      continue;
    }
    const auto expected = reference.get<std::string>();
    EXPECT_TRUE(ours.ok() && ours->host == expected)
        << host << ": the reference reads " << expected << ", ours " << (ours.ok() ? ours->host.value_or("") : ours.error());
    // The null test comes first because comparing a std::string with a null pointer is undefined.
    EXPECT_TRUE(table[i].ascii != nullptr && expected == table[i].ascii) << host << ": the table is out of date";
  }
}

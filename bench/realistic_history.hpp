#pragma once
// Histories as a long-used installation keeps them, for the benchmarks: a
// conversation in English and German with three contacts, emoji in about
// 30 % of the messages, 1.5 % long messages (a few kilobytes, in
// paragraphs), 1 % file rows and now and then a system note. About 31 MB of
// messages.json per 100,000 records. The same count always gives the same
// records, and a shorter history is the start of a longer one.
#include <cstddef>
#include <vector>

#include "desktop/messaging/message_record.hpp"

namespace halvorstine::bench {

std::vector<messaging::IncomingMessage> realistic_history(std::size_t records);

}  // namespace halvorstine::bench

#pragma once
// Where group messaging meets the messaging pipeline: group traffic leaves
// through the pipeline's send path, and the inbox hands received group
// messages to this subsystem's handlers.
#include "desktop/groups/fan_out.hpp"

namespace halvorstine::groups {

// The send path of the messaging pipeline (seal for the address, publish).
GroupSend pipeline_send();

// Registers the handlers of "MLS-WLC2", "MLS-WLC1" and "MLS-APP1" with the
// inbox; called once at start-up, before the listener runs.
void install_inbox_handlers();

}  // namespace halvorstine::groups

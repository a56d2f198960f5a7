// Long-term memory for every agent runtime: installs the agent set-up's memory hooks (the index
// manager, its background sync and the two memory tools; the flush manager's model; the nightly
// end-of-day summaries and the nightly rewrite of MEMORY.md).
#pragma once

#include "common/clock.h"

namespace kiv {

// `clock` (borrowed, outliving every memory manager; null: the system clock) dates the daily
// notes and the rewrite.
void install_memory_setup(const Clock* clock = nullptr);

// The stand-alone index rebuild (`--rebuild-memory-index`), run after the configuration was
// loaded: empties the current agent's memory index and embeds its files again. Answers the exit
// status: 0 when done, 1 when it failed (the log says why).
int rebuild_memory_index_entry();

}  // namespace kiv

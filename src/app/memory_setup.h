// Long-term memory for every agent runtime: installs the agent set-up's memory hook (the index
// manager, its background sync and the two memory tools).
#pragma once

namespace kiv {

void install_memory_setup();

// The stand-alone index rebuild (`--rebuild-memory-index`), run after the configuration was
// loaded: empties the current agent's memory index and embeds its files again. Answers the exit
// status: 0 when done, 1 when it failed (the log says why).
int rebuild_memory_index_entry();

}  // namespace kiv

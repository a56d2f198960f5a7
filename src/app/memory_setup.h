// Long-term memory for every agent runtime: installs the agent set-up's memory hook (the index
// manager, its background sync and the two memory tools).
#pragma once

namespace kiv {

void install_memory_setup();

}  // namespace kiv

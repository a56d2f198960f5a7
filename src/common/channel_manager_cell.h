// The process-wide cell that holds the running channel manager.
//
// Start-up registers the one ChannelManager here; the scheduler, the console and the cloud client
// read it to reach live channels. The cell shares ownership, so a reader keeps the manager alive
// while it uses it. Safe for concurrent use.
#pragma once

#include <memory>

namespace kiv {

class ChannelManager;  // the registry of running channels (channel layer)

void set_channel_manager(std::shared_ptr<ChannelManager> manager);
// The registered manager; null before start-up registered one.
std::shared_ptr<ChannelManager> get_channel_manager();

}  // namespace kiv

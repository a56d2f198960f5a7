// Run events a turn sends beside the agent loop's own, by name, for the channels that show them.
#pragma once

#include <string_view>

namespace kiv {

// The conversation store refuses this conversation's writes (they are held and retried); data
// {"message": the notice for the user, "reason": why, e.g. "disk full"}. Sent at most once per
// turn.
inline constexpr std::string_view kConversationUnsavedEvent = "conversation_unsaved";

}  // namespace kiv

// What the agent runtime needs of long-term memory: handing over history that leaves the
// context (trimmed or compacted turns, or the whole history on an overflow) so that its summary
// lands in the daily memory note, and, through a callback, in the history that stays.
//
// The memory subsystem's manager implements MemoryFlusher; the runtime only borrows it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/message.h"

namespace kiv {

// Called with the summary text once it was written to the daily note. Runs later, on the memory
// subsystem's background thread, possibly after the run (and the Agent) that asked for it ended;
// it must not throw.
using ContextSummaryCallback = std::function<void(const std::string& summary)>;

class MemoryFlusher {
 public:
  virtual ~MemoryFlusher() = default;

  // Hands `messages` to memory. `reason` is "trim", "overflow" or another text (it picks the
  // heading of the daily note); `max_messages` 0 means all; `user_id` absent means none.
  // Answers true when a background summary was dispatched (false when every message was flushed
  // already or nothing is left). Never fails and never blocks on the summary. The messages are
  // shared with the running history, which goes on changing: an implementation copies the texts
  // it needs before it returns. `on_summary` may be empty.
  virtual bool flush_memory(const MessageList& messages, const std::optional<std::string>& user_id,
                            std::string_view reason, int max_messages,
                            ContextSummaryCallback on_summary) = 0;
};

}  // namespace kiv

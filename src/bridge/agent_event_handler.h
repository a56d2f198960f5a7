// AgentEventHandler: sits between the agent loop and a turn's own event callback, and shows chat
// channels that cannot draw a live run what the model says before it calls tools.
//
// Channels that render the run stream themselves (the console, streaming cards, the terminal)
// put their callback in the context under `on_event`; for them the handler only passes events on.
// For every other channel the visible text of a model message that ends in tool calls (an
// announcement, a plan, an interim finding) goes out as a chat message of its own, through the
// channel's sending path with its retries. A channel whose traits set
// `interim_texts_before_merging` (personal WeChat: WEIXIN_THINKING_INSTANT_MAX) gets that many
// such texts of a turn at once; later ones are held and sent as one message (joined by a blank
// line) when the model ends a message without tool calls or the run ends, so the merged text
// arrives before the final reply. Reasoning never becomes a message. The notice that the
// conversation is not being saved (kConversationUnsavedEvent) is sent as a message of its own.
//
// Ownership: one handler per turn. The context (which holds the channel, borrowed) must outlive
// the handler; both may be absent (scheduled and delegated turns have no channel).
// Thread-safety: message events ("turn_start", "message_update", "message_end", "agent_end") must
// come from the turn's thread, in order; the handler takes no lock. Other events touch no state
// and are only passed on. A failed interim send is logged and the turn goes on.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/agent_bridge.h"
#include "common/result.h"
#include "message/context.h"
#include "message/interim_sender.h"
#include "message/reply.h"

namespace kiv {

class AgentEventHandler {
 public:
  // Interim texts personal WeChat receives at once in one turn; later ones are merged.
  static constexpr size_t WEIXIN_THINKING_INSTANT_MAX = 7;

  // Both may be absent. The context is borrowed.
  AgentEventHandler(Context* context, AgentEventCallback callback);

  // One run event; `data` is its mapping (anything else counts as an empty one). Relays interim
  // text as described above, then gives the event unchanged to the caller's callback. Sending
  // failures are swallowed; a failure of the caller's callback propagates.
  void handle_event(const std::string& type, const nlohmann::json& data);

  // Interim messages sent in this turn, on a channel that merges them (merged flushes count
  // once).
  size_t sent_count() const { return sent_count_; }

 private:
  void relay(const std::string& text);
  void flush_merge_buffer();
  void send(const std::string& text);
  bool renders_stream_itself() const;

  Context* context_;
  AgentEventCallback callback_;
  InterimSender* channel_ = nullptr;
  // From the channel's traits: interim texts sent at once before the rest are merged.
  std::optional<size_t> merge_after_;
  std::string current_text_;
  size_t sent_count_ = 0;
  std::vector<std::string> merge_buffer_;
};

}  // namespace kiv

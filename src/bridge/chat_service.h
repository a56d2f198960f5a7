// ChatService: one agent turn for the front ends that consume a stream of records instead of a
// Reply (the OpenAI-compatible API, the cloud client's chat, speaking turns served to teammates in
// other processes).
//
// It works on the AgentBridge's per-session runtimes with the channel path's cancel and steering
// keys, team rules and step persistence, translates the run's events into chat chunks handed to a
// sink as they happen, and answers the provider usage of the run.
//
// Chat chunks are JSON objects whose `chunk_type` selects the fields:
//   speaker       agent_id, name, avatar
//   reasoning     delta, segment_id
//   content       delta, segment_id
//   tool_start    tool, arguments, tool_id
//   tool_end      tool_id, tool, status, result, elapsed
//   tool_calls    tool_calls: [{name, arguments, result, status, elapsed, id}]
//   tool_retrieval data
//   artifact      artifact
//   subagent_step card_id, step_id, phase, tool, arguments, status, execution_time, error
//   peer_start    card_id, agent_id, agent_name
//   peer_end      card_id, agent_id, status
// A client lays out one text segment per `segment_id`, with the tool batch that closed it between
// segments.
//
// Turns of one scoped session (agent and session) run one after the other: a second run waits for
// the first to end. A conversation deleted while a turn runs is not brought back by the turn's
// later writes.
//
// Ownership: borrows the AgentBridge, which must outlive the service; the service has no other
// state, so callers may build one per call.
// Thread-safety: run() blocks the calling thread for the whole turn; the sink may be called from
// tool worker threads (calls are serialised by the service).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/llm.h"
#include "agent/protocol/message.h"
#include "common/result.h"

namespace kiv {

class AgentBridge;

// Receives one chat chunk.
using ChatChunkSink = std::function<void(const nlohmann::json& chunk)>;

struct ChatRunOptions {
  // The source channel, stored with a new session and stamped on the model.
  std::string channel_type;
  // The agent owning the conversation; none: the default agent. Must exist and be enabled.
  std::optional<std::string> agent_id;
  // The cancellation key of this request; none: the session's key.
  std::optional<std::string> request_id;
  // The teammate the user named for this turn; its answer is stored in the owner's conversation.
  std::optional<std::string> speaker_agent_id;
  // The conversation's teammates; a given list (even empty) replaces the stored roster.
  std::optional<std::vector<std::string>> members;
  // Messages to run against instead of the runtime's restored history.
  std::optional<MessageList> transcript;
  // Whether the turn is written to the conversation store.
  bool persist = true;
  // (provider, model) serving this one turn.
  std::optional<std::pair<std::string, std::string>> model_override;
  // A permission mode that narrows the session's own for this turn (a hand-off's inherited mode);
  // none: the session's own.
  std::optional<std::string> permission_mode;
};

// Whether the owner's store holds messages of `session_id` (false when it cannot tell). A turn
// that saves its messages asks this before it starts: a conversation that existed then and is
// gone when the turn ends was deleted meanwhile, and is not brought back.
bool conversation_exists(AgentBridge& bridge, const std::string& session_id,
                         const std::string& owner);

class ChatService {
 public:
  explicit ChatService(AgentBridge& agent_bridge) : agent_bridge_(&agent_bridge) {}

  // Runs one turn and blocks until it ends. Answers the run's total provider usage, or none when
  // there was none, a peer answered, or the run was skipped (cancelled before it started).
  // Failures (an unknown or disabled owner, a runtime that cannot be built, a failed run, a peer
  // that could not answer) are errors.
  [[nodiscard]] Result<std::optional<Usage>> run(const std::string& query,
                                                 const std::string& session_id,
                                                 const ChatChunkSink& send_chunk,
                                                 const ChatRunOptions& options = {});

 private:
  AgentBridge* agent_bridge_;
};

}  // namespace kiv

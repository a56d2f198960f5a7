// Serving hand-offs that arrive from another process (serve_invoke), the hand-off payload and
// chunk codec a concrete transport speaks, and the loopback transport that carries hand-offs
// between two AgentBridges of one process.
//
// A hand-off payload is a JSON object with `request_id`, `mode` ("delegate", "speak", "clear"),
// `source_agent_id`, `source_name`, `target_agent_id`, `target_aliases`, `task`,
// `root_session_id`, `trace`, `depth`, `members`, `peers`, `history`, `timeout` and
// `permission_mode`. The serving side answers with any number of event chunks
// ({chunk_type: "event", request_id, event: {type, data}}) and exactly one result chunk
// ({chunk_type: "result", request_id, status, content | error, agent_id, agent_name[, duration]}).
//
// Who sent a hand-off is the transport's word, not the payload's: the transport names the agents
// the sending installation serves (PeerCaller), and a payload whose `source_agent_id` is not one
// of them is refused.
//
// Thread-safety: serve_invoke runs on the delivering thread and blocks it for the whole turn;
// concurrent calls are safe. The loopback transport is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

#include "agent/peer_transport.h"

namespace kiv {

class AgentBridge;

// The sending side of a hand-off, as the transport vouches for it.
struct PeerCaller {
  std::string installation;         // for log lines
  std::set<std::string> agent_ids;  // the agents that installation serves
};

using PeerChunkSink = std::function<void(const nlohmann::json& chunk)>;

// Runs one hand-off on a local agent of `agent_bridge` (may be null: refused) and reports the
// outcome through `send_chunk`: event chunks, then exactly one result chunk. Never throws.
void serve_invoke(const nlohmann::json& payload, AgentBridge* agent_bridge,
                  const PeerChunkSink& send_chunk, const PeerCaller& caller);

// The outbound payload of a request (`history` and `permission_mode` only when not empty).
nlohmann::json invoke_payload(const InvokeRequest& request);
// The result chunk as an InvokeResult (a missing status counts as "failed", an unreadable
// duration as 0).
InvokeResult invoke_result_from_chunk(const nlohmann::json& chunk);

// Carries hand-offs from one installation (`sender`) to the agents of another AgentBridge of the
// same process, through the payload and chunk wire forms (as JSON text). The serving AgentBridge
// is held weakly: a gone one answers a failed result.
class LoopbackPeerTransport : public PeerTransport {
 public:
  LoopbackPeerTransport(PeerCaller sender, std::weak_ptr<AgentBridge> serving);

  InvokeResult invoke(const InvokeRequest& request, const PeerEventCallback& on_event) override;
  std::string class_name() const override { return "LoopbackPeerTransport"; }

 private:
  PeerCaller sender_;
  std::weak_ptr<AgentBridge> serving_;
};

}  // namespace kiv

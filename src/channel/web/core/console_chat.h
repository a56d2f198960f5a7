// ConsoleChat: what the console's chat and conversation routes ask of the console's channel.
// The routes depend on this narrow interface, never on the channel class itself; the console's
// channel implements it, and tests may give a fake.
//
// Thread-safety: every operation is safe for concurrent use from the server's workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "channel/web/core/http_types.h"
#include "common/result.h"

namespace kiv {
class Bridge;
}  // namespace kiv

namespace kiv::web {

class ConsoleChat {
 public:
  virtual ~ConsoleChat() = default;

  // The message bridge the console's turns run through.
  virtual Bridge& bridge() const = 0;

  // POST /message, /poll and /cancel: the JSON answer text for the raw body; never throw.
  virtual std::string post_message(const std::string& body) = 0;
  virtual std::string poll_response(const std::string& body) = 0;
  virtual std::string cancel_request(const std::string& body) = 0;
  // GET /stream: the frames of the request's event log after `cursor`, as a stream producer.
  virtual StreamProducer stream_response(const std::string& request_id, uint64_t cursor) = 0;
  // The same as an event stream, which the server can serve without a thread of its own; an
  // empty one (the default) makes the route use stream_response().
  virtual EventStream event_stream(const std::string& /*request_id*/, uint64_t /*cursor*/) {
    return {};
  }

  // Where a reloaded page picks a streaming reply up: the request, the newest stored message
  // number at its last stored point (none before anything of the reply was stored) and the
  // event seq published at that point.
  struct ResumeRecord {
    std::string request_id;
    std::optional<int64_t> stored_seq;
    uint64_t after_seq = 0;
  };
  // The newest streamed request of (session, agent) when it is still unfinished; nothing when
  // that request is done, complete or closed (older requests are not looked at) or there is none.
  virtual std::optional<ResumeRecord> resumable_stream(const std::string& session_id,
                                                       const std::string& agent_id) const = 0;
  // Cancels the conversation's running and queued turns.
  virtual void cancel_conversation(const std::string& session_id, const std::string& agent_id) = 0;
  // Forgets the replies waiting for the conversation's polls (a deleted conversation). Fails for
  // an unknown or disabled agent.
  virtual Result<void> drop_conversation_replies(const std::string& session_id,
                                                 const std::string& agent_id) = 0;
};

}  // namespace kiv::web

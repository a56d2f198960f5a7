// The bot contract: every model vendor is reached through one Bot.
//
// `reply` is the plain chat road (a Context in, a Reply out). The other operations are optional
// capabilities, each a small interface that a concrete bot also implements; callers look them up
// with dynamic_cast (as_tool_calling(bot) and friends below) instead of the base declaring empty
// versions of them. Bots never let a vendor failure escape: failures come back as an ERROR
// Reply, a CompletionResult with completion_tokens 0, an LLMResponse/StreamChunk error or a
// VisionResult error. One bot object may serve several sessions on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/llm.h"
#include "message/context.h"
#include "message/reply.h"

namespace kiv {

class Session;

class Bot {
 public:
  virtual ~Bot() = default;
  // The plain chat road. The base answers an ERROR reply saying the bot cannot reply.
  virtual Reply reply(const std::string& query, Context& context);
};

// Options of one agent model call, as the agent's model adapter passes them.
struct ToolCallRequest {
  MessageList messages;                          // conversation in block form
  std::optional<std::vector<ToolSchema>> tools;  // absent: no tools
  std::string model;                             // "" = the bot's default
  std::optional<int64_t> max_tokens;
  std::string system;  // "" = no system prompt
  std::string channel_type;
  std::string session_id;
  std::string agent_id;  // only for bots whose accepts_agent_id() is true
  bool thinking_enabled = false;
  std::optional<std::string> reasoning_effort;
  // The longest the request may take, its whole answer included (LLMRequest::time_limit).
  std::optional<std::chrono::milliseconds> time_limit;
  // Further options for the OpenAI wire (temperature, top_p, penalties, tool_choice,
  // response_format, timeout), each as JSON text by name.
  std::map<std::string, std::string> extra;
};

// `call_with_tools`: the agent road.
class ToolCallingBot {
 public:
  virtual ~ToolCallingBot() = default;
  // Non-streaming: the complete answer, or its error.
  virtual LLMResponse call_with_tools(const ToolCallRequest& request) = 0;
  // Streaming: nothing is sent before the first next(); failures end the stream with one error
  // chunk.
  virtual ChunkStreamPtr stream_with_tools(const ToolCallRequest& request) = 0;
  // Whether the calling agent's id is passed on (the cloud platform's bot).
  virtual bool accepts_agent_id() const { return false; }
};

// Answer of `reply_text`; completion_tokens 0 means the call failed and `content` is a text for
// the user.
struct CompletionResult {
  std::string content;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

// `reply_text`: one completion over a session's messages.
class TextCompletionBot {
 public:
  virtual ~TextCompletionBot() = default;
  virtual CompletionResult reply_text(Session& session) = 0;
};

struct VisionResult {
  std::string model;
  std::string content;
  Usage usage;
  bool error = false;
  std::string message;  // set when error
};

// `call_vision`: one question about one image (an http(s) or data URL).
class VisionBot {
 public:
  virtual ~VisionBot() = default;
  virtual VisionResult call_vision(const std::string& image_url, const std::string& question,
                                   const std::optional<std::string>& model,
                                   int64_t max_tokens = 1000) = 0;
};

// `create_img`: (success, image URL or a text for the user).
class ImageCreatingBot {
 public:
  virtual ~ImageCreatingBot() = default;
  virtual std::pair<bool, std::string> create_img(const std::string& query, int retry_count = 0,
                                                  const std::string& api_key = "",
                                                  const std::string& api_base = "") = 0;
};

// `supports_vision` / `model_supports_vision`.
class VisionCapableBot {
 public:
  virtual ~VisionCapableBot() = default;
  virtual bool supports_vision() const = 0;
  virtual bool model_supports_vision(const std::string& model) const = 0;
};

inline ToolCallingBot* as_tool_calling(Bot* bot) { return dynamic_cast<ToolCallingBot*>(bot); }
inline TextCompletionBot* as_text_completion(Bot* bot) {
  return dynamic_cast<TextCompletionBot*>(bot);
}
inline VisionBot* as_vision(Bot* bot) { return dynamic_cast<VisionBot*>(bot); }
inline ImageCreatingBot* as_image_creating(Bot* bot) {
  return dynamic_cast<ImageCreatingBot*>(bot);
}
inline VisionCapableBot* as_vision_capable(Bot* bot) {
  return dynamic_cast<VisionCapableBot*>(bot);
}

}  // namespace kiv

/*
 * Turns an agent run's event stream into interim channel messages. Deltas from message_update
 * build up the current text from turn_start. At message_end, text that comes with tool calls is
 * logged and relayed, and a final answer's text is only logged and flushes the merge buffer. A
 * channel trait sets how many relayed texts go out one by one before later ones are buffered and
 * sent as a single merged message. Every event then reaches the caller's callback.
 */
#include "bridge/agent_event_handler.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/utf8.h"
#include "message/channel_traits.h"
#include "message/turn_events.h"

namespace kiv {
namespace {

constexpr size_t kLogPreviewChars = 200;

// The value as a condition: null, false, zero and empty texts and containers are false.
bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every numeric kind is compared as a double, so any nonzero integer or float is true.
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

// Null for a non-object or a missing key, so callers never need to catch lookup errors.
const nlohmann::json* member(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string preview(std::string_view text) {
  // Counts code points, not bytes: a 250-character text logs as its first 200 characters plus
  // "...".
  if (utf8::length(text) <= kLogPreviewChars) return std::string(text);
  return std::string(utf8::prefix(text, kLogPreviewChars)) + "...";
}

}  // namespace

AgentEventHandler::AgentEventHandler(Context* context, AgentEventCallback callback)
    : context_(context), callback_(std::move(callback)) {
  // Without a context, channel_ stays null and merge_after_ unset, so relay and send do nothing
  // while the callback still runs.
  if (context_ == nullptr) return;
  channel_ = context_->keys()->channel;
  merge_after_ =
      channel_traits(context_->keys()->channel_type.value_or("")).interim_texts_before_merging;
}

void AgentEventHandler::handle_event(const std::string& type, const nlohmann::json& data) {
  if (type == "turn_start") {
    current_text_.clear();
  } else if (type == "message_update") {
    const nlohmann::json* delta = member(data, "delta");
    if (delta != nullptr && delta->is_string())
      current_text_ += delta->get_ref<const std::string&>();
  } else if (type == "message_end") {
    const nlohmann::json* tool_calls = member(data, "tool_calls");
    const std::string text(utf8::strip_space(current_text_));
    // Only text that goes with tool calls is relayed; text without tool calls is the reply itself
    // and is only logged.
    if (tool_calls != nullptr && truthy(*tool_calls)) {
      if (!text.empty()) {
        LOG_INFO("💭 {}", preview(text));
        relay(text);
      }
    } else {
      if (!text.empty()) LOG_DEBUG("💬 {}", preview(text));
      flush_merge_buffer();
    }
    current_text_.clear();
  } else if (type == "agent_end") {
    flush_merge_buffer();
  } else if (type == kConversationUnsavedEvent) {
    // A channel that draws the run itself shows the event; any other gets the notice as a message.
    const nlohmann::json* message = member(data, "message");
    if (message != nullptr && message->is_string() && !renders_stream_itself())
      send(message->get<std::string>());
  }
  // Runs after the handling above, for every event type, known or not.
  if (callback_) callback_(type, data);
}

bool AgentEventHandler::renders_stream_itself() const {
  if (context_ == nullptr) return false;
  return static_cast<bool>(context_->keys()->on_event);
}

void AgentEventHandler::relay(const std::string& text) {
  if (renders_stream_itself()) return;
  if (channel_ == nullptr) return;
  if (!merge_after_) {
    send(text);
    return;
  }
  // With merge_after_ = 2, texts 1 and 2 go out singly and texts 3 and 4 are buffered, then sent
  // as "3\n\n4".
  if (sent_count_ < *merge_after_) {
    send(text);
    ++sent_count_;
  } else {
    merge_buffer_.push_back(text);
  }
}

void AgentEventHandler::flush_merge_buffer() {
  if (merge_buffer_.empty()) return;
  std::string merged;
  for (size_t i = 0; i < merge_buffer_.size(); ++i) {
    if (i > 0) merged += "\n\n";
    merged += merge_buffer_[i];
  }
  const size_t count = merge_buffer_.size();
  merge_buffer_.clear();
  LOG_DEBUG("[AgentEventHandler] Flushing {} merged thinking msgs, len={}", count,
            utf8::length(merged));
  send(merged);
  // The merged message also counts, so sent_count_ stays at or above the limit and later texts
  // keep being buffered.
  ++sent_count_;
}

void AgentEventHandler::send(const std::string& text) {
  if (channel_ == nullptr || context_ == nullptr) return;
  Result<void> sent;
  // A throwing channel becomes a failed result that is only logged, so the turn goes on.
  try {
    sent = channel_->send_interim(Reply(ReplyType::TEXT, text), *context_);
  } catch (const std::exception& e) {
    sent = fail(ErrorCode::kInternal, e.what());
  }
  if (!sent) LOG_DEBUG("[AgentEventHandler] Failed to send to channel: {}", sent.error().message);
}

}  // namespace kiv

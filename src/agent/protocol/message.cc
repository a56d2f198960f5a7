/*
 * Builds content blocks and shared messages, answers simple questions about a message's content,
 * and packs a message into a MessageImage so that a later call can tell whether the message was
 * edited in place. One member walk, walk_message_members, drives both sides of the image. It runs
 * over either a writer that appends base-128 numbers and length-prefixed texts, or a matcher that
 * reads the same encoding back and compares as it goes. Both sinks receive the same sequence of
 * calls for a given message, so an image matches only a message whose every member walks out to
 * the same bytes.
 */
#include "agent/protocol/message.h"

#include <bit>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/utf8.h"

namespace kiv {

ContentBlock ContentBlock::make_text(std::string text) {
  ContentBlock block;
  block.type = BlockType::kText;
  block.text = std::move(text);
  return block;
}

ContentBlock ContentBlock::make_thinking(std::string thinking) {
  ContentBlock block;
  block.type = BlockType::kThinking;
  block.text = std::move(thinking);
  return block;
}

ContentBlock ContentBlock::make_tool_use(std::string id, std::string name, std::string input_json) {
  ContentBlock block;
  block.type = BlockType::kToolUse;
  block.id = std::move(id);
  block.name = std::move(name);
  // An empty argument text becomes "{}", so a tool_use block always carries mapping text even when
  // a caller passes an empty string.
  block.input_json = input_json.empty() ? "{}" : std::move(input_json);
  return block;
}

ContentBlock ContentBlock::make_tool_result(std::string tool_use_id, std::string content,
                                            bool is_error) {
  ContentBlock block;
  block.type = BlockType::kToolResult;
  block.tool_use_id = std::move(tool_use_id);
  block.text = std::move(content);
  block.is_error = is_error;
  return block;
}

ContentBlock ContentBlock::make_image_url(std::string url) {
  ContentBlock block;
  block.type = BlockType::kImageUrl;
  block.text = std::move(url);
  return block;
}

// ---- MessageImage ---------------------------------------------------------------------------

namespace {

// Writes a message's members into an image: counts and lengths as base-128 numbers, texts as
// their bytes, so that two different messages never give the same image.
class MessageImageWriter {
 public:
  explicit MessageImageWriter(std::string& out) : out_(out) {}
  // Little-endian base-128: seven bits per byte, low group first, with the high bit set on every
  // byte but the last. Example: 300 is 2*128 + 44, so it gives 44|0x80 = 0xAC, then 0x02.
  void number(uint64_t value) {
    while (value >= 0x80) {
      out_ += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    out_ += static_cast<char>(value);
  }
  // The length goes first, so "ab" followed by "c" and "a" followed by "bc" give different images.
  void text(std::string_view value) {
    number(value.size());
    out_.append(value);
  }

 private:
  std::string& out_;
};

// Reads an image back while walking a message, noting the first member that differs.
class MessageImageMatcher {
 public:
  explicit MessageImageMatcher(std::string_view image) : rest_(image) {}
  // Decodes one number in the writer's encoding and compares it. Once a mismatch is seen, every
  // later call returns at once and same_ stays false. Running out of bytes, or a number whose
  // groups go past shift 63, counts as a mismatch.
  void number(uint64_t value) {
    if (!same_) return;
    uint64_t read = 0;
    for (int shift = 0;; shift += 7) {
      if (rest_.empty() || shift > 63) {
        same_ = false;
        return;
      }
      const auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      read |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    same_ = read == value;
  }
  // Compares the length first, then the bytes. On a mismatch nothing is consumed; that is
  // harmless, since same_ is then false for the rest of the walk.
  void text(std::string_view value) {
    number(value.size());
    if (!same_) return;
    same_ = rest_.substr(0, value.size()) == value;
    rest_.remove_prefix(same_ ? value.size() : 0);
  }
  // Every member matched and the image is used up.
  bool same() const { return same_ && rest_.empty(); }
  bool gone_astray() const { return !same_; }

 private:
  std::string_view rest_;
  bool same_ = true;
};

// Writes a presence flag (0 or 1) before the text, so an absent value and an empty string give
// different images.
template <typename Sink>
void walk_optional_text(Sink& sink, const std::optional<std::string>& value) {
  sink.number(value ? 1 : 0);
  if (value) sink.text(*value);
}

// Visits every member. The structured bindings name them all: a member added to one of these
// structs stops this from compiling until it is visited too.
template <typename Sink>
void walk_message_members(Sink& sink, const Message& message) {
  const auto& [role, plain_text, text, blocks, extras, gemini_raw_parts_json] = message;
  sink.text(role);
  sink.number(plain_text ? 1 : 0);
  sink.text(text);
  sink.number(blocks.size());
  for (const ContentBlock& block : blocks) {
    // Only the matcher stops early. Once it has gone astray, the remaining blocks cannot change
    // the answer, and same() stays false. The writer has to visit every block.
    if constexpr (std::is_same_v<Sink, MessageImageMatcher>) {
      if (sink.gone_astray()) return;
    }
    const auto& [type, block_text, id, name, input_json, tool_use_id, is_error, execution_time,
                 raw_json] = block;
    sink.number(static_cast<uint64_t>(type));
    sink.text(block_text);
    sink.text(id);
    sink.text(name);
    sink.text(input_json);
    sink.text(tool_use_id);
    sink.number(is_error ? 1 : 0);
    sink.number(execution_time ? 1 : 0);
    // The double's bit pattern is stored, so 0.0 and -0.0, or two NaNs with different payloads,
    // count as different values.
    if (execution_time) sink.number(std::bit_cast<uint64_t>(*execution_time));
    sink.text(raw_json);
  }
  const auto& [usage_json, agent_id, display, other_json] = extras;
  sink.text(usage_json);
  walk_optional_text(sink, agent_id);
  walk_optional_text(sink, display);
  sink.text(other_json);
  sink.text(gemini_raw_parts_json);
}

}  // namespace

MessageImage::MessageImage(const Message& message) {
  MessageImageWriter writer(packed_);
  walk_message_members(writer, message);
  // Appends may have left spare capacity; shrinking leaves the image holding only its bytes.
  packed_.shrink_to_fit();
}

bool MessageImage::matches(const Message& message) const {
  // Any message writes at least the length byte of its role, so an empty packed string can only
  // come from a default-constructed image.
  if (packed_.empty()) return false;
  MessageImageMatcher matcher(packed_);
  walk_message_members(matcher, message);
  // same() also requires the image to be used up, so leftover bytes count as a difference.
  return matcher.same();
}

MessagePtr make_message(std::string role, std::vector<ContentBlock> blocks) {
  auto message = std::make_shared<Message>();
  message->role = std::move(role);
  message->blocks = std::move(blocks);
  return message;
}

MessagePtr make_plain_message(std::string role, std::string text) {
  auto message = std::make_shared<Message>();
  message->role = std::move(role);
  message->plain_text = true;
  message->text = std::move(text);
  return message;
}

MessagePtr make_user_text_message(std::string text) {
  std::vector<ContentBlock> blocks;
  blocks.push_back(ContentBlock::make_text(std::move(text)));
  return make_message("user", std::move(blocks));
}

namespace {

// A plain-text message is judged by its text alone: its `blocks` are not looked at, even when
// non-empty.
bool has_block(const Message& message, BlockType type) {
  if (message.plain_text) return false;
  for (const auto& block : message.blocks) {
    if (block.type == type) return true;
  }
  return false;
}

}  // namespace

bool has_tool_use(const Message& message) { return has_block(message, BlockType::kToolUse); }
bool has_tool_result(const Message& message) { return has_block(message, BlockType::kToolResult); }
bool has_text_block(const Message& message) { return has_block(message, BlockType::kText); }

bool is_user_query(const Message& message) {
  if (message.role != "user") return false;
  // A user message with a tool_result block and a text note added is not a query, because the
  // tool_result rules it out.
  if (message.plain_text) return true;
  return has_text_block(message) && !has_tool_result(message);
}

std::string text_of(const Message& message) {
  if (message.plain_text) return message.text;
  std::string out;
  bool first = true;
  for (const auto& block : message.blocks) {
    // Empty text blocks are skipped entirely, so they add no blank lines. Example: blocks "a", "",
    // "b" give "a\nb".
    if (block.type != BlockType::kText || block.text.empty()) continue;
    if (!first) out += '\n';
    out += block.text;
    first = false;
  }
  return out;
}

std::vector<std::string> tool_use_ids(const Message& message) {
  std::vector<std::string> ids;
  if (message.plain_text) return ids;
  for (const auto& block : message.blocks) {
    if (block.type == BlockType::kToolUse && !block.id.empty()) ids.push_back(block.id);
  }
  return ids;
}

std::string strip_whitespace(std::string_view text) {
  return std::string(utf8::strip_wellformed_space(text));
}

}  // namespace kiv

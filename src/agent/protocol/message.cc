#include "agent/protocol/message.h"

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
  if (message.plain_text) return true;
  return has_text_block(message) && !has_tool_result(message);
}

std::string text_of(const Message& message) {
  if (message.plain_text) return message.text;
  std::string out;
  bool first = true;
  for (const auto& block : message.blocks) {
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

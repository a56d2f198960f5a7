// The kept wire form of a history must give the bytes a build from scratch gives, call after
// call, while the history grows, is edited in place, or needs repair.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/protocol/message.h"
#include "models/openai/openai_chunk_codec.h"

namespace kiv {
namespace {

using nlohmann::ordered_json;

std::string wire_from_scratch(const MessageList& history, std::string_view system) {
  ordered_json messages = convert_messages_to_openai_format(history);
  strip_private_members(messages);
  insert_system_prompt(messages, system);
  return messages.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

MessagePtr tool_call_message(const std::string& id, const std::string& input) {
  auto message = make_message("assistant", {ContentBlock::make_thinking("look it up"),
                                            ContentBlock::make_text("Let me check."),
                                            ContentBlock::make_tool_use(id, "read", input)});
  message->gemini_raw_parts_json = R"([{"text":"kept for replay"}])";
  return message;
}

MessagePtr tool_result_message(const std::string& id, const std::string& text) {
  return make_message("user", {ContentBlock::make_tool_result(id, text),
                               ContentBlock::make_text("and a note")});
}

TEST(OpenAIMessageWireCache, GivesTheBytesOfABuildFromScratch) {
  OpenAIMessageWireCache cache;
  MessageList history;
  const auto expect_same = [&](std::string_view system) {
    EXPECT_EQ(cache.messages_text(history, system), wire_from_scratch(history, system));
  };
  expect_same("You are helpful.");  // empty history: the prompt alone
  history.push_back(make_user_text_message("What is in notes.md? caf\xc3\xa9 \xff broken"));
  history.front()->extras.display = "shown text";
  expect_same("You are helpful.");
  expect_same("");
  history.push_back(make_plain_message("assistant", "A plain answer before any tool call."));
  expect_same("You are helpful.");
  // The first tool call turns on the tool history: earlier answers change form.
  history.push_back(tool_call_message("call_1", R"({"path":"notes.md","ünï":"ç"})"));
  expect_same("You are helpful.");
  history.push_back(tool_result_message("call_1", "the notes"));
  expect_same("You are helpful.");
  history.push_back(make_message(
      "user", {ContentBlock::make_text("And this picture?"),
               ContentBlock::make_image_url("data:image/png;base64,iVBORw0KGgo=")}));
  ContentBlock other;
  other.type = BlockType::kOther;
  other.raw_json = R"({"type":"image","source":{"type":"base64","data":"AAAA"}})";
  history.back()->blocks.push_back(other);
  expect_same("You are helpful.");
  history.push_back(make_message("assistant", {ContentBlock::make_text("A cat."),
                                               ContentBlock::make_tool_use("", "time", "{}")}));
  history.back()->extras.usage_json = R"({"prompt_tokens":1})";
  expect_same("You are helpful.");
  expect_same("Another prompt.");

  // A message edited in place gives its new form.
  history[3]->blocks[1].text = "Let me check again.";
  expect_same("You are helpful.");
  history[4]->blocks[0].text = "other notes";
  expect_same("You are helpful.");
  // A message replaced by a new object, and one dropped.
  history[1] = make_plain_message("assistant", "A replaced answer.");
  history.erase(history.begin() + 5);
  expect_same("You are helpful.");
  // A leading system message is replaced by the prompt.
  history.insert(history.begin(), make_plain_message("system", "old prompt"));
  expect_same("You are helpful.");
  expect_same("");
  // A result answering no call is dropped, as the whole build drops it.
  history.push_back(tool_result_message("call_unknown", "stray"));
  expect_same("You are helpful.");
  history.pop_back();
  expect_same("You are helpful.");
  // Nothing of a history left behind is served for another.
  MessageList other_history = {make_user_text_message("A new conversation.")};
  EXPECT_EQ(cache.messages_text(other_history, "p"), wire_from_scratch(other_history, "p"));
  expect_same("You are helpful.");
}

// Caches of different conversations hold one copy of an equal prompt: a change in one never shows
// in another.
TEST(OpenAIMessageWireCache, ConversationsWithEqualPromptsStayApart) {
  OpenAIMessageWireCache first;
  OpenAIMessageWireCache second;
  const MessageList history = {make_user_text_message("hello")};
  const std::string prompt(20000, 'p');
  const std::string changed = prompt + " and today's date";
  EXPECT_EQ(first.messages_text(history, prompt), wire_from_scratch(history, prompt));
  EXPECT_EQ(second.messages_text(history, prompt), wire_from_scratch(history, prompt));
  EXPECT_EQ(first.messages_text(history, changed), wire_from_scratch(history, changed));
  EXPECT_EQ(second.messages_text(history, prompt), wire_from_scratch(history, prompt));
  EXPECT_EQ(second.messages_text(history, ""), wire_from_scratch(history, ""));
  EXPECT_EQ(first.messages_text(history, changed), wire_from_scratch(history, changed));
  EXPECT_EQ(first.messages_text(history, prompt), wire_from_scratch(history, prompt));
  {
    // A cache gone takes nothing from those still using the same prompt.
    OpenAIMessageWireCache third;
    EXPECT_EQ(third.messages_text(history, prompt), wire_from_scratch(history, prompt));
  }
  EXPECT_EQ(first.messages_text(history, prompt), wire_from_scratch(history, prompt));
  EXPECT_EQ(second.messages_text(history, prompt), wire_from_scratch(history, prompt));
}

}  // namespace
}  // namespace kiv

// Conversation messages: the one form in which an agent conversation is held, trimmed, stored
// and handed to the model adapters.
//
// A history is a MessageList of shared messages. The loop, the step writer and the trimming code
// hold the same Message objects and recognise them by identity (pointer equality), so code that
// edits a history edits the list and the messages in place, and code that builds a new list
// shares the messages it keeps. Nothing here locks: whoever shares a history across threads
// guards it (the Agent's messages lock).
//
// JSON appears only in the codec (message_codec.h); here tool arguments and opaque vendor data
// travel as compact JSON text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

enum class BlockType {
  kText,        // `text`: user queries, assistant answers, notes the loop injects
  kThinking,    // `text` holds the model's reasoning of one step (assistant messages)
  kToolUse,     // `id`, `name`, `input_json`: one tool call (assistant messages)
  kToolResult,  // `tool_use_id`, `text` (the result), `is_error`: one answer (user messages)
  kImageUrl,    // `text` holds the URL (a data URL); only in a request copy, never stored
  kOther,       // a block of a type this program does not write, kept verbatim in `raw_json`
};

struct ContentBlock {
  BlockType type = BlockType::kText;
  // The text of a text block, the reasoning of a thinking block, the content of a tool result,
  // the URL of an image block.
  std::string text;
  // kToolUse.
  std::string id;
  std::string name;
  std::string input_json = "{}";  // the argument mapping as compact JSON text
  // kToolResult.
  std::string tool_use_id;
  bool is_error = false;
  // The seconds the tool ran, when known (stored with the result, so a reloaded history can show
  // it; vendors never see it).
  std::optional<double> execution_time;
  // kOther: the whole block mapping as compact JSON text. Readers of the conversation skip such
  // blocks; the codec writes them back unchanged, so a stored history loses nothing.
  std::string raw_json;

  static ContentBlock make_text(std::string text);
  static ContentBlock make_thinking(std::string thinking);
  static ContentBlock make_tool_use(std::string id, std::string name,
                                    std::string input_json = "{}");
  static ContentBlock make_tool_result(std::string tool_use_id, std::string content,
                                       bool is_error = false);
  static ContentBlock make_image_url(std::string url);

  bool operator==(const ContentBlock&) const = default;
};

// Annotations that persistence adds to a message. Empty members are absent.
struct MessageExtras {
  std::string usage_json;               // the run's token usage as JSON text (closing answers)
  std::optional<std::string> agent_id;  // the teammate that spoke
  std::optional<std::string> display;   // the text to show for a stored user message
  // Any other members read from storage, as the JSON text of one mapping, so that a message
  // read and written back keeps them. Members above whose value is not of the expected type
  // (an agent_id that is a number) are kept here too.
  std::string other_json;

  bool empty() const { return usage_json.empty() && !agent_id && !display && other_json.empty(); }
  bool operator==(const MessageExtras&) const = default;
};

struct Message {
  std::string role;  // "user" or "assistant" ("system" never enters a history)
  // Content is either one plain text (`plain_text` true, `text`) or an ordered block list. The
  // loop always creates block lists; plain text comes from storage, compaction and providers and
  // counts as one text block wherever text is read.
  bool plain_text = false;
  std::string text;
  std::vector<ContentBlock> blocks;
  MessageExtras extras;
  // Gemini replay data (assistant messages only): the opaque `_gemini_raw_parts` list as JSON
  // text, empty when absent. Adapters carry it through unchanged.
  std::string gemini_raw_parts_json;

  // Every member equal (a kept copy tells whether the message was edited in place since).
  bool operator==(const Message&) const = default;
};

using MessagePtr = std::shared_ptr<Message>;
using MessageList = std::vector<MessagePtr>;

// A compact exact copy of a message's content: every member of the message, its blocks and its
// extras, packed into one string. It tells whether a message was edited in place since the image
// was taken at a fraction of the memory of a Message copy (which keeps every member's empty
// string and a block list of its own).
class MessageImage {
 public:
  MessageImage() = default;
  explicit MessageImage(const Message& message);
  // True when every member of `message` is as it was when the image was taken (floating-point
  // members compared bit for bit). An empty image matches nothing.
  bool matches(const Message& message) const;

 private:
  std::string packed_;
};

// Builders of new shared messages.
MessagePtr make_message(std::string role, std::vector<ContentBlock> blocks);
MessagePtr make_plain_message(std::string role, std::string text);
// A user message with one text block (how the loop writes a user query or a note).
MessagePtr make_user_text_message(std::string text);

// Predicates. Block predicates are false for plain-text content.
bool has_tool_use(const Message& message);
bool has_tool_result(const Message& message);
bool has_text_block(const Message& message);
// A user message whose content is plain text, or a block list with at least one text block and
// no tool_result block.
bool is_user_query(const Message& message);

// The text of a message: its plain text, or the non-empty texts of its text blocks joined by a
// line feed. Not trimmed.
std::string text_of(const Message& message);
// The non-empty ids of the message's tool_use blocks, in block order.
std::vector<std::string> tool_use_ids(const Message& message);

// `text` without the white space at both ends: ASCII white space, the separators U+001C to
// U+001F, and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), so that a text indented with ideographic spaces trims too.
std::string strip_whitespace(std::string_view text);

}  // namespace kiv

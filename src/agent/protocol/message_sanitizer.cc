/*
 * Keeps tool calls and tool results paired in a message history, and groups and shrinks a history
 * by turn. sanitize_claude_messages drops null entries and runs repair_adjacency, which places an
 * answering user message right after each assistant message with tool_use blocks. It then strips
 * leading user messages that hold only tool results and runs up to kMaxPairingPasses pairing
 * passes that delete unmatched calls and results. After any removal it runs the adjacency repair
 * again. identify_complete_turns splits a history at user queries, compress_turn_to_text_only
 * reduces a turn to its question and final answer, and the last two functions serve compaction.
 */
#include "agent/protocol/message_sanitizer.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "common/log.h"

// drop_orphaned_tool_results_openai works on JSON and is defined in message_codec.cc, which keeps
// this unit free of the JSON library.

namespace kiv {

namespace {

// Removing a whole assistant message also drops its matched tool_use ids, which can leave their
// results unmatched for the next pass, so passes repeat; this caps them.
constexpr int kMaxPairingPasses = 5;

// One user message holding one error tool_result (is_error true) per id, in the order of `ids`.
MessagePtr synthetic_result_message(const std::vector<std::string>& ids) {
  std::vector<ContentBlock> blocks;
  blocks.reserve(ids.size());
  for (const auto& id : ids) {
    blocks.push_back(
        ContentBlock::make_tool_result(id, std::string(kSyntheticToolResultText), true));
  }
  return make_message("user", std::move(blocks));
}

// The ids as a list literal for the log: ['a', 'b'].
std::string id_list_text(const std::vector<std::string>& ids) {
  // Quotes and backslashes inside an id are escaped, so the ids x and a'b print as ['x', 'a\'b'].
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    for (char c : ids[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  out += ']';
  return out;
}

// Answers one repair per inserted message plus one per prepended result. A trailing assistant
// message gets a synthetic answer appended and ends the walk. A following message that is not a
// user message, or is a plain-text user message, gets a synthetic message inserted before it.
// Otherwise the ids missing from the next user message are prepended to its blocks.
int repair_adjacency(MessageList& messages) {
  int repairs = 0;
  size_t i = 0;
  while (i < messages.size()) {
    const Message& assistant = *messages[i];
    if (assistant.role != "assistant" || assistant.plain_text) {
      ++i;
      continue;
    }
    std::vector<std::string> required = tool_use_ids(assistant);
    if (required.empty()) {
      ++i;
      continue;
    }
    if (i + 1 == messages.size()) {
      messages.push_back(synthetic_result_message(required));
      LOG_WARNING("⚠️ Appended synthetic tool_result after trailing assistant tool_use");
      ++repairs;
      break;
    }
    Message& next = *messages[i + 1];
    if (next.role != "user") {
      std::string next_role = next.role;
      messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      synthetic_result_message(required));
      LOG_WARNING("⚠️ Inserted synthetic tool_result user after tool_use (next role={})",
                  next_role);
      ++repairs;
      // Steps over the inserted message so the walk resumes at the message that followed the
      // assistant: [A(tool_use), A2] becomes [A, synthetic, A2] and continues at A2.
      i += 2;
      continue;
    }
    // Plain-text content has no block list to add results to, so a separate message goes in front
    // of it and the text message stays unchanged.
    if (next.plain_text) {
      messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      synthetic_result_message(required));
      ++repairs;
      i += 2;
      continue;
    }
    std::set<std::string> answered;
    for (const auto& block : next.blocks) {
      if (block.type == BlockType::kToolResult) answered.insert(block.tool_use_id);
    }
    std::vector<std::string> missing;
    for (const auto& id : required) {
      if (!answered.count(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      std::vector<ContentBlock> blocks;
      // Example: required {t1, t2}, next holds [result t2, text]; it becomes [synthetic t1, result
      // t2, text] and repairs grows by 1.
      blocks.reserve(missing.size() + next.blocks.size());
      for (const auto& id : missing) {
        blocks.push_back(
            ContentBlock::make_tool_result(id, std::string(kSyntheticToolResultText), true));
      }
      for (auto& block : next.blocks) blocks.push_back(std::move(block));
      next.blocks = std::move(blocks);
      LOG_WARNING("⚠️ Prepended synthetic tool_result for Anthropic adjacency (missing_ids={})",
                  id_list_text(missing));
      repairs += static_cast<int>(missing.size());
    }
    ++i;
  }
  return repairs;
}

// A user message of tool results without text at the front of the list has no earlier assistant
// message that could own those results.
bool is_leading_orphan(const Message& message) {
  return message.role == "user" && !message.plain_text && has_tool_result(message) &&
         !has_text_block(message);
}

// One pairing pass; answers the number of removals.
int pairing_pass(MessageList& messages, bool& balanced) {
  std::set<std::string> use_ids;
  std::set<std::string> result_ids;
  for (const auto& message : messages) {
    if (message->plain_text) continue;
    for (const auto& block : message->blocks) {
      if (block.type == BlockType::kToolUse && !block.id.empty()) use_ids.insert(block.id);
      if (block.type == BlockType::kToolResult && !block.tool_use_id.empty()) {
        result_ids.insert(block.tool_use_id);
      }
    }
  }
  std::set<std::string> unmatched_uses;
  std::set<std::string> unmatched_results;
  // set_difference needs sorted ranges, which std::set gives.
  std::set_difference(use_ids.begin(), use_ids.end(), result_ids.begin(), result_ids.end(),
                      std::inserter(unmatched_uses, unmatched_uses.end()));
  std::set_difference(result_ids.begin(), result_ids.end(), use_ids.begin(), use_ids.end(),
                      std::inserter(unmatched_results, unmatched_results.end()));
  balanced = unmatched_uses.empty() && unmatched_results.empty();
  if (balanced) return 0;

  int removed = 0;
  MessageList kept;
  kept.reserve(messages.size());
  for (auto& message : messages) {
    if (!message->plain_text && message->role == "assistant") {
      bool unmatched = std::any_of(
          message->blocks.begin(), message->blocks.end(), [&](const ContentBlock& block) {
            return block.type == BlockType::kToolUse && unmatched_uses.count(block.id);
          });
      if (unmatched) {
        LOG_WARNING("⚠️ Removing assistant msg with unmatched tool_use");
        ++removed;
        continue;
      }
    } else if (!message->plain_text && message->role == "user") {
      auto& blocks = message->blocks;
      size_t before = blocks.size();
      blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                                  [&](const ContentBlock& block) {
                                    return block.type == BlockType::kToolResult &&
                                           unmatched_results.count(block.tool_use_id);
                                  }),
                   blocks.end());
      size_t dropped = before - blocks.size();
      removed += static_cast<int>(dropped);
      if (dropped > 0 && blocks.empty()) {
        LOG_WARNING("⚠️ Removing empty user msg after unmatched tool_result");
        continue;
      }
    }
    kept.push_back(std::move(message));
  }
  messages = std::move(kept);
  return removed;
}

}  // namespace

int sanitize_claude_messages(MessageList& messages) {
  // An empty list is left as it is and reports no change.
  if (messages.empty()) return 0;
  // A null entry carries nothing and would trip every reader below.
  messages.erase(std::remove(messages.begin(), messages.end(), nullptr), messages.end());

  int repairs = repair_adjacency(messages);
  int removed = 0;

  // Repeats, so several such messages at the front all go; the first user message with text, or
  // any other role, stops it.
  while (!messages.empty() && is_leading_orphan(*messages.front())) {
    LOG_WARNING("⚠️ Removing leading orphaned tool_result user message");
    messages.erase(messages.begin());
    ++removed;
  }

  for (int pass = 0; pass < kMaxPairingPasses; ++pass) {
    bool balanced = false;
    int pass_removed = pairing_pass(messages, balanced);
    removed += pass_removed;
    // A tool_use inside a user message is unmatched but no pass removes it, so a pass that removed
    // nothing ends the loop instead of repeating the same pass.
    if (balanced || pass_removed == 0) break;
  }

  // Runs only after removals, so the final list meets the adjacency rule again.
  if (removed > 0) repairs += repair_adjacency(messages);

  if (removed > 0) LOG_INFO("🔧 Message validation: removed {} broken message(s)", removed);
  if (repairs > 0) LOG_INFO("🔧 Message validation: adjacency repairs={}", repairs);
  return removed + repairs;
}

// A new turn starts at each message that is_user_query accepts. Null entries never start a turn
// but are still added to the current one. Example: [A0, U1, A1, U2, A2] with U1 and U2 as queries
// gives [A0], [U1, A1], [U2, A2].
std::vector<Turn> identify_complete_turns(const MessageList& messages) {
  std::vector<Turn> turns;
  Turn current;
  for (const auto& message : messages) {
    if (message && is_user_query(*message)) {
      if (!current.messages.empty()) turns.push_back(std::move(current));
      // Resets the moved-from turn before reuse.
      current = Turn{};
    }
    current.messages.push_back(message);
  }
  if (!current.messages.empty()) turns.push_back(std::move(current));
  return turns;
}

// The user text is the first non-blank text of a user message without tool results. The answer is
// the last non-blank assistant text, found by scanning backwards. Tool names are kept once each in
// order of first call: read, grep, read gives "read, grep". The tool note goes only into the
// answer message, so it is lost when the answer text is empty.
Turn compress_turn_to_text_only(const Turn& turn) {
  std::string user_text;
  for (const auto& message : turn.messages) {
    if (!message || message->role != "user") continue;
    if (!message->plain_text && has_tool_result(*message)) continue;
    std::string text = strip_whitespace(text_of(*message));
    if (!text.empty()) {
      user_text = std::move(text);
      break;
    }
  }

  std::string answer_text;
  for (auto it = turn.messages.rbegin(); it != turn.messages.rend(); ++it) {
    const auto& message = *it;
    if (!message || message->role != "assistant") continue;
    std::string text = strip_whitespace(text_of(*message));
    if (!text.empty()) {
      answer_text = std::move(text);
      break;
    }
  }

  std::vector<std::string> tool_names;
  for (const auto& message : turn.messages) {
    if (!message || message->role != "assistant" || message->plain_text) continue;
    for (const auto& block : message->blocks) {
      if (block.type != BlockType::kToolUse || block.name.empty()) continue;
      if (std::find(tool_names.begin(), tool_names.end(), block.name) == tool_names.end()) {
        tool_names.push_back(block.name);
      }
    }
  }

  Turn compressed;
  if (!user_text.empty()) {
    compressed.messages.push_back(make_user_text_message(std::move(user_text)));
  }
  if (!answer_text.empty()) {
    std::vector<ContentBlock> blocks;
    blocks.push_back(ContentBlock::make_text(std::move(answer_text)));
    if (!tool_names.empty()) {
      std::string note = "[Context compressed: tools already called this turn: ";
      for (size_t i = 0; i < tool_names.size(); ++i) {
        if (i > 0) note += ", ";
        note += tool_names[i];
      }
      note += "]";
      blocks.push_back(ContentBlock::make_text(std::move(note)));
    }
    compressed.messages.push_back(make_message("assistant", std::move(blocks)));
  }
  return compressed;
}

// Example: summary "  S ", turn_count 3 and an empty original_text give a header naming "3 turns
// were compacted", then S, then the continuation line and separator.
std::string build_compaction_summary_text(std::string_view summary, int turn_count,
                                          std::string_view original_text) {
  std::string out = "[System: Previous conversation summary — ";
  out += std::to_string(turn_count);
  out += " turns were compacted]\n\n";
  out.append(strip_whitespace(summary));
  out += "\n\nThe recent conversation continues below.\n\n---\n\n";
  out.append(original_text);
  return out;
}

// The turns are const but the shared Message objects are not, so the answered block can be edited
// in place; null and plain-text messages are passed over.
ContentBlock* find_first_user_text_block(const std::vector<Turn>& turns) {
  for (const auto& turn : turns) {
    for (const auto& message : turn.messages) {
      if (!message || message->role != "user" || message->plain_text) continue;
      for (auto& block : message->blocks) {
        if (block.type == BlockType::kText) return &block;
      }
    }
  }
  return nullptr;
}

}  // namespace kiv

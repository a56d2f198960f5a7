/*
 * Rebuilds a stored conversation so it can be replayed to an agent runtime. restored_history and
 * shared_history split the messages into turns and choose which turns may keep their tool calls.
 * rebuild_turns then checks each chosen turn with restorable_turn, which clips payloads, makes ids
 * safe and checks call/result pairing with pairs_match. It gathers all other turns into runs,
 * which are reduced by filter_text_only_messages and, in the shared case, by attribute_history.
 * Cut-off turns may first be closed by close_turn, which adds an interruption_note; the only state
 * that outlives a single step is the name cache built by cached_names.
 */
#include "bridge/history_restore.h"

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "common/utf8.h"

namespace kiv::history_restore {

using OJson = nlohmann::ordered_json;

namespace {

// A call's id is remembered only when its name equals this, and only results answering such calls
// are searched for a teammate reply.
constexpr std::string_view kDelegateTool = "agent_delegate";

std::string dump_compact(const OJson& j) {
  // An indent of -1 gives a single line, and the replace handler substitutes invalid UTF-8 instead
  // of throwing during the dump.
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

OJson parse_quiet(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, so callers
  // test is_discarded or is_object.
  return OJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::string cut_chars(std::string_view text, size_t limit) {
  return std::string(utf8::prefix(text, limit));
}

// A fresh message with the role and content of `source` and nothing else.
MessagePtr copy_content(const Message& source) {
  // Extras such as agent_id are not copied, which is how attribute_history hands back messages
  // that carry only role and content.
  auto copy = std::make_shared<Message>();
  copy->role = source.role;
  copy->plain_text = source.plain_text;
  copy->text = source.text;
  copy->blocks = source.blocks;
  return copy;
}

MessagePtr assistant_text(std::string text) {
  std::vector<ContentBlock> blocks;
  blocks.push_back(ContentBlock::make_text(std::move(text)));
  return make_message("assistant", std::move(blocks));
}

const std::string* author_of(const Message& message) {
  const auto& author = message.extras.agent_id;
  // An empty agent_id counts as no author, so such a message is never attributed or prefixed.
  return (author && !author->empty()) ? &*author : nullptr;
}

// Clips strings in place; keys, numbers and the shape are untouched. For example, a 1500-character
// string becomes its first 1000 characters followed by "…[1500 chars]". The top-level value has
// depth 0.
void clip_value(OJson& value, int depth) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    size_t length = utf8::length(text);
    if (length > kToolArgumentStringChars) {
      value = cut_chars(text, kToolArgumentStringChars) + "…[" + std::to_string(length) + " chars]";
    }
    return;
  }
  // Deeper structure is kept as it is: the payload stays bounded by the levels above, and a
  // runaway nesting costs no recursion here.
  if (depth >= kToolArgumentDepth) return;
  if (value.is_object() || value.is_array()) {
    for (auto& child : value) clip_value(child, depth + 1);
  }
}

// "k=v" for a scalar argument, nullopt for anything else.
std::optional<std::string> note_argument(const std::string& key, const OJson& value) {
  // Arrays, objects and null give nullopt and do not use up one of the kNoteArguments slots;
  // numbers use the compact dump, so 3.5 shows as "3.5".
  std::string shown;
  if (value.is_string()) {
    shown = value.get<std::string>();
  } else if (value.is_boolean()) {
    shown = value.get<bool>() ? "true" : "false";
  } else if (value.is_number()) {
    shown = dump_compact(value);
  } else {
    return std::nullopt;
  }
  return key + "=" + cut_chars(shown, kNoteArgumentChars);
}

std::string note_call_line(const ContentBlock& call) {
  // Ordered JSON keeps the keys in text order. So input {"path":"a.txt","lines":[1],"force":true}
  // for a call named read gives "- read(path=a.txt, force=true)", while unparsable or non-object
  // input gives "- read()".
  std::string line = "- " + (call.name.empty() ? std::string("tool") : call.name) + "(";
  OJson input = parse_quiet(call.input_json);
  if (input.is_object()) {
    size_t shown = 0;
    for (auto it = input.begin(); it != input.end() && shown < kNoteArguments; ++it) {
      auto argument = note_argument(it.key(), it.value());
      if (!argument) continue;
      if (shown > 0) line += ", ";
      line += *argument;
      ++shown;
    }
  }
  return line + ")";
}

// Closes a turn cut off before its final answer: trailing assistant messages go (their calls never
// got results) while more than one message is left, and the note names the calls that did run.
Turn close_turn(const Turn& turn) {
  // Assumes the turn holds at least one message, since back() is called unchecked.
  const MessagePtr& last = turn.messages.back();
  if (last->role == "assistant" && !has_tool_use(*last)) return turn;
  Turn closed{turn.messages};
  // For [user, assistant(call a), user(result a), assistant(call b)], only the last message goes,
  // because the result message stops the loop. The note then lists call a, not the dropped b.
  while (closed.messages.size() > 1 && closed.messages.back()->role == "assistant") {
    closed.messages.pop_back();
  }
  closed.messages.push_back(assistant_text(interruption_note(closed.messages)));
  return closed;
}

// Null entries are removed before identify_complete_turns sees the list.
std::vector<Turn> split_turns(const MessageList& messages) {
  MessageList present;
  present.reserve(messages.size());
  for (const auto& message : messages) {
    if (message) present.push_back(message);
  }
  return identify_complete_turns(present);
}

std::vector<std::string> result_refs(const Message& message) {
  std::vector<std::string> refs;
  // A plain-text message counts as carrying no results; its blocks are not looked at.
  if (message.plain_text) return refs;
  for (const auto& block : message.blocks) {
    if (block.type == BlockType::kToolResult) refs.push_back(block.tool_use_id);
  }
  return refs;
}

bool has_duplicates(const std::vector<std::string>& ids) {
  return std::set<std::string>(ids.begin(), ids.end()).size() != ids.size();
}

bool same_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Set comparison ignores order and repeats, which is why duplicates are checked on their own.
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// Calls and results must pair up exactly between neighbours, or a vendor rejects the history.
bool pairs_match(const MessageList& kept) {
  // For example, [query, assistant calls {a,b}, user results {b,a}, assistant text] passes.
  // Results {a} alone fail at the assistant's index, and a results message at index 0 fails.
  for (size_t i = 0; i < kept.size(); ++i) {
    const Message& message = *kept[i];
    std::vector<std::string> calls = tool_use_ids(message);
    std::vector<std::string> refs = result_refs(message);
    if (message.role == "user") {
      if (!calls.empty()) return false;
      if (refs.empty()) continue;
      if (i == 0 || has_duplicates(refs) || !same_set(refs, tool_use_ids(*kept[i - 1]))) {
        return false;
      }
    } else {
      if (!refs.empty()) return false;
      if (calls.empty()) continue;
      if (has_duplicates(calls) || i + 1 >= kept.size()) return false;
      const Message& next = *kept[i + 1];
      if (next.role != "user" || !same_set(result_refs(next), calls)) return false;
    }
  }
  return true;
}

// The lifted reply of a teammate in an `agent_delegate` result: {"agent_id": ..., "content": ...}.
std::optional<std::pair<std::string, std::string>> teammate_reply(const std::string& result) {
  // Only an object with a non-empty string agent_id and a string content that is not blank once
  // stripped qualifies. A 1500-character content keeps 1200 characters plus "…".
  OJson parsed = parse_quiet(result);
  if (!parsed.is_object()) return std::nullopt;
  auto id = parsed.find("agent_id");
  auto content = parsed.find("content");
  if (id == parsed.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  if (content == parsed.end() || !content->is_string()) return std::nullopt;
  std::string text = strip_whitespace(content->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  if (utf8::length(text) > kTeammateReplyChars) text = cut_chars(text, kTeammateReplyChars) + "…";
  return std::make_pair(id->get<std::string>(), std::move(text));
}

// Answers each author's name once, however often the author appears.
NameOf cached_names(const NameOf& name_of) {
  // The map sits behind a shared_ptr, so every copy of the returned function shares one cache.
  // With no name_of, the id itself is the name.
  auto cache = std::make_shared<std::map<std::string, std::string>>();
  return [cache, name_of](const std::string& agent_id) {
    auto it = cache->find(agent_id);
    if (it != cache->end()) return it->second;
    std::string name = name_of ? name_of(agent_id) : agent_id;
    cache->emplace(agent_id, name);
    return name;
  };
}

}  // namespace

std::string safe_tool_call_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  size_t pos = 0;
  while (pos < id.size()) {
    char32_t cp = 0;
    size_t length = utf8::decode(id, pos, cp);
    // A zero length from utf8::decode still advances one byte, so the loop always ends.
    if (length == 0) length = 1;
    bool allowed = (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') ||
                   (cp >= U'0' && cp <= U'9') || cp == U'_' || cp == U'-';
    // Allowed code points are all ASCII, so the cast is exact. "call:1é" becomes "call_1_", with
    // one "_" for the two-byte é.
    out += allowed ? static_cast<char>(cp) : '_';
    pos += length;
  }
  return out;
}

// With max_context_turns 30 the window is 7 (scheduler), 15 (shared) or 10 (solo); with 6 it is 1,
// 3 or 3.
int restore_window(std::string_view session_id, bool shared, int max_context_turns) {
  if (session_id.starts_with("scheduler_")) return std::max(1, max_context_turns / 4);
  if (shared) return std::max(3, max_context_turns / 2);
  return std::max(3, max_context_turns / 3);
}

std::string clip_tool_result(std::string_view content) {
  size_t length = utf8::length(content);
  // A result of exactly kToolResultChars characters comes back whole; one of 2500 characters
  // becomes 2000 characters plus the note "2500 -> 2000".
  if (length <= kToolResultChars) return std::string(content);
  return cut_chars(content, kToolResultChars) +
         "\n\n[Historical output truncated: " + std::to_string(length) + " -> " +
         std::to_string(kToolResultChars) + " chars]";
}

Result<std::string> clip_tool_arguments(std::string_view input_json) {
  // Blank text and JSON null both become "{}". Other top-level scalars pass through, and a lone
  // string is clipped like any other.
  if (strip_whitespace(input_json).empty()) return std::string("{}");
  OJson input = parse_quiet(input_json);
  if (input.is_discarded()) {
    return fail(ErrorCode::kInvalidArgument,
                "tool arguments are not JSON: " + cut_chars(input_json, kNoteArgumentChars));
  }
  if (input.is_null()) return std::string("{}");
  clip_value(input, 0);
  return dump_compact(input);
}

std::string interruption_note(const MessageList& remaining) {
  // The pointers point into blocks of `remaining`, which outlives this function. Null and
  // plain-text messages add nothing.
  std::vector<const ContentBlock*> calls;
  for (const auto& message : remaining) {
    if (!message || message->role != "assistant" || message->plain_text) continue;
    for (const auto& block : message->blocks) {
      if (block.type == BlockType::kToolUse) calls.push_back(&block);
    }
  }
  std::string note(kInterruptedText);
  if (calls.empty()) return note;
  // With 15 calls, 3 are skipped, the header says "(3 earlier ones not listed)" and the last 12
  // calls are listed.
  size_t skipped = calls.size() > kNoteCalls ? calls.size() - kNoteCalls : 0;
  note += skipped == 0 ? std::string("\nTool calls already made:")
                       : "\nTool calls already made (" + std::to_string(skipped) +
                             " earlier ones not listed):";
  for (size_t i = skipped; i < calls.size(); ++i) note += "\n" + note_call_line(*calls[i]);
  note += "\nThese calls really ran; pick up from where they left off instead of starting over.";
  return note;
}

Result<std::optional<MessageList>> restorable_turn(const Turn& turn) {
  // This empty optional means the turn cannot be replayed; the caller then flattens it, which
  // differs from a failed Result.
  const std::optional<MessageList> unfit;
  MessageList kept;
  for (const auto& message : turn.messages) {
    if (!message) continue;
    // One message of another role rejects the whole turn, not just that message.
    if (message->role != "user" && message->role != "assistant") return unfit;
    if (message->plain_text) {
      if (!strip_whitespace(message->text).empty()) {
        kept.push_back(make_plain_message(message->role, message->text));
      }
      continue;
    }
    std::vector<ContentBlock> blocks;
    for (const auto& block : message->blocks) {
      if (block.type == BlockType::kText) {
        // Block types other than text, tool_use and tool_result fall through here and are dropped.
        if (!block.text.empty()) blocks.push_back(ContentBlock::make_text(block.text));
      } else if (block.type == BlockType::kToolUse) {
        if (block.id.empty() || block.name.empty()) return unfit;
        auto input = clip_tool_arguments(block.input_json);
        if (!input) return fail(input.error());
        ContentBlock call = block;
        // Two ids in one message that sanitize to the same string, such as "a.b" and "a:b", become
        // duplicates, and pairs_match rejects them.
        call.id = safe_tool_call_id(block.id);
        call.input_json = std::move(*input);
        blocks.push_back(std::move(call));
      } else if (block.type == BlockType::kToolResult) {
        if (block.tool_use_id.empty()) return unfit;
        ContentBlock result = block;
        result.tool_use_id = safe_tool_call_id(block.tool_use_id);
        result.text = clip_tool_result(block.text);
        blocks.push_back(std::move(result));
      }
    }
    // A message whose blocks were all dropped vanishes, so pairs_match sees the messages on either
    // side of it as neighbours.
    if (!blocks.empty()) kept.push_back(make_message(message->role, std::move(blocks)));
  }
  // All shape checks run on the cleaned list, not on the stored one.
  if (kept.size() < 2) return unfit;
  if (kept.front()->role != "user" || has_tool_result(*kept.front())) return unfit;
  if (kept.back()->role != "assistant") return unfit;
  if (!pairs_match(kept)) return unfit;
  return std::optional<MessageList>(std::move(kept));
}

Result<MessageList> rebuild_turns(const std::vector<Turn>& turns,
                                  const std::vector<bool>& keep_tool_calls,
                                  const Flatten& flatten) {
  MessageList rebuilt;
  MessageList pending;
  // Runs of turns that are not replayed are flattened as one list, so delegate ids seen in one
  // turn still match results in the next. With keep [f,f,t,f], turns 0–1 are flattened together,
  // turn 2 is replayed and turn 3 is flattened at the end.
  auto flush = [&] {
    if (pending.empty()) return;
    // An empty flatten function falls back to the text-only reduction.
    MessageList flat = flatten ? flatten(pending) : filter_text_only_messages(pending);
    rebuilt.insert(rebuilt.end(), flat.begin(), flat.end());
    pending.clear();
  };
  for (size_t i = 0; i < turns.size(); ++i) {
    if (i < keep_tool_calls.size() && keep_tool_calls[i]) {
      auto replay = restorable_turn(turns[i]);
      // Non-JSON arguments abort the whole rebuild, while an unfit turn (nullopt) just joins the
      // pending run.
      if (!replay) return fail(replay.error());
      if (*replay) {
        flush();
        rebuilt.insert(rebuilt.end(), (*replay)->begin(), (*replay)->end());
        continue;
      }
    }
    pending.insert(pending.end(), turns[i].messages.begin(), turns[i].messages.end());
  }
  flush();
  // Every message here is a fresh copy, so the in-place repair touches no caller's message.
  sanitize_claude_messages(rebuilt);
  return rebuilt;
}

Result<MessageList> restored_history(const MessageList& messages, bool close_cut_off) {
  // Closing happens before the window is chosen, so a closed turn, which now ends on a plain
  // assistant answer, can still be replayed.
  std::vector<Turn> turns = split_turns(messages);
  if (close_cut_off) {
    for (auto& turn : turns) turn = close_turn(turn);
  }
  std::vector<bool> keep(turns.size(), false);
  // With 5 turns first_kept is 2, so turns 2–4 are offered for replay; with 3 or fewer, every turn
  // is.
  size_t first_kept = turns.size() > kReplayedTurns ? turns.size() - kReplayedTurns : 0;
  std::fill(keep.begin() + static_cast<std::ptrdiff_t>(first_kept), keep.end(), true);
  return rebuild_turns(turns, keep, filter_text_only_messages);
}

Result<MessageList> shared_history(const MessageList& messages, const std::string& reader_id,
                                   const NameOf& name_of) {
  std::vector<Turn> turns = split_turns(messages);
  std::vector<bool> keep(turns.size(), false);
  size_t own_kept = 0;
  // Walks from the newest turn and stops after kReplayedTurns own turns. An empty reader_id marks
  // nothing, so every turn is flattened.
  for (size_t i = turns.size(); i-- > 0 && own_kept < kReplayedTurns && !reader_id.empty();) {
    const MessageList& turn = turns[i].messages;
    // A turn counts as the reader's own only if it has a message after the query and every such
    // message carries the reader's id.
    bool own = turn.size() > 1 && std::all_of(turn.begin() + 1, turn.end(), [&](const auto& m) {
                 const std::string* author = author_of(*m);
                 return author && *author == reader_id;
               });
    if (own) {
      keep[i] = true;
      ++own_kept;
    }
  }
  // One cache serves every flattened run of this call, so name_of is asked once per author.
  NameOf names = cached_names(name_of);
  return rebuild_turns(turns, keep, [&](const MessageList& old) {
    return attribute_history(filter_text_only_messages(old), reader_id, names);
  });
}

MessageList filter_text_only_messages(const MessageList& messages) {
  struct Reply {
    bool teammate = false;
    std::string text;
    const std::string* author = nullptr;
    std::string lifted_author;
  };
  struct TextTurn {
    std::string query;
    std::vector<Reply> replies;
  };
  std::vector<TextTurn> turns;
  std::set<std::string> delegate_ids;

  for (const auto& message : messages) {
    if (!message) continue;
    // A user message with tool results, or with blank text, opens no turn and falls through to the
    // branches below.
    if (message->role == "user" && !has_tool_result(*message)) {
      std::string query = strip_whitespace(text_of(*message));
      if (!query.empty()) {
        turns.push_back(TextTurn{std::move(query), {}});
        continue;
      }
    }
    // Messages before the first real query are dropped.
    if (turns.empty()) continue;
    TextTurn& turn = turns.back();
    if (message->role == "assistant") {
      std::string text = strip_whitespace(text_of(*message));
      // Every non-blank assistant text is collected, but emit only writes the last of them.
      if (!text.empty()) turn.replies.push_back(Reply{false, std::move(text), author_of(*message)});
      if (message->plain_text) continue;
      for (const auto& block : message->blocks) {
        if (block.type == BlockType::kToolUse && block.name == kDelegateTool && !block.id.empty()) {
          delegate_ids.insert(block.id);
        }
      }
    } else if (message->role == "user" && !message->plain_text) {
      for (const auto& block : message->blocks) {
        // Ids are compared as stored, and delegate_ids spans the whole list, not just the current
        // turn.
        if (block.type != BlockType::kToolResult || !delegate_ids.contains(block.tool_use_id)) {
          continue;
        }
        if (auto lifted = teammate_reply(block.text)) {
          Reply reply{true, std::move(lifted->second), nullptr, std::move(lifted->first)};
          turn.replies.push_back(std::move(reply));
        }
      }
    }
  }

  MessageList out;
  auto emit = [&out](const Reply& reply) {
    MessagePtr message = assistant_text(reply.text);
    // A lifted teammate reply takes the id read from the result; any other reply keeps its
    // message's author, if there is one.
    if (reply.teammate) {
      message->extras.agent_id = reply.lifted_author;
    } else if (reply.author) {
      message->extras.agent_id = *reply.author;
    }
    out.push_back(std::move(message));
  };
  for (const auto& turn : turns) {
    out.push_back(make_user_text_message(turn.query));
    if (turn.replies.empty()) continue;
    // For replies [text A, teammate T, text B] the output is query, T, B. A teammate reply in last
    // place is written once, by the back() call below.
    for (size_t i = 0; i + 1 < turn.replies.size(); ++i) {
      if (turn.replies[i].teammate) emit(turn.replies[i]);
    }
    emit(turn.replies.back());
  }
  return out;
}

MessageList attribute_history(const MessageList& messages, const std::string& reader_id,
                              const NameOf& name_of) {
  NameOf names = cached_names(name_of);
  MessageList out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    if (!message) continue;
    MessagePtr copy = copy_content(*message);
    const std::string* author = author_of(*message);
    // With author "a7" named "Ada", the prefix is "Ada(@a7)：".
    if (message->role == "assistant" && author && *author != reader_id) {
      std::string prefix = names(*author) + "(@" + *author + ")\uFF1A";
      copy->role = "user";
      std::string* text = nullptr;
      if (copy->plain_text) {
        text = &copy->text;
      } else if (!copy->blocks.empty() && copy->blocks.front().type == BlockType::kText) {
        text = &copy->blocks.front().text;
      }
      // The starts_with check means that running this again on its own output adds no second
      // prefix.
      if (text && !text->starts_with(prefix)) text->insert(0, prefix);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace kiv::history_restore

/*
 * Reads one streamed model answer chunk by chunk and assembles it into an assistant message
 * appended to the history, together with a StreamReading for the caller. Visible text passes
 * through ThinkStreamFilter, which removes think blocks and keeps partial tags across chunks;
 * reasoning, usage and tool-call fragments are gathered on the side. Tool-call fragments are
 * buffered by index and parsed at the end by parse_tool_args, and a call whose arguments are
 * damaged or cut off keeps a parse_error in place of arguments. The reading can end early through
 * cancellation or a pending steer, or with an error chunk classed as a network or HTTP failure.
 * Events go to the caller's emit callback throughout the reading.
 */
#include "agent/protocol/agent_stream_assembly.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/steer_registry.h"
#include "common/cancel_event.h"
#include "common/log.h"
#include "common/random.h"
#include "common/secrets.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv {

namespace {

using json = nlohmann::json;
// Arguments keep the model's member order: they go back to the model with the next request.
using ordered_json = nlohmann::ordered_json;

// Stored reasoning keeps this many characters from its start and the same number from its end.
constexpr size_t kStoredReasoningHalf = MAX_STORED_REASONING_CHARS / 2;
constexpr size_t kLoggedValueChars = 200;

// These are matched against error text that has already been lowercased, so all markers are
// written in lowercase.
constexpr std::array<std::string_view, 11> kContextOverflowMarkers = {
    "context length exceeded",
    "maximum context length",
    "prompt is too long",
    "context overflow",
    "context window",
    "exceeds model context",
    "request_too_large",
    "request exceeds the maximum size",
    "too many tokens",
    "input is too long",
    "tokens exceed"};

// The length of the longest proper prefix of `tag` with which `text` ends (0 when none).
size_t held_prefix_len(std::string_view text, std::string_view tag) {
  // k starts below the full tag length, because a whole tag is found by find and is never held
  // back. Example with tag "<end>" and text "ab<en": k = 4 compares "b<en" with "<end" and fails,
  // then k = 3 matches "<en", so 3 is returned.
  for (size_t k = std::min(tag.size() - 1, text.size()); k > 0; --k) {
    if (text.substr(text.size() - k) == tag.substr(0, k)) return k;
  }
  return 0;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

void emit(const StreamReadOptions& options, const std::string& type, const json& data) {
  if (!options.emit) return;
  // A failing listener is logged and ignored, so it cannot abort the reading of the stream.
  try {
    options.emit(type, data);
  } catch (const std::exception& e) {
    LOG_WARNING("Event callback error: {}", e.what());
  } catch (...) {
    LOG_WARNING("Event callback error: unknown failure");
  }
}

json stop_reason_json(const std::string& stop_reason) {
  // An empty stop reason is emitted as JSON null.
  return stop_reason.empty() ? json(nullptr) : json(stop_reason);
}

std::string cut_off_text(std::string_view cause, std::string_view tool_name) {
  std::string text = "Your tool call was cut off by ";
  text += cause;
  text +=
      ", so it did not run and nothing was written. Repeating the same call will be cut off "
      "again - send less in one call instead.";
  // Only the write and edit tools get the advice on splitting a large write.
  if (tool_name == "write" || tool_name == "edit") {
    text += ' ';
    text += kSplitWriteAdvice;
  }
  return text;
}

template <typename Json>
std::string compact_json(const Json& value) {
  // The replace handler substitutes invalid UTF-8 instead of throwing, so a model's malformed
  // string cannot make the dump fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends the partial answer of an abandoned reading as an assistant message with one text block.
void append_partial_text(MessageList& history, const std::string& text) {
  // An empty partial answer adds no message. The steer path relies on this when it takes
  // history.back() only for non-empty text.
  if (text.empty()) return;
  std::vector<ContentBlock> blocks;
  blocks.push_back(ContentBlock::make_text(text));
  history.push_back(make_message("assistant", std::move(blocks)));
}

// The parser's description quotes the text it read last, which may be part of a credential in
// the arguments; the log keeps only the description before it.
std::string without_quoted_input(const std::string& error) {
  size_t at = error.find("; last read:");
  return at == std::string::npos ? error : error.substr(0, at);
}

// The fragments of one streamed tool call: a later non-empty id or name replaces the earlier one,
// and argument text is concatenated.
struct ToolCallBuffer {
  std::string id;
  std::string name;
  std::string arguments;
};

// A value as the call log shows it: texts as they are, anything else as compact JSON.
std::string log_value_text(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : compact_json(value);
}

std::string cut_for_log(const std::string& text) {
  // Lengths are in characters as utf8::length counts them. Example: a 250-character value becomes
  // its first 200 characters followed by "...(250 chars)".
  size_t length = utf8::length(text);
  if (length <= kLoggedValueChars) return text;
  std::string out(utf8::prefix(text, kLoggedValueChars));
  out += "...(" + std::to_string(length) + " chars)";
  return out;
}

}  // namespace

bool is_cancelled_error(const Error& error) { return error.code == ErrorCode::kCancelled; }

Error agent_cancelled_error() {
  return Error::make(ErrorCode::kCancelled, std::string(kAgentCancelledText));
}

// ---- think tags ------------------------------------------------------------------------------

void ThinkStreamFilter::reset(bool inline_blocks) {
  // It also drops any held partial tag and any swallowed block text, so nothing from a previous
  // answer leaks into the next one.
  inline_ = inline_blocks;
  inside_ = false;
  tail_.clear();
  swallowed_.clear();
}

std::string ThinkStreamFilter::filter(std::string_view piece) {
  // A partial tag held back from the previous piece is put in front, so a tag split across chunks
  // is still recognised.
  std::string text = std::move(tail_);
  tail_.clear();
  text.append(piece);
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    std::string_view rest = std::string_view(text).substr(pos);
    // Inside a block, text is collected in swallowed_ rather than shown, so that flush can give it
    // back if the block is never closed.
    if (inside_) {
      size_t close = rest.find(kThinkClose);
      if (close == std::string_view::npos) {
        // A possible start of the closing tag at the end is kept in tail_ until the next piece
        // shows whether it completes.
        size_t held = held_prefix_len(rest, kThinkClose);
        swallowed_.append(rest.substr(0, rest.size() - held));
        tail_ = std::string(rest.substr(rest.size() - held));
        return out;
      }
      // The block closed, so its content is discarded and kept nowhere.
      swallowed_.clear();
      inside_ = false;
      pos += close + kThinkClose.size();
      continue;
    }
    size_t open = rest.find(kThinkOpen);
    size_t close = rest.find(kThinkClose);
    if (open == std::string_view::npos && close == std::string_view::npos) {
      // The longer of the two possible partial tags is held back, because either tag may still be
      // completing.
      size_t held = std::max(held_prefix_len(rest, kThinkOpen), held_prefix_len(rest, kThinkClose));
      out.append(rest.substr(0, rest.size() - held));
      tail_ = std::string(rest.substr(rest.size() - held));
      return out;
    }
    // When only the closing tag is present, open is npos and compares greater, so the else branch
    // handles the stray closing tag.
    if (open < close) {
      out.append(rest.substr(0, open));
      // In inline mode the tag is dropped and its content stays visible, because inside_ is never
      // set.
      if (!inline_) inside_ = true;
      pos += open + kThinkOpen.size();
    } else {
      out.append(rest.substr(0, close));
      // A closing tag without an opening one is shown in its full-width form instead of being
      // removed.
      if (!inline_) out.append(kThinkCloseFullWidth);
      pos += close + kThinkClose.size();
    }
  }
  return out;
}

std::string ThinkStreamFilter::flush() {
  std::string rest;
  if (inside_) {
    // An unclosed block is rebuilt as literal text, opening tag included, so that no answer text
    // is lost.
    rest = std::string(kThinkOpen) + swallowed_ + tail_;
  } else {
    rest = tail_;
  }
  bool inline_blocks = inline_;
  reset(inline_blocks);
  if (rest.empty()) return rest;
  // The final pass turns a leftover opening tag into its full-width form.
  return filter_think_tags(rest, inline_blocks);
}

std::string filter_think_tags(std::string_view text, bool inline_blocks) {
  std::string out;
  if (inline_blocks) {
    out = std::string(text);
    replace_all(out, kThinkOpen, "");
    replace_all(out, kThinkClose, "");
    return out;
  }
  // Complete blocks, each from an opening tag to the nearest closing tag after it.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(kThinkOpen, pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find(kThinkClose, open + kThinkOpen.size());
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + kThinkClose.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  replace_all(out, kThinkClose, kThinkCloseFullWidth);
  if (out.find(kThinkOpen) != std::string::npos) {
    LOG_WARNING("[Agent] unclosed literal <think> tag in final text; kept as full-width");
    replace_all(out, kThinkOpen, kThinkOpenFullWidth);
  }
  return out;
}

// ---- tool arguments --------------------------------------------------------------------------

bool is_output_limit_finish(std::string_view finish_reason) {
  return finish_reason == "length" || finish_reason == "max_tokens";
}

ParsedToolArgs parse_tool_args(std::string_view arguments, std::string_view finish_reason,
                               std::string_view tool_name) {
  ParsedToolArgs out;
  bool cut = is_output_limit_finish(finish_reason);
  // Empty arguments are accepted as a call without arguments unless the output limit cut the
  // answer off.
  if (arguments.empty()) {
    if (cut) out.error = cut_off_text("the output token limit", tool_name);
    return out;
  }
  std::string parse_error;
  try {
    ordered_json value = ordered_json::parse(arguments);
    out.arguments_json = compact_json(value);
    return out;
  } catch (const ordered_json::exception& e) {
    parse_error = e.what();
  }
  // Trailing whitespace is removed so that a complete object followed by a newline still ends in
  // '}'.
  std::string trimmed(arguments);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.pop_back();
  }
  if (cut) {
    out.error = cut_off_text("the output token limit", tool_name);
  } else if (trimmed.empty() || trimmed.back() != '}') {
    out.error = cut_off_text("arguments ending mid-JSON", tool_name);
  } else {
    // No tolerant JSON repair is linked in, so a damaged mapping is reported, never guessed at.
    out.error = "Invalid JSON in tool arguments: " + parse_error;
  }
  return out;
}

// ---- reasoning and usage ---------------------------------------------------------------------

std::string truncate_reasoning_for_storage(std::string_view reasoning) {
  size_t length = utf8::length(reasoning);
  if (length <= MAX_STORED_REASONING_CHARS) return std::string(reasoning);
  // Example: a text of MAX_STORED_REASONING_CHARS + 500 characters keeps its first and last halves
  // of the cap, and the marker reports 500 characters omitted.
  size_t omitted = length - MAX_STORED_REASONING_CHARS;
  std::string out(utf8::prefix(reasoning, kStoredReasoningHalf));
  out += "\n\n... [reasoning truncated, " + std::to_string(omitted) + " chars omitted] ...\n\n";
  out.append(utf8::suffix(reasoning, kStoredReasoningHalf));
  LOG_INFO("[reasoning] truncated for storage: {} -> {} chars", length, utf8::length(out));
  return out;
}

std::optional<Usage> normalize_stream_usage(const Usage& reported) {
  // Negative counts are treated as not reported.
  auto count = [](int64_t value) { return value > 0 ? value : int64_t{0}; };
  Usage out;
  out.prompt_tokens = count(reported.prompt_tokens);
  out.completion_tokens = count(reported.completion_tokens);
  out.total_tokens = count(reported.total_tokens);
  // Example: prompt 100, completion 20, total 0 and cache hits 150 give total 120, hits 100 and
  // misses 0.
  if (out.total_tokens == 0) out.total_tokens = out.prompt_tokens + out.completion_tokens;
  out.prompt_cache_hit_tokens =
      std::min(count(reported.prompt_cache_hit_tokens), out.prompt_tokens);
  out.prompt_cache_miss_tokens =
      std::max<int64_t>(0, out.prompt_tokens - out.prompt_cache_hit_tokens);
  out.calls = 1;
  // calls is left out of this test, so a usage report with no counts at all gives nullopt.
  if (out.prompt_tokens == 0 && out.completion_tokens == 0 && out.total_tokens == 0 &&
      out.prompt_cache_hit_tokens == 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<Usage> merge_usage(const std::optional<Usage>& a, const std::optional<Usage>& b) {
  if (!a) return b;
  if (!b) return a;
  return *a + *b;
}

// ---- tool calls ------------------------------------------------------------------------------

json tool_calls_to_json(const std::vector<AssembledToolCall>& calls) {
  json out = json::array();
  for (const auto& call : calls) {
    json arguments = json::parse(call.arguments_json, nullptr, false);
    // Arguments that cannot be parsed, including empty ones, are emitted as an empty object, and
    // _parse_error carries the reason.
    if (arguments.is_discarded()) arguments = json::object();
    json entry = {{"id", call.id}, {"name", call.name}, {"arguments", std::move(arguments)}};
    if (call.parse_error) entry["_parse_error"] = *call.parse_error;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string format_tool_calls_for_log(const std::vector<AssembledToolCall>& calls) {
  std::string out;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (i > 0) out += ", ";
    out += call.name + "(";
    ordered_json arguments = ordered_json::parse(call.arguments_json, nullptr, false);
    if (arguments.is_object()) {
      bool first = true;
      // For env_config every value is masked. The value field is masked by the name of the
      // variable being set, and every other field by its own key.
      const bool mask_all = call.name == "env_config";
      // The variable env_config sets: its value is a password when its name says so.
      const auto variable = arguments.find("key");
      const std::string variable_name =
          variable != arguments.end() && variable->is_string() ? variable->get<std::string>() : "";
      for (const auto& [key, value] : arguments.items()) {
        if (!first) out += ", ";
        first = false;
        std::string text = log_value_text(value);
        if (mask_all && key == "value") {
          text = mask_secret_of(variable_name, text);
        } else if (mask_all || is_secret_key(key)) {
          text = mask_secret_of(key, text);
        }
        out += key + "=" + cut_for_log(text);
      }
    } else if (!arguments.is_discarded()) {
      out += cut_for_log(call.name == "env_config" ? mask_secret(compact_json(arguments))
                                                   : compact_json(arguments));
    }
    out += ")";
  }
  return out;
}

// ---- failures --------------------------------------------------------------------------------

bool is_context_overflow(std::string_view lower_text) {
  // The explicit tag is checked first, and then the provider phrasings listed above.
  if (lower_text.find("[context_overflow]") != std::string_view::npos) return true;
  return std::any_of(
      kContextOverflowMarkers.begin(), kContextOverflowMarkers.end(),
      [&](std::string_view marker) { return lower_text.find(marker) != std::string_view::npos; });
}

std::string stream_error_text(const LLMError& error) {
  std::string message = error.message.empty() ? "Unknown error" : error.message;
  // Only what is known is shown: no status for a failure that never got an answer, no empty
  // code or type.
  std::vector<std::string> facts;
  if (error.status_code && *error.status_code > 0)
    facts.push_back("Status: " + std::to_string(*error.status_code));
  // Example: message "Prompt is too long", status 400 and code "x" give "[CONTEXT_OVERFLOW] Prompt
  // is too long (Status: 400)". An overflow drops the code and type.
  const bool overflow = is_context_overflow(ascii_lower(message));
  if (!overflow && !error.code.empty()) facts.push_back("Code: " + error.code);
  if (!overflow && !error.type.empty()) facts.push_back("Type: " + error.type);
  std::string text = overflow ? "[CONTEXT_OVERFLOW] " + message : message;
  for (size_t i = 0; i < facts.size(); ++i) text += (i == 0 ? " (" : ", ") + facts[i];
  if (!facts.empty()) text += ")";
  return text;
}

// ---- the reading -----------------------------------------------------------------------------

Result<StreamReading> read_answer_stream(ChunkStream& stream, MessageList& history,
                                         const StreamReadOptions& options) {
  // Gemini raw parts and usage keep only their latest non-empty value. Tool-call buffers are
  // ordered by index, so calls come out in the model's order.
  ThinkStreamFilter think(options.think_inline);
  std::string visible;
  std::string reasoning;
  std::map<int, ToolCallBuffer> buffers;
  std::string gemini_parts;
  std::string stop_reason;
  std::optional<Usage> reported_usage;
  size_t chunk_count = 0;

  auto cancelled = [&]() -> Result<StreamReading> {
    LOG_INFO("[Agent] cancel detected mid-stream, aborting LLM call");
    stream.cancel();
    append_partial_text(history, visible);
    emit(options, "message_end",
         {{"content", visible}, {"tool_calls", json::array()}, {"cancelled", true}});
    return tl::unexpected(agent_cancelled_error());
  };
  // A model that stalls sends no chunk to probe at: the cancel wakes the blocked read instead.
  CancelListener wake(options.cancel, [&stream] { stream.cancel(); });
  const auto is_cancelled = [&] { return options.cancel != nullptr && options.cancel->is_set(); };

  StreamChunk chunk;
  while (stream.next(chunk)) {
    ++chunk_count;
    // An error chunk that arrives after a cancel counts as the cancel and not as a failure,
    // because cancelling the stream can itself produce that error.
    if (chunk.error && is_cancelled()) return cancelled();
    // Cancel and steer are checked only every kCancelProbeEvery chunks, so a check is not paid on
    // every chunk.
    if (chunk_count % kCancelProbeEvery == 0) {
      if (is_cancelled()) return cancelled();
      if (options.steer != nullptr && options.steer->has_pending()) {
        LOG_INFO("[Agent] steer detected mid-stream, aborting LLM call");
        stream.cancel();
        append_partial_text(history, visible);
        emit(options, "message_end",
             {{"content", visible}, {"tool_calls", json::array()}, {"steered", true}});
        StreamReading reading;
        reading.answer.text = visible;
        reading.answer.stop_reason = "steered";
        // The partial text was appended to the history only when it was non-empty.
        if (!visible.empty()) reading.assistant_message = history.back();
        return reading;
      }
    }

    if (chunk.error) {
      const LLMError& error = *chunk.error;
      LOG_ERROR("🔴 Stream API Error:");
      LOG_ERROR("   Message: {}", scrub_secrets(error.message));
      LOG_ERROR("   Status Code: {}",
                error.status_code ? std::to_string(*error.status_code) : std::string("N/A"));
      LOG_ERROR("   Error Code: {}", error.code);
      LOG_ERROR("   Error Type: {}", error.type);
      LOG_ERROR("   Full chunk: error={{message: {}, code: {}, type: {}, stalled: {}}}",
                scrub_secrets(error.message), error.code, error.type, error.stalled);
      // A broken connection keeps its class, so that the caller retries it like a refused one.
      Error failure = Error::make(error.transport ? ErrorCode::kNetwork : ErrorCode::kHttpStatus,
                                  stream_error_text(error));
      if (error.status_code) failure.http_status = *error.status_code;
      if (options.partial_on_failure != nullptr) *options.partial_on_failure = visible;
      failure.retry_after_ms = error.retry_after_ms.value_or(0);
      return tl::unexpected(std::move(failure));
    }

    if (chunk.usage) reported_usage = chunk.usage;
    if (!chunk.finish_reason.empty()) stop_reason = chunk.finish_reason;
    if (!chunk.reasoning.empty()) {
      reasoning += chunk.reasoning;
      if (options.enable_thinking) emit(options, "reasoning_update", {{"delta", chunk.reasoning}});
    }
    if (!chunk.content.empty()) {
      std::string shown = think.filter(chunk.content);
      if (!shown.empty()) {
        visible += shown;
        emit(options, "message_update", {{"delta", shown}});
      }
    }
    for (const ToolCallDelta& piece : chunk.tool_calls) {
      ToolCallBuffer& buffer = buffers[piece.index];
      if (!piece.id.empty()) buffer.id = piece.id;
      if (!piece.name.empty()) buffer.name = piece.name;
      buffer.arguments += piece.arguments;
    }
    if (!chunk.gemini_raw_parts_json.empty()) gemini_parts = chunk.gemini_raw_parts_json;
  }

  // A cancel that arrived while the last chunks were read still discards the finished answer.
  if (is_cancelled()) return cancelled();

  // Text held back by the filter, such as a partial tag or an unclosed block, is released once the
  // stream has ended.
  std::string rest = think.flush();
  if (!rest.empty()) {
    visible += rest;
    emit(options, "message_update", {{"delta", rest}});
  }

  StreamReading reading;
  if (reported_usage) reading.usage = normalize_stream_usage(*reported_usage);

  std::vector<AssembledToolCall>& calls = reading.answer.tool_calls;
  for (auto& [index, buffer] : buffers) {
    AssembledToolCall call;
    // A call without an id gets a random one of the form "call_" followed by hex digits, so that
    // its tool result can still refer to it.
    call.id = buffer.id.empty() ? "call_" + random_hex(24) : buffer.id;
    call.name = buffer.name;
    ParsedToolArgs parsed = parse_tool_args(buffer.arguments, stop_reason, buffer.name);
    call.arguments_json = std::move(parsed.arguments_json);
    if (parsed.error) {
      LOG_WARNING("Tool args parse failed for {} ({} chars): {}", buffer.name,
                  utf8::length(buffer.arguments), without_quoted_input(*parsed.error));
      call.parse_error = std::move(parsed.error);
    }
    calls.push_back(std::move(call));
  }

  // An answer without text or calls appends nothing to the history and asks the caller to retry
  // once, unless a steer is pending.
  if (options.allow_empty_retry && visible.empty() && calls.empty()) {
    if (options.steer != nullptr && options.steer->has_pending()) {
      reading.answer.stop_reason = "steered";
      return reading;
    }
    LOG_WARNING("⚠️  LLM returned empty response (stop_reason: {}), retrying once...",
                stop_reason.empty() ? std::string("None") : stop_reason);
    emit(options, "message_end",
         {{"content", ""},
          {"tool_calls", json::array()},
          {"empty_retry", true},
          {"stop_reason", stop_reason_json(stop_reason)}});
    reading.answer.stop_reason = stop_reason;
    reading.empty_retry = true;
    return reading;
  }

  // The whole visible text is filtered once more, as a unit, before it is stored and emitted.
  visible = filter_think_tags(visible, options.think_inline);

  auto message = std::make_shared<Message>();
  message->role = "assistant";
  // Block order is thinking first, then text, then one tool-use block per call, in index order.
  if (!reasoning.empty()) {
    message->blocks.push_back(
        ContentBlock::make_thinking(truncate_reasoning_for_storage(reasoning)));
  }
  if (!visible.empty()) message->blocks.push_back(ContentBlock::make_text(visible));
  for (const auto& call : calls) {
    message->blocks.push_back(ContentBlock::make_tool_use(call.id, call.name, call.arguments_json));
  }
  message->gemini_raw_parts_json = gemini_parts;
  // An answer with no blocks at all is not added to the history, and assistant_message stays
  // empty.
  if (!message->blocks.empty()) {
    history.push_back(message);
    reading.assistant_message = std::move(message);
  }

  emit(options, "message_end",
       {{"content", visible},
        {"tool_calls", tool_calls_to_json(calls)},
        {"stop_reason", stop_reason_json(stop_reason)}});
  reading.answer.text = std::move(visible);
  reading.answer.stop_reason = std::move(stop_reason);
  return reading;
}

}  // namespace kiv

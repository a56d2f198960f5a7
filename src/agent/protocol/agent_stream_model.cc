/*
 * Runs one model request with recovery and holds the failure classifiers, retry waits and
 * user-facing texts it relies on. call_llm_stream loops over attempts; each attempt sanitizes the
 * host's working history under the host's lock, prepares the messages (images attached or noted),
 * builds a streaming request, reads it with read_answer_stream and adds the usage to run_usage_. A
 * failed attempt is handled in a fixed order: a cancellation is returned as is, then one retry
 * without images, then overflow or format recovery, then back-off retries, then the next fallback
 * model, then giving up. The host's working messages are shared with read_answer_stream, which
 * appends to them, and with the recovery steps, which may compact or clear them.
 */
#include "agent/protocol/agent_stream_model.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "agent/protocol/agent_stream_memory.h"
#include "agent/protocol/message_sanitizer.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/secrets.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {

namespace {

using json = nlohmann::json;

// Upper bound in seconds for a rate-limit wait: the 30 + 15·n series reaches it at n = 2 and stays
// there.
constexpr int RATE_LIMIT_MAX_WAIT = 60;
// The default of the setting model_call_timeout.
constexpr double DEFAULT_MODEL_CALL_SECONDS = 600;

// Substrings of a lower-cased failure text that point at tool-call pairing; they count as a format
// error only together with a 400-class sign.
constexpr std::array<std::string_view, 7> kMessageFormatMarkers = {
    "tool_use",
    "tool_result",
    "tool_call_id",
    "tool_calls",
    "tool result",
    "tool id",
    "must be a response to a preceeding message"};

// Any of these as a substring of the lower-cased failure text makes it retryable; the numeric
// entries are HTTP statuses in text form.
constexpr std::array<std::string_view, 15> kRetryableMarkers = {
    "timeout",    "timed out",   "connection", "network", "rate limit",
    "overloaded", "unavailable", "busy",       "retry",   "429",
    "500",        "502",         "503",        "504",     "512"};

bool contains(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view marker) { return contains(text, marker); });
}

// Decodes the code point that starts at `pos` (invalid bytes read as themselves).
char32_t code_point_at(std::string_view text, size_t pos) {
  // ASCII bytes are returned at once; other bytes start a multi-byte read.
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return c;
  // The count of continuation bytes comes from the lead byte; a lone continuation byte (0x80–0xBF)
  // gets 0 and yields only its low six bits.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // The mask keeps the payload bits of the lead byte. For example, E4 has extra 2 and mask 0x0F,
  // giving 4, and E4 B8 AD then builds up to 0x4E2D.
  char32_t cp = c & (0x3F >> extra);
  // Stops at the end of the text, so a truncated sequence yields a value with fewer bits rather
  // than reading past the end.
  for (int i = 1; i <= extra && pos + i < text.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return cp;
}

// A word character in the sense of a Unicode regular expression's \w, closely enough for
// failure texts: ASCII letters, digits and "_", and non-ASCII characters other than spaces and
// the common punctuation blocks.
bool is_word_code_point(char32_t cp) {
  // isalnum is used in its locale-dependent form.
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0 || cp == '_';
  // In 0x80–0xBF, only the six listed code points count as word characters.
  if (cp <= 0xBF)
    return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA;
  if (cp >= 0x2000 && cp <= 0x206F) return false;  // general punctuation and spaces
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK symbols and punctuation
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;  // full-width punctuation
  if (cp >= 0xFF1A && cp <= 0xFF20) return false;
  if (cp >= 0xFF3B && cp <= 0xFF40) return false;
  if (cp >= 0xFF5B && cp <= 0xFF65) return false;
  return true;
}

// Steps back over continuation bytes (10xxxxxx) to the lead byte of the character just before
// `pos`, then classifies that character.
bool word_char_before(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return is_word_code_point(code_point_at(text, start));
}

bool word_char_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  return is_word_code_point(code_point_at(text, pos));
}

// The name shown for a model in the list of failures; "primary" is used when the model reports no
// name or an empty one.
std::string model_name_of(const LLMModel& model) {
  const auto& name = model.model();
  return name && !name->empty() ? *name : std::string("primary");
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// True only for a user message whose text contains at least one "[Image:" style reference.
bool has_reference_text(const Message& message) {
  return !message_image_references(message).empty();
}

// Works on a copy so the shared history message stays unchanged. Plain-text messages get the note
// on a new line; block messages get it as an extra text block.
MessagePtr copy_with_note(const Message& message) {
  auto copy = std::make_shared<Message>(message);
  if (copy->plain_text) {
    copy->text += "\n";
    copy->text += kImageNotAttachedNote;
  } else {
    copy->blocks.push_back(ContentBlock::make_text(std::string(kImageNotAttachedNote)));
  }
  return copy;
}

}  // namespace

// ---- capabilities ------------------------------------------------------------------------------

std::optional<int64_t> catalog_max_output_tokens(const LLMModel& model) {
  // Only models that implement ModelCatalogSource have a limit. A missing, non-positive or
  // throwing lookup gives nullopt, which leaves the request's max_tokens unset.
  const auto* source = dynamic_cast<const ModelCatalogSource*>(&model);
  if (source == nullptr) return std::nullopt;
  try {
    auto meta = source->catalog_model_meta();
    if (!meta || !meta->max_output_tokens || *meta->max_output_tokens <= 0) return std::nullopt;
    return meta->max_output_tokens;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- classification ----------------------------------------------------------------------------

bool has_400_class_sign(std::string_view lower_text) {
  // Either provider-specific error name counts at once, without looking for the number.
  if (contains(lower_text, "invalid_request") || contains(lower_text, "invalidparameter")) {
    return true;
  }
  // Each "400" must stand alone. "status 400:" counts; "14000" and "400ms" do not, because a word
  // character touches them. Stepping by pos + 1 catches overlapping hits.
  for (size_t pos = lower_text.find("400"); pos != std::string_view::npos;
       pos = lower_text.find("400", pos + 1)) {
    if (!word_char_before(lower_text, pos) && !word_char_at(lower_text, pos + 3)) return true;
  }
  return false;
}

bool is_message_format_error(std::string_view lower_text) {
  return contains_any(lower_text, kMessageFormatMarkers) && has_400_class_sign(lower_text);
}

bool is_retryable_failure(std::string_view lower_text) {
  return contains_any(lower_text, kRetryableMarkers);
}

bool is_rate_limit_failure(std::string_view lower_text) {
  return contains(lower_text, "429") || contains(lower_text, "rate limit");
}

// Rate-limited waits are 30, 45, 60, 60… seconds. Other failures wait 2, 4, 6… seconds, growing
// without a cap.
int retry_wait_seconds(bool rate_limited, int retry_count) {
  if (rate_limited) return std::min(30 + 15 * retry_count, RATE_LIMIT_MAX_WAIT);
  return 2 * (retry_count + 1);
}

// A provider retry-after can only shorten the wait. For example, on a first rate-limited retry it
// is 30 s, a retry-after of 5000 ms makes it 5 s, and 90000 ms still gives 30 s.
std::chrono::milliseconds retry_wait(bool rate_limited, int retry_count, int64_t retry_after_ms) {
  const std::chrono::milliseconds longest =
      std::chrono::seconds(retry_wait_seconds(rate_limited, retry_count));
  if (retry_after_ms <= 0) return longest;
  return std::min(longest, std::chrono::milliseconds(retry_after_ms));
}

std::string retry_notice_text(bool rate_limited, std::string_view reason,
                              std::chrono::milliseconds wait, int retry, int budget) {
  const double seconds = static_cast<double>(wait.count()) / 1000.0;
  // Whole seconds are shown without decimals ("30"), and anything else with one decimal (1500 ms
  // gives "1.5").
  const std::string shown = wait.count() % 1000 == 0 ? fmt::format("{}", wait.count() / 1000)
                                                     : fmt::format("{:.1f}", seconds);
  if (rate_limited) {
    return fmt::format(fmt::runtime(i18n::t("模型服务正在限流，{} 秒后重试（第 {}/{} 次）。",
                                            "The model provider is rate limiting requests; "
                                            "retrying in {} s (retry {} of {}).")),
                       shown, retry, budget);
  }
  return fmt::format(
      fmt::runtime(i18n::t("模型请求失败（{}），{} 秒后重试（第 {}/{} 次）。",
                           "The model request failed ({}); retrying in {} s (retry {} of {}).")),
      std::string(utf8::prefix(reason, 300)), shown, retry, budget);
}

// ---- texts -------------------------------------------------------------------------------------

std::string context_overflow_reset_text() {
  // i18n::t picks the Chinese or English text. These texts become the failure messages given when
  // the context is reset.
  return i18n::t(
      "抱歉，对话历史过长导致上下文溢出。我已重置当前上下文（历史记录仍然保留），请重新描述你的需求"
      "。",
      "Sorry, the conversation history got too long and overflowed the context. I've reset the "
      "current context (your history is kept) — please describe your request again.");
}

std::string broken_history_reset_text() {
  return i18n::t(
      "抱歉，之前的对话出现了问题。我已重置当前上下文（历史记录仍然保留），请重新发送你的消息。",
      "Sorry, something went wrong with the earlier conversation. I've reset the current context "
      "(your history is kept) — please send your message again.");
}

std::string all_models_failed_text() {
  return i18n::t("抱歉，主模型与全部兜底模型均调用失败，请检查模型配置或供应商状态。",
                 "Sorry, the main model and every fallback model failed. Please check your model "
                 "configuration or provider status.");
}

// ---- images ------------------------------------------------------------------------------------

std::vector<std::string> find_image_references(std::string_view text) {
  // Both opener forms are searched from `pos`, and the earliest match wins.
  static constexpr std::array<std::string_view, 2> kOpeners = {"[图片:", "[Image:"};
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t best = std::string_view::npos;
    size_t opener_len = 0;
    for (std::string_view opener : kOpeners) {
      size_t at = text.find(opener, pos);
      // npos is larger than any position, so an opener that was not found never replaces a found
      // one.
      if (at < best) {
        best = at;
        opener_len = opener.size();
      }
    }
    if (best == std::string_view::npos) break;
    size_t start = best + opener_len;
    size_t close = text.find(']', start);
    // With no closing bracket or an empty body, the search moves one byte past this opener and
    // goes on, so later references are still found.
    if (close == std::string_view::npos || close == start) {
      pos = best + 1;
      continue;
    }
    std::string_view ref = text.substr(start, close - start);
    // The body is trimmed twice: once by trim_ascii's default, then of quote characters. So
    // `[Image: "a.png"]` gives a.png.
    ref = trim_ascii(trim_ascii(ref), "\"'");
    if (!ref.empty()) out.emplace_back(ref);
    pos = close + 1;
  }
  return out;
}

// Only user messages are scanned. Plain text is read whole; block messages contribute their text
// blocks in order.
std::vector<std::string> message_image_references(const Message& message) {
  std::vector<std::string> out;
  if (message.role != "user") return out;
  if (message.plain_text) return find_image_references(message.text);
  for (const auto& block : message.blocks) {
    if (block.type != BlockType::kText) continue;
    auto refs = find_image_references(block.text);
    out.insert(out.end(), refs.begin(), refs.end());
  }
  return out;
}

// Without a vision tool, history is passed on unchanged. With one, null entries are dropped. The
// run's own user message (matched by pointer) gets a copy with the image blocks appended, but only
// when it is block-based. Other user messages with image references get a copy carrying the "not
// attached" note. carries_images is set only when blocks were actually added.
PreparedMessages prepare_request_messages(const MessageList& history,
                                          const MessagePtr& run_user_message,
                                          const std::vector<ContentBlock>& image_blocks,
                                          bool has_vision_tool) {
  PreparedMessages out;
  if (!has_vision_tool) {
    out.messages = history;
    return out;
  }
  out.messages.reserve(history.size());
  for (const auto& message : history) {
    if (!message) continue;
    if (message == run_user_message && !image_blocks.empty() && !message->plain_text) {
      auto copy = std::make_shared<Message>(*message);
      copy->blocks.insert(copy->blocks.end(), image_blocks.begin(), image_blocks.end());
      out.messages.push_back(std::move(copy));
      out.carries_images = true;
    } else if (message->role == "user" && has_reference_text(*message)) {
      out.messages.push_back(copy_with_note(*message));
    } else {
      out.messages.push_back(message);
    }
  }
  return out;
}

// ---- host defaults -----------------------------------------------------------------------------

PreparedMessages ModelCallHost::prepare_messages() {
  // Default for hosts without image handling: the working messages as they are, with
  // carries_images false.
  PreparedMessages out;
  out.messages = working_messages();
  return out;
}

// Default sink: events are dropped.
void ModelCallHost::emit_event(const std::string& /*type*/, const nlohmann::json& /*data*/) {}

// ---- the caller --------------------------------------------------------------------------------

StreamModelCaller::StreamModelCaller(ModelCallHost& host, ModelCallSettings settings)
    : host_(host), settings_(std::move(settings)) {}

// Exceptions from the host's sink are logged and swallowed, so a failing listener never ends a
// model call.
void StreamModelCaller::emit(const std::string& type, const json& data) {
  try {
    host_.emit_event(type, data);
  } catch (const std::exception& e) {
    LOG_WARNING("Event callback error: {}", e.what());
  } catch (...) {
    LOG_WARNING("Event callback error: unknown failure");
  }
}

// An absent snapshot is only logged. Otherwise it is merged into the run total even when recording
// fails. If the estimate throws, record_last_usage is skipped and the log line omits the estimate.
void StreamModelCaller::account_usage(const std::optional<Usage>& snapshot) {
  if (!snapshot) {
    LOG_DEBUG("[Usage] model returned no token usage in this turn");
    return;
  }
  run_usage_ = merge_usage(run_usage_, snapshot);
  std::optional<int64_t> estimate;
  try {
    estimate = host_.estimate_history_tokens();
    host_.record_last_usage(*snapshot, estimate);
  } catch (const std::exception& e) {
    LOG_DEBUG("[Usage] could not record usage: {}", e.what());
  }
  if (estimate) {
    LOG_DEBUG("[Usage] provider prompt_tokens={} vs estimated history ~{} tok (completion={})",
              snapshot->prompt_tokens, *estimate, snapshot->completion_tokens);
  } else {
    LOG_DEBUG("[Usage] provider prompt_tokens={} (completion={})", snapshot->prompt_tokens,
              snapshot->completion_tokens);
  }
}

// One request. The two out-flags are reset first so that the caller reads values from this attempt
// only.
Result<StreamReading> StreamModelCaller::attempt(
    bool allow_empty_retry, bool& carried_images, bool& transport_failure,
    std::optional<std::chrono::milliseconds> time_limit) {
  carried_images = false;
  transport_failure = false;
  MessageList& history = host_.working_messages();
  {
    // The host may have no lock (null), and then the history is sanitized without one.
    std::shared_ptr<std::mutex> lock = host_.messages_lock();
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock<std::mutex>(*lock);
    sanitize_claude_messages(history);
  }

  PreparedMessages prepared;
  try {
    prepared = host_.prepare_messages();
  } catch (const std::exception& e) {
    LOG_DEBUG("[Agent] image preparation skipped: {}", e.what());
    // If preparation throws, the request falls back to the raw history without images.
    prepared = PreparedMessages{history, false};
  }
  carried_images = prepared.carries_images;
  LOG_INFO("Sending {} messages ({} turns) to LLM", prepared.messages.size(),
           identify_complete_turns(history).size());

  LLMModel& model = host_.model();
  LLMRequest request;
  request.messages = std::move(prepared.messages);
  request.temperature = 0;
  request.stream = true;
  try {
    request.tools = host_.tools_for_request();
  } catch (const std::exception& e) {
    // If tool selection throws, the request is sent with no tools instead of failing.
    LOG_DEBUG("[ToolRetrieval] tool selection failed, offering none: {}", e.what());
  }
  request.max_tokens = catalog_max_output_tokens(model);
  request.system = host_.system_prompt();
  request.time_limit = time_limit;

  // Emitted before call_stream, so "message_start" goes out even when the call itself then fails.
  emit("message_start", {{"role", "assistant"}});

  Result<ChunkStreamPtr> stream = model.call_stream(request);
  if (!stream) return tl::unexpected(stream.error());
  // A successful call with a null stream is treated as an internal failure.
  if (!*stream) return fail(ErrorCode::kInternal, "model answered no stream");

  StreamReadOptions options;
  options.enable_thinking = host_.enable_thinking();
  options.think_inline = host_.think_inline();
  options.allow_empty_retry = allow_empty_retry;
  options.cancel = host_.cancel_event();
  options.steer = host_.steer_inbox();
  options.emit = [this](const std::string& type, const json& data) { emit(type, data); };
  std::string partial;
  options.partial_on_failure = &partial;
  // The reading appends the assistant message to `history`, the same list the host works on.
  Result<StreamReading> reading = read_answer_stream(**stream, history, options);
  // Only a partial text with non-whitespace content replaces failed_partial_, so it holds the last
  // such text of this call.
  if (!reading && !strip_whitespace(partial).empty()) failed_partial_ = std::move(partial);
  if (reading) account_usage(reading->usage);
  // The stream's error chunk said the connection failed or broke (its class, not its text).
  if (!reading) transport_failure = reading.error().code == ErrorCode::kNetwork;
  return reading;
}

// Only models that implement ModelFallbackRouting can switch. A throwing switch is logged and
// counts as no switch. The event's model name is read after the switch.
bool StreamModelCaller::switch_to_fallback(const std::string& reason) {
  LLMModel& model = host_.model();
  auto* routing = dynamic_cast<ModelFallbackRouting*>(&model);
  if (routing == nullptr) return false;
  bool switched = false;
  try {
    switched = routing->use_fallback();
  } catch (const std::exception& e) {
    LOG_WARNING("[Agent] chat fallback unavailable: {}", e.what());
    return false;
  }
  if (!switched) return false;
  emit("model_fallback", {{"reason", reason}, {"model", model.model().value_or("")}});
  return true;
}

Result<StreamAnswer> StreamModelCaller::call_llm_stream(bool allow_empty_retry) {
  // Recovery state carried from one attempt to the next.
  int retry_count = 0;
  int overflow_stage = 0;
  bool on_fallback = false;
  bool images_retried = false;
  std::vector<std::string> failures;
  // Any partial text from an earlier call is dropped before the first attempt.
  failed_partial_.clear();
  const auto now = [this] {
    return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
  };
  const auto started = now();
  // The time budget comes from settings or from model_call_timeout in seconds, with negatives
  // clamped to 0. For example, 600 gives 600000 ms. A budget of 0 means no limit and no
  // per-request time_limit.
  const std::chrono::milliseconds budget_time =
      settings_.max_call_time.value_or(std::chrono::milliseconds(static_cast<int64_t>(
          std::max(conf().get_double("model_call_timeout", DEFAULT_MODEL_CALL_SECONDS), 0.0) *
          1000)));

  // attempts counts every request, including empty-answer, image and compaction retries.
  // max_attempts is checked only before a back-off wait and before a fallback switch.
  for (int attempts = 1;; ++attempts) {
    bool carried_images = false;
    bool transport_failure = false;
    // Each request gets what is left of the budget (at least a second, for the attempts that
    // follow without a wait: the image retry, a compaction, a fallback model).
    std::optional<std::chrono::milliseconds> time_limit;
    // For example, with a 600 s budget and 599.5 s spent, the request still gets 1 s.
    if (budget_time.count() > 0) {
      time_limit = std::max<std::chrono::milliseconds>(
          budget_time - std::chrono::duration_cast<std::chrono::milliseconds>(now() - started),
          std::chrono::seconds(1));
    }
    Result<StreamReading> reading =
        attempt(allow_empty_retry, carried_images, transport_failure, time_limit);
    if (reading) {
      // An empty answer gets exactly one more request, because allow_empty_retry is now false.
      if (reading->empty_retry) {
        allow_empty_retry = false;
        continue;
      }
      failed_partial_.clear();
      return std::move(reading->answer);
    }
    const Error& error = reading.error();
    // A cancellation is returned unchanged, with no retry and no fallback.
    if (is_cancelled_error(error)) return tl::unexpected(error);
    std::string e = error.message;
    const std::string logged = scrub_secrets(e);
    const std::string lower = ascii_lower(e);
    // Transport failures of the stream (refused, reset, cut short, timed out) are retried by
    // their class; other failures by what their text says.
    const bool retryable = transport_failure || is_retryable_failure(lower);

    // 1. A request with images that failed for a lasting reason: try once more without them.
    if (carried_images && !retryable && !images_retried) {
      LOG_WARNING("[Agent] Request with attached images failed, retrying without them: {}", logged);
      // The flag keeps the image-free retry to one time per call; the host is asked to stop
      // attaching the run's images.
      images_retried = true;
      host_.disable_run_images();
      continue;
    }

    // 2. The conversation itself is the problem: never a matter for another model.
    const bool overflow = is_context_overflow(lower);
    if (overflow || is_message_format_error(lower)) {
      LOG_WARNING("💥 {} detected: {}", overflow ? "context overflow" : "message format error",
                  logged);
      MessageList& history = host_.working_messages();
      if (overflow) {
        // On overflow, the whole history (max_messages 0) goes to memory with reason "overflow"
        // and no callback, before anything is compacted or cleared.
        if (MemoryFlusher* memory = host_.memory_flusher()) {
          try {
            memory->flush_memory(history, std::nullopt, "overflow", 0, nullptr);
          } catch (const std::exception& flush_error) {
            LOG_WARNING("[Agent] memory flush on overflow failed: {}", flush_error.what());
          }
        }
        // Compaction is tried once per model. overflow_stage is reset only when a fallback model
        // takes over. Format errors skip compaction and go straight to the reset.
        if (overflow_stage == 0 && host_.smart_compact_to_budget(e)) {
          LOG_INFO("🔄 Smart-compacted context to fit the reported limit, retrying...");
          overflow_stage = 1;
          continue;
        }
      }
      LOG_WARNING("🔄 Resetting in-memory context to recover (stored history kept)");
      // Only the in-memory working history is cleared. The returned code tells an overflow
      // (kTooLarge) apart from a broken history (kInvalidArgument).
      history.clear();
      return fail(overflow ? ErrorCode::kTooLarge : ErrorCode::kInvalidArgument,
                  overflow ? context_overflow_reset_text() : broken_history_reset_text());
    }

    // 3. Back-off retries on the primary model, unless a rate limit can move to a fallback now.
    const bool rate_limited = is_rate_limit_failure(lower);
    // Fallback models get no back-off retries; a failure there moves straight to the next link.
    const int budget = on_fallback ? 0 : settings_.max_retries;
    bool fallback_now = false;
    // Waiting is skipped only on the primary model, and only when a fallback reports that it is
    // available; a throwing check counts as unavailable.
    if (rate_limited && !on_fallback) {
      if (auto* routing = dynamic_cast<ModelFallbackRouting*>(&host_.model())) {
        try {
          fallback_now = routing->fallback_available();
        } catch (...) {
          fallback_now = false;
        }
      }
      if (fallback_now) {
        LOG_WARNING(
            "⚠️ Rate limited (429) and a fallback is configured: switching now instead of "
            "waiting it out");
      }
    }
    if (!fallback_now && retryable && retry_count < budget && attempts < settings_.max_attempts) {
      const std::chrono::milliseconds wait =
          retry_wait(rate_limited, retry_count, error.retry_after_ms);
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started);
      // For example, with a 600 s budget, 580 s spent and a 30 s wait, 610 ≥ 600, so the call
      // gives up here. It then still falls through to the fallback step below.
      if (budget_time.count() > 0 && spent + wait >= budget_time) {
        // Waiting and trying again would outlast the call's time budget: give up now, saying so.
        LOG_WARNING("⚠️ LLM API error, no retry: the call has used {} ms of its {} ms: {}",
                    spent.count(), budget_time.count(), logged);
        e +=
            i18n::t(fmt::format("（已用时 {} 秒，达到 model_call_timeout，不再重试）",
                                spent.count() / 1000),
                    fmt::format(" (no further retry: the call has run {} s, and model_call_timeout "
                                "allows {} s)",
                                spent.count() / 1000, budget_time.count() / 1000));
        // Marking the retries as used up makes the final log report exhausted retries. The
        // appended note travels in `e` into the failure list and the returned error.
        retry_count = budget;
      } else {
        LOG_WARNING("⚠️ LLM API error (attempt {}/{}): {}", retry_count + 1, budget, logged);
        LOG_INFO("Retrying in {:.1f}s...", static_cast<double>(wait.count()) / 1000.0);
        const std::string reason(utf8::prefix(logged, 300));
        // "attempt" is 1-based, and "reason" is the scrubbed text cut to 300.
        emit("model_retry",
             {{"attempt", retry_count + 1},
              {"max_retries", budget},
              {"wait_seconds", static_cast<double>(wait.count()) / 1000.0},
              {"rate_limited", rate_limited},
              {"status", error.http_status},
              {"reason", reason},
              {"message", retry_notice_text(rate_limited, reason, wait, retry_count + 1, budget)}});
        // An injected sleep replaces the real one when it is set.
        if (settings_.sleep) {
          settings_.sleep(wait);
        } else {
          std::this_thread::sleep_for(wait);
        }
        ++retry_count;
        continue;
      }
    }

    // 4. The next link of the fallback chain gets one attempt.
    failures.push_back(model_name_of(host_.model()) + ": " + e);
    // A successful switch resets the retry count and the overflow stage, so the new model starts
    // fresh.
    if (attempts < settings_.max_attempts && switch_to_fallback(e)) {
      retry_count = 0;
      overflow_stage = 0;
      on_fallback = true;
      continue;
    }

    // 5. Giving up.
    if (failures.size() > 1) {
      std::string detail = join(failures, " | ");
      LOG_ERROR("❌ LLM call failed across {} models (primary + fallback chain): {}",
                failures.size(), scrub_secrets(detail));
      return fail(ErrorCode::kNetwork, all_models_failed_text() + "\n" + detail);
    }
    // The log separates exhausted retries from a failure that was never retryable.
    if (retryable && budget > 0 && retry_count >= budget) {
      LOG_ERROR("❌ LLM API error after {} retries: {}", settings_.max_retries, logged);
    } else {
      LOG_ERROR("❌ LLM call error (non-retryable): {}", logged);
    }
    // The original error keeps its code, status and retry-after; only its message is replaced by
    // `e`, which may carry the time-budget note.
    Error given_up = error;
    given_up.message = std::move(e);
    return tl::unexpected(std::move(given_up));
  }
}

}  // namespace kiv

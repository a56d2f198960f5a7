/*
 * Renders one agent run's event stream as console text. It tracks whether a reasoning or answer
 * section is open, so a switch to the other section, a tool line or a notice first ends the open
 * line. handle_event and finish take the lock and call render or close_sections. has_printed and
 * final_answer_shown report what the channel's send uses to decide what to print. Tool start times
 * are kept by call id, so durations can be measured when an end event carries no execution_time.
 */
#include "channel/terminal/terminal_renderer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/utf8.h"
#include "message/turn_events.h"

namespace kiv {

using nlohmann::json;

namespace {

// Missing or null gives `def` and strings come back as they are. Other JSON is dumped compactly
// with invalid UTF-8 replaced, so 42 becomes "42".
std::string text_of(const json& data, const char* key, std::string_view def = "") {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::string(def);
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first `limit` characters and "…" when the text is longer.
std::string cut(std::string_view text, size_t limit) {
  // Counts characters, not bytes; "…" is appended only when the text was cut.
  if (utf8::length(text) <= limit) return std::string(text);
  return std::string(utf8::prefix(text, limit)) + "…";
}

}  // namespace

std::string TerminalStyle::paint(std::string_view codes, std::string_view text) const {
  // When styling is off, the text comes back without any codes.
  if (!enabled_) return std::string(text);
  std::string out;
  out.reserve(codes.size() + text.size() + kReset.size());
  out.append(codes).append(text).append(kReset);
  return out;
}

TerminalAgentRenderer::TerminalAgentRenderer(std::ostream& out, TerminalStyle style,
                                             const Clock& clock)
    : out_(out), style_(style), clock_(clock) {}

void TerminalAgentRenderer::handle_event(std::string_view type, const json& data) {
  try {
    // Non-object data is replaced by a shared, read-only empty object, so every lookup in render
    // behaves the same.
    static const json kEmpty = json::object();
    std::lock_guard lock(mu_);
    render(type, data.is_object() ? data : kEmpty);
  } catch (const std::exception& e) {
    LOG_DEBUG("[Terminal] render event error: {}", e.what());
  } catch (...) {
    LOG_DEBUG("[Terminal] render event error: unknown failure");
  }
}

void TerminalAgentRenderer::finish() {
  try {
    std::lock_guard lock(mu_);
    close_sections();
  } catch (...) {
    LOG_DEBUG("[Terminal] render event error: closing sections failed");
  }
}

bool TerminalAgentRenderer::has_printed() const {
  std::lock_guard lock(mu_);
  return has_printed_;
}

bool TerminalAgentRenderer::final_answer_shown() const {
  std::lock_guard lock(mu_);
  return final_answer_shown_;
}

void TerminalAgentRenderer::print(std::string_view text) {
  out_ << text;
  out_.flush();
  // Set by any print, even a bare newline from close_sections.
  has_printed_ = true;
}

void TerminalAgentRenderer::close_sections() {
  if (reasoning_open_) print("\n");
  if (answer_open_) print("\n");
  reasoning_open_ = false;
  answer_open_ = false;
}

void TerminalAgentRenderer::render(std::string_view type, const json& data) {
  using S = TerminalStyle;
  if (type == "agent_start") {
    print("\n" + style_.paint(std::string(S::kBold) + std::string(S::kGreen), "Agent: ") + "\n");
  } else if (type == "reasoning_update") {
    const std::string delta = text_of(data, "delta");
    // An empty delta is ignored, so it cannot open a section.
    if (delta.empty()) return;
    if (answer_open_) {
      print("\n");
      answer_open_ = false;
    }
    if (!reasoning_open_) {
      print(style_.paint(std::string(S::kDim) + std::string(S::kMagenta), "💭 思考  ") + "\n");
      reasoning_open_ = true;
    }
    print(style_.paint(std::string(S::kDim) + std::string(S::kItalic), delta));
  } else if (type == "message_update") {
    const std::string delta = text_of(data, "delta");
    if (delta.empty()) return;
    if (reasoning_open_) {
      print("\n");
      reasoning_open_ = false;
    }
    answer_open_ = true;
    // Answer text counts as closing words until a later tool call resets this flag.
    final_answer_shown_ = true;
    print(delta);
  } else if (type == "tool_execution_start") {
    close_sections();
    final_answer_shown_ = false;
    const std::string name = text_of(data, "tool_name", "tool");
    const std::string id = text_of(data, "tool_call_id");
    // Keyed by call id; calls without an id all share the "" key.
    tool_started_[id] = clock_.now();
    std::string args;
    auto it = data.find("arguments");
    // Missing or null arguments show "{}", objects and arrays are dumped, and scalars go through
    // text_of.
    if (it == data.end() || it->is_null()) {
      args = "{}";
    } else if (it->is_object() || it->is_array()) {
      args = it->dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      args = text_of(data, "arguments");
    }
    print("🔧 " + style_.paint(std::string(S::kBold) + std::string(S::kCyan), name) + " " +
          style_.paint(S::kGray, cut(args, 300)) + "\n");
  } else if (type == "tool_execution_end") {
    const std::string name = text_of(data, "tool_name", "tool");
    const std::string status = text_of(data, "status", "success");
    const std::string result = text_of(data, "result");
    std::optional<double> seconds;
    auto time = data.find("execution_time");
    // A reported execution_time is preferred. Otherwise the time since the recorded start is used
    // and its entry erased. With neither, no duration is shown.
    if (time != data.end() && time->is_number()) {
      seconds = time->get<double>();
    } else if (auto started = tool_started_.find(text_of(data, "tool_call_id"));
               started != tool_started_.end()) {
      seconds = std::chrono::duration<double>(clock_.now() - started->second).count();
      tool_started_.erase(started);
    }
    std::string line = "   ";
    // Any status other than "success" shows a cross.
    line += status == "success" ? style_.paint(S::kGreen, "✓") : style_.paint(S::kRed, "✗");
    line += " " + name;
    if (seconds) line += fmt::format(" ({:.2f}s)", *seconds);
    std::string shown = cut(result, 500);
    std::string indented;
    // Adds three spaces after each newline so that continuation lines stay indented. Only the
    // ASCII newline byte is matched, so multibyte characters pass through whole.
    for (char c : shown) {
      indented += c;
      if (c == '\n') indented += "   ";
    }
    line += "  " + style_.paint(S::kGray, indented) + "\n";
    print(line);
  } else if (type == "file_to_send") {
    close_sections();
    std::string name = text_of(data, "file_name");
    // Falls back to the path when the event has no file name.
    if (name.empty()) name = text_of(data, "path");
    print(style_.paint(S::kBlue, "📎 文件: " + name) + "\n");
  } else if (type == "error") {
    close_sections();
    std::string error = text_of(data, "error");
    if (error.empty()) error = "unknown error";
    // An error notice counts as the run's closing words.
    final_answer_shown_ = true;
    print(style_.paint(std::string(S::kBold) + std::string(S::kRed), "❌ " + error) + "\n");
  } else if (type == kConversationUnsavedEvent) {
    close_sections();
    print(style_.paint(std::string(S::kBold) + std::string(S::kYellow),
                       "⚠ " + text_of(data, "message")) +
          "\n");
  } else if (type == "model_retry") {
    close_sections();
    const std::string message = text_of(data, "message");
    // A retry without a message prints nothing but still closes open sections.
    if (!message.empty()) print(style_.paint(S::kYellow, "⏳ " + message) + "\n");
  } else if (type == "agent_cancelled") {
    close_sections();
    final_answer_shown_ = true;
    print(style_.paint(S::kYellow, "⏹ 已中止") + "\n");
  } else if (type == "agent_end") {
    // Other event types are ignored.
    close_sections();
  }
}

}  // namespace kiv

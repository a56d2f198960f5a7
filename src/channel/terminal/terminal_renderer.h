// Terminal styling and the live rendering of one agent run in the terminal: reasoning, answer
// text, tool calls with their results and durations, files, errors.
//
// A renderer belongs to one request. handle_event is called on the pool worker that runs the
// turn and on its tool workers (several at once), finish on the pool worker when the reply is
// printed: every member is safe for concurrent use (one event is printed at a time). Printing
// failures never reach the caller.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace kiv {

// ANSI styling, applied only when enabled (standard output is a terminal).
class TerminalStyle {
 public:
  explicit TerminalStyle(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  // `codes` (e.g. "\x1b[1m\x1b[32m"), the text and the reset sequence; the text alone when off.
  std::string paint(std::string_view codes, std::string_view text) const;

  static constexpr std::string_view kReset = "\x1b[0m";
  static constexpr std::string_view kBold = "\x1b[1m";
  static constexpr std::string_view kDim = "\x1b[2m";
  static constexpr std::string_view kItalic = "\x1b[3m";
  static constexpr std::string_view kGray = "\x1b[90m";
  static constexpr std::string_view kRed = "\x1b[31m";
  static constexpr std::string_view kGreen = "\x1b[32m";
  static constexpr std::string_view kYellow = "\x1b[33m";
  static constexpr std::string_view kBlue = "\x1b[34m";
  static constexpr std::string_view kMagenta = "\x1b[35m";
  static constexpr std::string_view kCyan = "\x1b[36m";

 private:
  bool enabled_;
};

class TerminalAgentRenderer {
 public:
  // `out` and `clock` are borrowed and must outlive the renderer.
  TerminalAgentRenderer(std::ostream& out, TerminalStyle style,
                        const Clock& clock = system_clock());

  // One run event: its `type` and `data` (a JSON object; anything else counts as empty).
  void handle_event(std::string_view type, const nlohmann::json& data);
  // Closes an open reasoning or answer section.
  void finish();
  bool has_printed() const;
  // Whether the run's closing words are already on screen: answer text streamed after its last
  // tool call, or an error or cancellation notice. A final answer the run produced without
  // streaming it (a step-limit or loop-guard stop, the empty-answer fallback) leaves this false.
  bool final_answer_shown() const;

 private:
  void render(std::string_view type, const nlohmann::json& data);
  void close_sections();
  void print(std::string_view text);

  std::ostream& out_;
  TerminalStyle style_;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards everything below and the writes to out_
  bool reasoning_open_ = false;
  bool answer_open_ = false;
  bool has_printed_ = false;
  bool final_answer_shown_ = false;
  std::map<std::string, Clock::TimePoint> tool_started_;
};

}  // namespace kiv

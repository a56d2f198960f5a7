/*
 * Drives TerminalAgentRenderer with named run events and compares the text it writes to an
 * ostringstream. The render helper replays a list of events in which the pseudo-event "advance"
 * moves a FakeClock instead of reaching the renderer, so measured tool durations come out the same
 * on every run. It calls finish() after the last event, so expected strings include whatever the
 * renderer writes to close a run. Table cases cover plain output, cutting of long tool text and
 * styling, and a last test feeds one renderer from eight threads at once.
 */
#include "channel/terminal/terminal_renderer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_clock.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::FakeClock;

// The "advance" entry carries a millisecond count as an int. With style false the renderer is
// built with plain TerminalStyle, so expected strings contain no escape codes.
std::string render(const std::vector<std::pair<std::string, json>>& events, bool style = false) {
  std::ostringstream out;
  FakeClock clock;
  TerminalAgentRenderer renderer(out, TerminalStyle(style), clock);
  for (const auto& [type, data] : events) {
    // "advance" is consumed here and never passed to handle_event, so it can sit anywhere between
    // real events.
    if (type == "advance") {
      clock.advance(std::chrono::milliseconds(data.get<int>()));
    } else {
      renderer.handle_event(type, data);
    }
  }
  renderer.finish();
  return out.str();
}

// The cases pin these rules: an empty reasoning delta prints nothing; an answer in progress is
// closed by a newline before a file, error, cancel, unsaved or retry line; a missing tool name
// prints as "tool" and missing arguments as "{}"; a given execution_time of 0.25 is printed
// instead of the clock; an unknown type and a model_retry without a message print nothing.
TEST(TerminalRenderer, RendersARunPlain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json>> events;
    std::string expected;
  } cases[] = {
      {"reasoning then answer",
       {{"agent_start", {}},
        {"reasoning_update", {{"delta", "hmm"}}},
        {"reasoning_update", {{"delta", ""}}},
        {"message_update", {{"delta", "Hi"}}},
        {"message_update", {{"delta", "!"}}},
        {"agent_end", {}}},
       "\nAgent: \n💭 思考  \nhmm\nHi!\n"},
      {"tool with measured duration",
       {{"tool_execution_start",
         {{"tool_name", "bash"}, {"tool_call_id", "c1"}, {"arguments", {{"cmd", "ls 目录"}}}}},
        {"advance", 1500},
        {"tool_execution_end",
         {{"tool_name", "bash"}, {"tool_call_id", "c1"}, {"result", "a\nb"}}}},
       "🔧 bash {\"cmd\":\"ls 目录\"}\n   ✓ bash (1.50s)  a\n   b\n"},
      {"failed tool with given time, no arguments",
       {{"tool_execution_start", {{"tool_call_id", "c2"}}},
        {"tool_execution_end", {{"status", "error"}, {"execution_time", 0.25}, {"result", "no"}}}},
       "🔧 tool {}\n   ✗ tool (0.25s)  no\n"},
      {"files, errors, cancel",
       {{"message_update", {{"delta", "x"}}},
        {"file_to_send", {{"path", "/tmp/a.txt"}}},
        {"error", {}},
        {"agent_cancelled", {}},
        {"unknown_type", {{"delta", "ignored"}}}},
       "x\n📎 文件: /tmp/a.txt\n❌ unknown error\n⏹ 已中止\n"},
      {"the conversation is not being saved",
       {{"message_update", {{"delta", "Sure"}}},
        {"conversation_unsaved",
         {{"message", "This conversation is not being saved: disk full"},
          {"reason", "disk full"}}}},
       "Sure\n⚠ This conversation is not being saved: disk full\n"},
      {"a retry notice closes the answer",
       {{"message_update", {{"delta", "x"}}},
        {"model_retry", {{"message", "retrying in 1 s (retry 1 of 3)."}}},
        {"model_retry", {}}},
       "x\n⏳ retrying in 1 s (retry 1 of 3).\n"},
  };
  // SCOPED_TRACE labels any failing comparison with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.events), c.expected);
  }
}

// Arguments of 400 characters are cut to 300 plus an ellipsis, and a result of 600 to 500.
// Searching for 301 or 501 repeats shows that nothing longer survives.
TEST(TerminalRenderer, CutsLongArgumentsAndResults) {
  const std::string args(400, 'a');
  const std::string result(600, 'r');
  std::string out = render({{"tool_execution_start", {{"tool_name", "t"}, {"arguments", args}}},
                            {"tool_execution_end", {{"tool_name", "t"}, {"result", result}}}});
  EXPECT_NE(out.find(std::string(300, 'a') + "…\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(301, 'a')), std::string::npos);
  EXPECT_NE(out.find(std::string(500, 'r') + "…\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(501, 'r')), std::string::npos);
}

// With styling on, the error line is wrapped in bold and red, and the reset code comes before the
// newline.
TEST(TerminalRenderer, StylesOnlyWhenEnabled) {
  std::string out = render({{"error", {{"error", "bad"}}}}, true);
  EXPECT_EQ(out, "\x1b[1m\x1b[31m❌ bad\x1b[0m\n");
}

// Each of the 8 threads runs 300 start, delta, end triples, so 8 × 300 = 2400 complete end lines
// must appear in the text.
TEST(TerminalRenderer, EventsFromSeveralThreadsAtOnce) {
  // Run events may come from the tool workers of one turn at the same time as each other and as
  // the reply being printed.
  std::ostringstream out;
  // Built without a clock argument, so the durations printed here come from whatever clock the
  // renderer uses by default.
  TerminalAgentRenderer renderer(out, TerminalStyle(false));
  constexpr int kThreads = 8;
  constexpr int kTools = 300;
  {
    // The jthreads join when this block ends, so every event has been handled before the final
    // finish() and the read of the text.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&renderer, t] {
        for (int i = 0; i < kTools; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          renderer.handle_event("tool_execution_start", {{"tool_name", "t"}, {"tool_call_id", id}});
          renderer.handle_event("message_update", {{"delta", "x"}});
          renderer.handle_event("tool_execution_end", {{"tool_name", "t"}, {"tool_call_id", id}});
          // Calling finish() every 50th iteration mixes run endings with other threads' tool
          // events and deltas.
          if (i % 50 == 0) renderer.finish();
        }
      });
    }
  }
  renderer.finish();
  EXPECT_TRUE(renderer.has_printed());
  const std::string text = out.str();
  size_t ends = 0;
  // The search restarts one character past each hit, so every printed end marker is counted once.
  // A line torn apart by another thread's output would not match and would lower the count.
  for (size_t pos = text.find("   ✓ t ("); pos != std::string::npos;
       pos = text.find("   ✓ t (", pos + 1))
    ++ends;
  EXPECT_EQ(ends, static_cast<size_t>(kThreads * kTools));
}

}  // namespace
}  // namespace kiv

#include "channel/terminal/terminal_renderer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_clock.h"

namespace kiv {
namespace {

using nlohmann::json;
using testing_support::FakeClock;

std::string render(const std::vector<std::pair<std::string, json>>& events, bool style = false) {
  std::ostringstream out;
  FakeClock clock;
  TerminalAgentRenderer renderer(out, TerminalStyle(style), clock);
  for (const auto& [type, data] : events) {
    if (type == "advance") {
      clock.advance(std::chrono::milliseconds(data.get<int>()));
    } else {
      renderer.handle_event(type, data);
    }
  }
  renderer.finish();
  return out.str();
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.events), c.expected);
  }
}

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

TEST(TerminalRenderer, StylesOnlyWhenEnabled) {
  std::string out = render({{"error", {{"error", "bad"}}}}, true);
  EXPECT_EQ(out, "\x1b[1m\x1b[31m❌ bad\x1b[0m\n");
}

}  // namespace
}  // namespace kiv

// The per-call work of preparing a model request: the tool schemas offered (built for the
// request, counted for the context chart, converted to the OpenAI wire) and the history's chat
// messages as JSON text, each built from scratch against the caches that keep them.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/runtime/agent.h"
#include "agent/tools/base_tool.h"
#include "models/openai/openai_chunk_codec.h"

namespace {

// A tool with a schema the size of a built-in one (a few properties with descriptions).
class SchemaOnlyTool : public kiv::ClonableTool<SchemaOnlyTool> {
 public:
  explicit SchemaOnlyTool(int index) {
    set_name("tool_" + std::to_string(index));
    set_description("Does the thing number " + std::to_string(index) +
                    " with the given arguments; answers what it found, or why it could not.");
    nlohmann::json props = nlohmann::json::object();
    for (int p = 0; p < 5; ++p) {
      props["arg_" + std::to_string(p)] = {
          {"type", p % 2 ? "integer" : "string"},
          {"description", "The argument number " + std::to_string(p) + " of this tool."}};
    }
    set_params_json(
        nlohmann::json{{"type", "object"}, {"properties", props}, {"required", {"arg_0"}}}.dump());
  }
  kiv::ToolResult execute(const nlohmann::json&) override { return kiv::ToolResult::success(""); }
};

std::vector<kiv::ToolPtr> bench_tools() {
  std::vector<kiv::ToolPtr> tools;
  for (int i = 0; i < 20; ++i) tools.push_back(std::make_shared<SchemaOnlyTool>(i));
  return tools;
}

// The old road: two model calls (a tool turn) each building and converting the records, and
// the context chart counting them once more.
void BM_ToolSchemasPerTurnRebuilt(benchmark::State& state) {
  const std::vector<kiv::ToolPtr> tools = bench_tools();
  for (auto _ : state) {
    for (int call = 0; call < 2; ++call) {
      std::vector<kiv::ToolSchema> schemas = kiv::build_tools_schema(tools);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& tool : schemas) {
        list.push_back({{"name", tool.name},
                        {"description", tool.description},
                        {"input_schema", nlohmann::ordered_json::parse(tool.input_schema_json)}});
      }
      benchmark::DoNotOptimize(kiv::convert_tools_to_openai_format(list));
    }
    benchmark::DoNotOptimize(kiv::estimate_text_tokens(
        kiv::tools_schema_json(kiv::build_tools_schema(tools))));
  }
}
BENCHMARK(BM_ToolSchemasPerTurnRebuilt);

// The same turn through the schema cache and the wire memo.
void BM_ToolSchemasPerTurnCached(benchmark::State& state) {
  const std::vector<kiv::ToolPtr> tools = bench_tools();
  kiv::ToolSchemaCache cache;
  for (auto _ : state) {
    for (int call = 0; call < 2; ++call) {
      std::vector<kiv::ToolSchema> schemas = cache.schemas(tools);
      benchmark::DoNotOptimize(kiv::convert_tools_to_openai_format(schemas));
    }
    benchmark::DoNotOptimize(cache.tokens(tools));
  }
}
BENCHMARK(BM_ToolSchemasPerTurnCached);

// A tool turn's history of `length` messages: questions, tool calls with results, answers.
kiv::MessageList tool_history_of(size_t length) {
  kiv::MessageList history;
  for (size_t i = 0; history.size() < length; ++i) {
    const std::string id = "call_" + std::to_string(i);
    history.push_back(kiv::make_user_text_message("Question " + std::to_string(i) +
                                                  ": what does the layout file say?"));
    history.push_back(kiv::make_message(
        "assistant", {kiv::ContentBlock::make_text("Let me read it."),
                      kiv::ContentBlock::make_tool_use(id, "read", R"({"path":"layout.md"})")}));
    history.push_back(kiv::make_message(
        "user", {kiv::ContentBlock::make_tool_result(id, std::string(400, 'x'))}));
    history.push_back(kiv::make_plain_message(
        "assistant", "The sidebar stays and the search box moves to the top of the page."));
  }
  history.resize(length);
  return history;
}

std::string messages_from_scratch(const kiv::MessageList& history) {
  nlohmann::ordered_json messages = kiv::convert_messages_to_openai_format(history);
  kiv::strip_private_members(messages);
  kiv::insert_system_prompt(messages, "You are a benchmark agent.");
  return messages.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Each call a new closing message, as a turn appends one.
void BM_RequestMessagesFromScratch(benchmark::State& state) {
  kiv::MessageList history = tool_history_of(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    history.back() = kiv::make_plain_message("assistant", "A new answer.");
    bytes = messages_from_scratch(history).size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RequestMessagesFromScratch)->Arg(20)->Arg(80)->Arg(320);

void BM_RequestMessagesKept(benchmark::State& state) {
  kiv::MessageList history = tool_history_of(static_cast<size_t>(state.range(0)));
  kiv::OpenAIMessageWireCache cache;
  size_t bytes = 0;
  for (auto _ : state) {
    history.back() = kiv::make_plain_message("assistant", "A new answer.");
    bytes = cache.messages_text(history, "You are a benchmark agent.").size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RequestMessagesKept)->Arg(20)->Arg(80)->Arg(320);

}  // namespace

BENCHMARK_MAIN();

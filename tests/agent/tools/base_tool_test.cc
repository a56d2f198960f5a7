/*
 * Exercises the tool base class through small subclasses that record, throw, keep every default or
 * report their own schema. The central table feeds JSON arguments to coerce_integer_args, which
 * must turn the values of integer fields declared in kCountParams into integers or refuse them
 * with a fixed message. execute_tool must then refuse the same arguments without reaching execute.
 * Further tests check several things: exceptions become error results, availability fails open and
 * card rendering fails closed, build_tool_schema falls back to params_json, per-call callbacks and
 * cancellation behave as set, clones share config, and the ToolResult builders produce the
 * expected results.
 */
#include "agent/tools/base_tool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv {
namespace {

using Json = nlohmann::json;

// Declares count as a required integer, label as a string and ratio with a type list; the coercion
// cases show that only count, whose type is exactly "integer", is coerced, while label and ratio
// keep their text values.
constexpr const char* kCountParams = R"({"type":"object","properties":{
    "count":{"type":"integer"},"label":{"type":"string"},"ratio":{"type":["integer","null"]}},
    "required":["count"]})";

// Records what reached execute.
class RecordingTool : public ClonableTool<RecordingTool> {
 public:
  // Sets the name, description and parameter schema that coerce_integer_args and get_json_schema
  // read.
  RecordingTool() {
    set_name("recorder");
    set_description("Records its arguments");
    set_params_json(kCountParams);
  }
  // Counts the call and keeps the arguments, then returns them as a JSON success, so tests can
  // tell whether execute ran and what it saw after coercion.
  ToolResult execute(const Json& args) override {
    ++calls;
    last_args = args;
    return ToolResult::success(args);
  }
  int calls = 0;
  Json last_args;
};

// One row of the coercion table: a non-null expected_args means the arguments must be accepted and
// end up equal to it; nullptr means coercion must refuse with exactly the error text.
struct CoercionCase {
  const char* name;
  const char* args;
  const char* expected_args;  // nullptr: refused
  const char* error;          // the refusal text
};

// Accepted rows show text trimmed and parsed, and integral reals such as 2.0 or "3.0" narrowed to
// integers; null, undeclared keys and non-object arguments are left as they are. Refusals quote
// text in single quotes, or in double quotes when it holds a single quote, and write JSON literals
// as True, False and None; 1e20 is refused though it has no fraction, and shows as 1e+20.
const CoercionCase kCoercionCases[] = {
    {"Text", R"({"count":"2"})", R"({"count":2})", nullptr},
    {"TextWithSpaces", R"({"count":" 7 "})", R"({"count":7})", nullptr},
    {"TextIntegralReal", R"({"count":"3.0"})", R"({"count":3})", nullptr},
    {"IntegralReal", R"({"count":2.0})", R"({"count":2})", nullptr},
    {"NegativeText", R"({"count":"-12"})", R"({"count":-12})", nullptr},
    {"IntegerUnchanged", R"({"count":5})", R"({"count":5})", nullptr},
    {"NullPassesThrough", R"({"count":null})", R"({"count":null})", nullptr},
    {"UndeclaredUntouched", R"({"count":1,"other":"4","label":"5"})",
     R"({"count":1,"other":"4","label":"5"})", nullptr},
    {"TypeListNotInteger", R"({"count":1,"ratio":"2"})", R"({"count":1,"ratio":"2"})", nullptr},
    {"AbcRefused", R"({"count":"abc"})", nullptr, "Error: count must be an integer, got 'abc'"},
    {"FractionRefused", R"({"count":3.5})", nullptr, "Error: count must be an integer, got 3.5"},
    {"FractionTextRefused", R"({"count":"3.5"})", nullptr,
     "Error: count must be an integer, got '3.5'"},
    {"TrueRefused", R"({"count":true})", nullptr, "Error: count must be an integer, got True"},
    {"FalseRefused", R"({"count":false})", nullptr, "Error: count must be an integer, got False"},
    {"ListRefused", R"({"count":[1,"a",null]})", nullptr,
     "Error: count must be an integer, got [1, 'a', None]"},
    {"MappingRefused", R"({"count":{"n":1}})", nullptr,
     "Error: count must be an integer, got {'n': 1}"},
    {"QuoteInText", R"({"count":"it's"})", nullptr,
     "Error: count must be an integer, got \"it's\""},
    {"HugeRealRefused", R"({"count":1e20})", nullptr, "Error: count must be an integer, got 1e+20"},
    {"EmptyTextRefused", R"({"count":""})", nullptr, "Error: count must be an integer, got ''"},
    {"NotAMapping", R"([1,2])", R"([1,2])", nullptr},
};

class CoercionTest : public ::testing::TestWithParam<CoercionCase> {};

TEST_P(CoercionTest, CoercesOrRefuses) {
  const CoercionCase& c = GetParam();
  RecordingTool tool;
  Json args = Json::parse(c.args);
  // Coercion works in place on args and reports a refusal as returned text instead of throwing.
  std::optional<std::string> error = tool.coerce_integer_args(args);
  if (c.expected_args != nullptr) {
    // The streamed message is only built when the expectation fails, so *error is read only when
    // it holds a value.
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(args, Json::parse(c.expected_args));
    // nlohmann::json compares 2 and 2.0 as equal, so this checks that a number left in count is
    // stored as an integer type, not merely with an integral value.
    if (args.is_object() && args["count"].is_number()) {
      EXPECT_TRUE(args["count"].is_number_integer());
    }
  } else {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.error);
    EXPECT_EQ(args, Json::parse(c.args));  // returned as they came

    // execute_tool runs the same coercion first and turns its refusal into an error result
    // carrying the same text.
    ToolResult result = tool.execute_tool(Json::parse(c.args));
    EXPECT_EQ(result.status, "error");
    EXPECT_EQ(result.result, c.error);
    EXPECT_EQ(tool.calls, 0);  // execute is not called
  }
}

// Each instance is named from the row's name field, so a failure points at its row.
INSTANTIATE_TEST_SUITE_P(Cases, CoercionTest, ::testing::ValuesIn(kCoercionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExecuteToolTest, ExecuteSeesCoercedArguments) {
  RecordingTool tool;
  // The padded text " 7 " must reach execute as the integer 7, while the string field label passes
  // untouched.
  ToolResult result = tool.execute_tool(Json{{"count", " 7 "}, {"label", "x"}});
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(tool.calls, 1);
  EXPECT_EQ(tool.last_args, (Json{{"count", 7}, {"label", "x"}}));
  // execute returned its arguments as JSON, so the result text is a JSON dump that parses back to
  // what execute saw.
  EXPECT_TRUE(result.result_is_json);
  EXPECT_EQ(Json::parse(result.result), tool.last_args);
}

// Throws from execute, is_available and renders_own_cards, so each caller must turn the exception
// into an error result or a default answer.
class ThrowingTool : public ClonableTool<ThrowingTool> {
 public:
  ThrowingTool() { set_name("thrower"); }
  ToolResult execute(const Json&) override { throw std::runtime_error("disk on fire"); }
  bool is_available() const override { throw std::logic_error("no settings"); }
  bool renders_own_cards(const Json&) const override { throw std::logic_error("bad args"); }
};

// Not derived from std::exception, so there is no what() to report and the test only expects the
// type name somewhere in the text.
struct OddFailure {};

class OddThrowingTool : public ClonableTool<OddThrowingTool> {
 public:
  ToolResult execute(const Json&) override { throw OddFailure{}; }
};

TEST(ExecuteToolTest, ExceptionsBecomeFailedResults) {
  ThrowingTool tool;
  ToolResult result = tool.execute_tool(Json::object());
  EXPECT_EQ(result.status, "error");
  // A standard exception is reported as its type name followed by what().
  EXPECT_EQ(result.result, "Error: std::runtime_error: disk on fire");

  OddThrowingTool odd;
  ToolResult odd_result = odd.execute_tool(Json::object());
  EXPECT_EQ(odd_result.status, "error");
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(odd_result.result.rfind("Error: ", 0), 0u);
  EXPECT_NE(odd_result.result.find("OddFailure"), std::string::npos) << odd_result.result;
}

// Overrides nothing, so every default of the base class shows through.
class BareTool : public ClonableTool<BareTool> {};

TEST(ExecuteToolTest, BaseExecuteFails) {
  BareTool tool;
  EXPECT_EQ(tool.name(), "base_tool");
  EXPECT_EQ(tool.description(), "Base tool");
  EXPECT_EQ(tool.params_json(), "{}");
  EXPECT_EQ(tool.stage(), ToolStage::kPreProcess);
  EXPECT_FALSE(tool.parallel_safe());
  EXPECT_FALSE(tool.should_auto_execute());
  // The default execute also yields an error result through execute_tool rather than an exception.
  ToolResult result = tool.execute_tool(Json{{"x", 1}});
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.result.rfind("Error: ", 0), 0u);
}

TEST(FreeFunctionsTest, FailOpenAndClosed) {
  ThrowingTool thrower;
  BareTool bare;
  EXPECT_TRUE(is_tool_available(thrower));  // a broken check keeps the tool offered
  EXPECT_TRUE(is_tool_available(bare));
  // Card rendering fails closed: a throwing check, a null tool and the default all answer false.
  EXPECT_FALSE(renders_own_cards(&thrower, Json::object()));
  EXPECT_FALSE(renders_own_cards(nullptr, Json::object()));
  EXPECT_FALSE(renders_own_cards(&bare, Json::object()));
}

// get_json_schema reports whatever parameter text the tool was built with, or throws for "throw",
// while params_json stays a fixed schema with one property for build_tool_schema to fall back to.
class DynamicSchemaTool : public ClonableTool<DynamicSchemaTool> {
 public:
  explicit DynamicSchemaTool(std::string parameters) : parameters_(std::move(parameters)) {
    set_name("mcp_thing");
    set_description("From a server");
    set_params_json(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  }
  ToolSchema get_json_schema() const override {
    if (parameters_ == "throw") throw std::runtime_error("schema");
    return ToolSchema{name(), description(), parameters_};
  }

 private:
  std::string parameters_;
};

TEST(ToolSchemaTest, FallsBackToParamsWithoutProperties) {
  const std::string params = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  const std::string extended = R"({"type":"object","properties":{"q":{},"k":{}}})";
  // Each row pairs the text get_json_schema reports with the schema build_tool_schema must
  // produce: an object without properties, empty properties, unparsable text and a throw all give
  // params_json, and only extended, which has properties, is kept as given.
  struct {
    std::string parameters;
    std::string expected;
  } cases[] = {
      {R"({"type":"object"})", params},
      {R"({"type":"object","properties":{}})", params},
      {"not json", params},
      {"throw", params},
      {extended, extended},
  };
  for (const auto& c : cases) {
    DynamicSchemaTool tool(c.parameters);
    ToolSchema schema = build_tool_schema(tool);
    EXPECT_EQ(schema.name, "mcp_thing");
    EXPECT_EQ(schema.description, "From a server");
    EXPECT_EQ(schema.input_schema_json, c.expected) << c.parameters;
  }
  // A tool without the override reports its own params_json unchanged.
  RecordingTool recorder;
  ToolSchema own = recorder.get_json_schema();
  EXPECT_EQ(own.name, "recorder");
  EXPECT_EQ(own.input_schema_json, kCountParams);
}

TEST(CallFieldsTest, CallbacksAndCancellation) {
  RecordingTool tool;
  tool.report_progress("nobody listens");  // no callback: nothing happens
  tool.emit_event("x", Json::object());
  EXPECT_FALSE(tool.is_cancelled());

  // Both callbacks append to one vector, so the test also checks the order of the calls.
  std::vector<std::string> seen;
  auto cancel = std::make_shared<CancelEvent>();
  // The tool holds the shared event, so setting it from outside afterwards is seen by
  // is_cancelled.
  tool.set_cancel_event(cancel);
  tool.set_tool_call_id("call_1");
  tool.set_progress_callback([&](const std::string& message) { seen.push_back(message); });
  tool.set_event_callback(
      [&](const std::string& type, const Json& data) { seen.push_back(type + ":" + data.dump()); });
  tool.report_progress("half way");
  tool.emit_event("subagent_step", Json{{"phase", "start"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"half way", R"(subagent_step:{"phase":"start"})"}));
  EXPECT_FALSE(tool.is_cancelled());
  cancel->set();
  EXPECT_TRUE(tool.is_cancelled());

  // Failing callbacks never reach the tool.
  tool.set_progress_callback([](const std::string&) { throw std::runtime_error("closed"); });
  // A thrown int covers failures not derived from std::exception.
  tool.set_event_callback([](const std::string&, const Json&) { throw 42; });
  tool.report_progress("again");
  tool.emit_event("y", Json::object());

  // Clearing drops the cancel event and the call id, and with them the cancelled state.
  tool.clear_call_fields();
  EXPECT_FALSE(tool.is_cancelled());
  EXPECT_EQ(tool.tool_call_id(), "");
  EXPECT_EQ(tool.cancel_event(), nullptr);
}

// clone keeps the concrete type and the settings, while config is shared by reference and the
// per-call fields stay separate.
TEST(CloneTest, ShallowCopyKeepsSharedSettings) {
  RecordingTool tool;
  tool.set_parallel_safe(true);
  tool.set_config(Json{{"timeout", 30}});
  tool.set_cwd("/work");
  std::unique_ptr<BaseTool> copy = tool.clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(dynamic_cast<RecordingTool*>(copy.get()), nullptr);
  EXPECT_EQ(copy->name(), "recorder");
  EXPECT_TRUE(copy->parallel_safe());
  EXPECT_EQ(copy->cwd(), "/work");
  EXPECT_EQ(&copy->config(), &tool.config());  // shared, not copied
  copy->set_tool_call_id("call_2");
  EXPECT_EQ(tool.tool_call_id(), "");  // per-call fields are the copy's own
}

// Optional capabilities default to unsupported: the setters answer false and runs_on_main_model
// has no value.
TEST(OptionalCapabilitiesTest, DefaultsAnswerUnsupported) {
  BareTool tool;
  EXPECT_FALSE(tool.runs_on_main_model().has_value());
  EXPECT_FALSE(tool.set_timeout(10));
  EXPECT_FALSE(tool.set_default_timeout(10));
  EXPECT_FALSE(tool.set_safety_mode(true));
  EXPECT_FALSE(tool.set_memory_index(nullptr));
  EXPECT_TRUE(tool.config().is_object());
  tool.set_config(Json::array());
  EXPECT_TRUE(tool.config().empty());
  EXPECT_EQ(tool_stage_name(ToolStage::kPreProcess), "pre_process");
  EXPECT_EQ(tool_stage_name(ToolStage::kPostProcess), "post_process");
}

// Text given to success is stored as is, not marked as JSON, with no display and no extra data.
TEST(ToolResultTest, Builders) {
  ToolResult text = ToolResult::success("done");
  EXPECT_EQ(text.status, "success");
  EXPECT_EQ(text.result, "done");
  EXPECT_FALSE(text.result_is_json);
  EXPECT_FALSE(text.display.has_value());
  EXPECT_TRUE(text.ext_data_json.empty());

  // fail with a JSON value dumps it compactly, keeping non-ASCII characters as UTF-8 bytes, and
  // stores the extra data and display text beside it.
  ToolResult mapping = ToolResult::fail(Json{{"msg", "héllo"}}, R"({"request_id":"r"})", "**no**");
  EXPECT_EQ(mapping.status, "error");
  EXPECT_EQ(mapping.result, R"({"msg":"héllo"})");
  EXPECT_TRUE(mapping.result_is_json);
  EXPECT_EQ(mapping.ext_data_json, R"({"request_id":"r"})");
  EXPECT_EQ(mapping.display, "**no**");

  // A JSON string is unwrapped to its plain text, without quotes, and is not marked as JSON.
  ToolResult json_text = ToolResult::success(Json("plain"));
  EXPECT_EQ(json_text.result, "plain");
  EXPECT_FALSE(json_text.result_is_json);

  // An invalid byte inside a JSON string comes out as the UTF-8 replacement character instead of
  // stopping the dump.
  ToolResult bad_utf8 = ToolResult::success(Json::array({std::string("a\xff")}));
  EXPECT_EQ(bad_utf8.result, "[\"a\xEF\xBF\xBD\"]");
}

}  // namespace
}  // namespace kiv

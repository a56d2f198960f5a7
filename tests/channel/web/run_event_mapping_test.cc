/*
 * Tests how RunEventMapper turns one agent run event (a type name plus JSON data) into zero or
 * more web stream events, along with the file-link helpers and the stream and poll reply mappers.
 * A parameterized table checks single events, each on a fresh mapper. Separate tests cover state
 * the mapper keeps across calls: the reasoning cap, recorded errors and stored-point actions. The
 * RewriteMediaTest fixture builds a real workspace on disk, so rewrite_relative_media,
 * map_stream_reply and map_poll_reply can be checked against files that exist, are missing, or lie
 * outside it. ReplyFacts and ReplyServices supply fixed request data and stubbed lookups to the
 * reply mappers.
 */
#include "channel/web/core/run_event_mapping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/i18n.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

// The fraction .25 is exactly representable in a double, so the timestamp 1700000000.25 written in
// the expected JSON text parses to exactly this value and compares equal.
constexpr double kNow = 1700000000.25;

// Every mapper here uses request id "req-1" and the fixed clock. Its preview builder prepends
// "/preview?" to the raw path without encoding, which is why expected preview_url values such as
// "/preview?/w/out/a b.png" still contain spaces.
RunEventMapper make_mapper() {
  return RunEventMapper({.request_id = "req-1",
                         .preview_url = [](const std::string& path) { return "/preview?" + path; },
                         .now = [] { return kNow; }});
}

// Builds a new mapper for each call, so no reasoning count or error state carries from one table
// case to the next. Only the events array is returned; the stored_point action is dropped.
json map_one(std::string_view type, const json& data) {
  RunEventMapper mapper = make_mapper();
  MappedRunEvent mapped = mapper.map(type, data);
  return json(mapped.events);
}

// One table row. The name becomes the gtest suffix, so it must be unique and made of identifier
// characters. The data and expected fields are parsed only when the test runs, so malformed JSON
// fails at that point.
struct EventCase {
  const char* name;
  const char* type;
  const char* data;      // JSON text
  const char* expected;  // JSON array of events
};

class RunEventTable : public testing::TestWithParam<EventCase> {};

// Both sides are parsed JSON, so key order and whitespace do not matter. Key presence does: an
// expected null such as source_id must actually be emitted.
TEST_P(RunEventTable, MapsAsDocumented) {
  const EventCase& c = GetParam();
  EXPECT_EQ(map_one(c.type, json::parse(c.data)), json::parse(c.expected));
}

// The rows pin down several rules. Empty or missing deltas emit nothing. Missing fields default,
// for example tool to "tool", status to "success" and arguments to {}. tool_retrieval copies only
// the listed keys that are present, so a null fallback_reason is kept and "other" is dropped.
// execution_time is rounded to two decimals (1.23456 becomes 1.23). A structured result is
// serialized to a compact JSON string. An error emits a done prefixed with "❌ " followed by
// stream_end. file_to_send with an http(s) URL, whose scheme is matched case-insensitively, uses
// the URL as content and omits local fields; any other scheme counts as local.
const EventCase kEventCases[] = {
    {"Delta", "message_update", R"({"delta":"hi"})", R"([{"type":"delta","content":"hi"}])"},
    {"EmptyDelta", "message_update", R"({"delta":""})", "[]"},
    {"MissingData", "message_update", "null", "[]"},
    {"Reasoning", "reasoning_update", R"({"delta":"think"})",
     R"([{"type":"reasoning","content":"think"}])"},
    {"EmptyReasoning", "reasoning_update", R"({})", "[]"},
    {"PeerStart", "peer_message_start", R"({"card_id":"c","agent_id":"a","agent_name":"A"})",
     R"([{"type":"peer_start","card_id":"c","agent_id":"a","agent_name":"A","source_id":null,
          "source_name":null}])"},
    {"PeerEndDefaultStatus", "peer_message_end", R"({"card_id":"c","agent_id":"a"})",
     R"([{"type":"peer_end","card_id":"c","agent_id":"a","status":"done"}])"},
    {"ToolRetrievalOnlyPresentKeys", "tool_retrieval",
     R"({"mode":"rank","top_k":5,"other":1,"fallback_reason":null})",
     R"([{"type":"tool_retrieval","mode":"rank","top_k":5,"fallback_reason":null}])"},
    {"ToolStart", "tool_execution_start",
     R"({"tool_call_id":"t1","tool_name":"bash","arguments":{"command":"ls"}})",
     R"([{"type":"tool_start","tool_call_id":"t1","tool":"bash","arguments":{"command":"ls"}}])"},
    {"ToolStartDefaults", "tool_execution_start", R"({"tool_call_id":"t1"})",
     R"([{"type":"tool_start","tool_call_id":"t1","tool":"tool","arguments":{}}])"},
    {"ToolProgress", "tool_execution_progress",
     R"({"tool_call_id":"t1","tool_name":"bash","message":"line"})",
     R"([{"type":"tool_progress","tool_call_id":"t1","tool":"bash","content":"line"}])"},
    {"ToolEnd", "tool_execution_end",
     R"({"tool_call_id":"t1","tool_name":"read","status":"error","result":"boom",
         "execution_time":1.23456})",
     R"([{"type":"tool_end","tool_call_id":"t1","tool":"read","status":"error","result":"boom",
          "execution_time":1.23}])"},
    {"ToolEndDefaults", "tool_execution_end", R"({"tool_call_id":"t1"})",
     R"([{"type":"tool_end","tool_call_id":"t1","tool":"tool","status":"success","result":"",
          "execution_time":0.0}])"},
    {"ToolEndStructuredResult", "tool_execution_end",
     R"({"tool_call_id":"t1","tool_name":"x","result":{"a":1}})",
     R"([{"type":"tool_end","tool_call_id":"t1","tool":"x","status":"success",
          "result":"{\"a\":1}","execution_time":0.0}])"},
    {"ToolEndPermissionDenied", "tool_execution_end",
     R"({"tool_call_id":"t1","tool_name":"bash","status":"error","result":"no",
         "execution_time":0,"permission_denied":true,"permission_mode":"read-only"})",
     R"([{"type":"tool_end","tool_call_id":"t1","tool":"bash","status":"error","result":"no",
          "execution_time":0.0,"permission_denied":true,"permission_mode":"read-only"}])"},
    {"ToolEndPermissionDeniedNoMode", "tool_execution_end",
     R"({"tool_call_id":"t1","tool_name":"bash","permission_denied":true})",
     R"([{"type":"tool_end","tool_call_id":"t1","tool":"bash","status":"success","result":"",
          "execution_time":0.0,"permission_denied":true,"permission_mode":null}])"},
    {"ToolEndDisplay", "tool_execution_end",
     R"({"tool_call_id":"t1","tool_name":"edit","display":"diff"})",
     R"([{"type":"tool_end","tool_call_id":"t1","tool":"edit","status":"success","result":"",
          "execution_time":0.0,"display":"diff"}])"},
    {"ToolEndEmptyDisplayLeftOut", "tool_execution_end",
     R"({"tool_call_id":"t1","tool_name":"edit","display":""})",
     R"([{"type":"tool_end","tool_call_id":"t1","tool":"edit","status":"success","result":"",
          "execution_time":0.0}])"},
    {"SubagentStep", "subagent_step",
     R"({"card_id":"c","step_id":"s","phase":"end","tool_name":"grep","arguments":{},
         "status":"success","error":null,"execution_time":0.5})",
     R"([{"type":"subagent_step","card_id":"c","step_id":"s","phase":"end","tool":"grep",
          "arguments":{},"status":"success","error":null,"execution_time":0.5}])"},
    {"SubagentStepDefaults", "subagent_step", R"({"card_id":"c","arguments":""})",
     R"([{"type":"subagent_step","card_id":"c","step_id":null,"phase":null,"tool":"tool",
          "arguments":{},"status":null,"error":null,"execution_time":0}])"},
    {"MessageEndWithToolCalls", "message_end", R"({"content":"","tool_calls":[{"id":"1"}]})",
     R"([{"type":"message_end","has_tool_calls":true}])"},
    {"MessageEndWithoutToolCalls", "message_end", R"({"content":"x","tool_calls":[]})", "[]"},
    {"ErrorEvent", "error", R"({"error":"boom"})",
     R"([{"type":"done","content":"❌ boom","request_id":"req-1","timestamp":1700000000.25},
         {"type":"stream_end"}])"},
    {"ErrorEventEmpty", "error", R"({"error":""})",
     R"([{"type":"done","content":"❌ unknown error","request_id":"req-1",
          "timestamp":1700000000.25},{"type":"stream_end"}])"},
    {"Cancelled", "agent_cancelled", R"({"final_response":"partial"})",
     R"([{"type":"cancelled","content":"partial","request_id":"req-1",
          "timestamp":1700000000.25}])"},
    {"CancelledDefault", "agent_cancelled", R"({})",
     R"([{"type":"cancelled","content":"","request_id":"req-1","timestamp":1700000000.25}])"},
    {"ConversationUnsaved", "conversation_unsaved",
     R"({"message":"This conversation is not being saved: disk full","reason":"disk full"})",
     R"([{"type":"notice","level":"error",
          "content":"This conversation is not being saved: disk full","reason":"disk full"}])"},
    {"AgentEndWithAnswer", "agent_end", R"({"final_response":"ok"})", "[]"},
    {"FileLocalImageWithKind", "file_to_send",
     R"({"path":"/w/out/a b.png","file_type":"image","kind":"image","previewable":1,
         "size":12,"rel_path":"out/a b.png"})",
     R"([{"type":"image","content":"/api/file?path=/w/out/a%20b.png","file_name":"a b.png",
          "file_type":"image","abs_path":"/w/out/a b.png","rel_path":"out/a b.png",
          "kind":"image","previewable":true,"size":12,"preview_url":"/preview?/w/out/a b.png"}])"},
    {"FileLocalKindNoRelPath", "file_to_send",
     R"({"path":"/w/r.pdf","file_name":"report.pdf","kind":"document"})",
     R"([{"type":"file","content":"/api/file?path=/w/r.pdf","file_name":"report.pdf",
          "file_type":"file","abs_path":"/w/r.pdf","rel_path":"report.pdf","kind":"document",
          "previewable":false,"size":0,"preview_url":"/preview?/w/r.pdf"}])"},
    {"FileLocalWithoutKind", "file_to_send", R"({"path":"/w/r.txt"})",
     R"([{"type":"file","content":"/api/file?path=/w/r.txt","file_name":"r.txt",
          "file_type":"file","abs_path":"/w/r.txt"}])"},
    {"FileByUrl", "file_to_send",
     R"({"path":"/w/x.png","url":"HTTPS://cdn.example/x.png","file_type":"image","kind":"image"})",
     R"([{"type":"image","content":"HTTPS://cdn.example/x.png","file_name":"x.png",
          "file_type":"image"}])"},
    {"FileByNonHttpUrlIsLocal", "file_to_send", R"({"path":"/w/x.bin","url":"ftp://h/x"})",
     R"([{"type":"file","content":"/api/file?path=/w/x.bin","file_name":"x.bin",
          "file_type":"file","abs_path":"/w/x.bin"}])"},
    {"Artifact", "artifact", R"({"path":"/w/site/index.html","kind":"html","previewable":true})",
     R"([{"type":"artifact","abs_path":"/w/site/index.html","rel_path":"index.html",
          "file_name":"index.html","kind":"html","previewable":true,"size":0,
          "raw_url":"/api/file?path=/w/site/index.html",
          "preview_url":"/preview?/w/site/index.html"}])"},
    {"ArtifactWithoutPath", "artifact", R"({"kind":"html"})", "[]"},
    {"TurnStartIgnored", "turn_start", R"({"turn":1})", "[]"},
    {"ModelFallbackIgnored", "model_fallback", R"({"reason":"x","model":"m"})", "[]"},
    {"ModelRetryIsANote", "model_retry",
     R"({"attempt":1,"wait_seconds":1,"message":"The model provider is rate limiting requests; retrying in 1 s (retry 1 of 3)."})",
     R"([{"type":"phase","content":"The model provider is rate limiting requests; retrying in 1 s (retry 1 of 3)."}])"},
    {"ModelRetryWithoutMessage", "model_retry", R"({"attempt":1})", "[]"},
};

// Names each instantiated test after the row's name field, for example
// All/RunEventTable.MapsAsDocumented/Delta.
INSTANTIATE_TEST_SUITE_P(All, RunEventTable, testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Traces the 4096-character reasoning cap. Each delta is 1000 characters (2000 bytes). Deltas one
// to four pass whole, bringing the total to 4000. Delta five gets only the remaining 96
// characters. The truncation notice follows once, and deltas six and seven emit nothing.
TEST(RunEventMapperTest, ReasoningIsCappedWithOneNotice) {
  RunEventMapper mapper = make_mapper();
  std::vector<json> events;
  for (int i = 0; i < 7; ++i) {
    // Two-byte characters: the cap counts characters, not bytes.
    std::string delta;
    for (int j = 0; j < 1000; ++j) delta += "é";
    for (json& event : mapper.map("reasoning_update", {{"delta", delta}}).events) {
      events.push_back(std::move(event));
    }
  }
  // Four full deltas, one partial delta and one notice make six events.
  ASSERT_EQ(events.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i]["content"].get<std::string>().size(), 2000u);
  }
  // The partial delta is 4096 - 4000 = 96 characters, which is 192 bytes of "é".
  EXPECT_EQ(events[4]["content"].get<std::string>().size(), 192u);
  EXPECT_EQ(events[5], json({{"type", "reasoning"},
                             {"content", "\n\n... [reasoning truncated for display] ..."}}));
  // The counter stops at the cap even though 7000 characters were offered, and the notice flag
  // stays set, so the notice is not sent again.
  EXPECT_EQ(mapper.reasoning_chars(), 4096u);
  EXPECT_TRUE(mapper.reasoning_notice_sent());
}

// A result of exactly 2000 characters passes unchanged. 2001 "ü" (4002 bytes) are cut to 2000
// characters plus "…", which shows the limit counts characters, not bytes.
TEST(RunEventMapperTest, ToolResultIsCutAfter2000Characters) {
  const std::string exact(2000, 'r');
  json whole = map_one("tool_execution_end", {{"tool_call_id", "t"}, {"result", exact}});
  EXPECT_EQ(whole[0]["result"], exact);

  std::string longer;
  for (int i = 0; i < 2001; ++i) longer += "ü";
  json cut = map_one("tool_execution_end", {{"tool_call_id", "t"}, {"result", longer}});
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "ü";
  EXPECT_EQ(cut[0]["result"], expected + "…");
}

// The limit comes from the header constant. Five characters over it are dropped and replaced by a
// single "…".
TEST(RunEventMapperTest, DisplayIsCutAfter32768Characters) {
  const std::string display(MAX_DISPLAY_STREAM_CHARS + 5, 'd');
  json event = map_one("tool_execution_end", {{"tool_call_id", "t"}, {"display", display}});
  EXPECT_EQ(event[0]["display"], std::string(MAX_DISPLAY_STREAM_CHARS, 'd') + "…");
}

// Progress keeps the tail, not the head. Of 4106 characters, the leading ten 'a' are dropped and
// no ellipsis is added.
TEST(RunEventMapperTest, ToolProgressKeepsTheLast4096Characters) {
  const std::string message = std::string(10, 'a') + std::string(4096, 'b');
  json event = map_one("tool_execution_progress", {{"tool_call_id", "t"}, {"message", message}});
  EXPECT_EQ(event[0]["content"], std::string(4096, 'b'));
}

// permission_denied set to false adds neither key. In the table, true adds permission_mode even
// when it is null.
TEST(RunEventMapperTest, OrdinaryToolCallHasNoPermissionFields) {
  json event = map_one("tool_execution_end", {{"tool_call_id", "t"}, {"permission_denied", false}});
  EXPECT_FALSE(event[0].contains("permission_denied"));
  EXPECT_FALSE(event[0].contains("permission_mode"));
}

// The fallback text is localized, so English is selected before mapping. The language is reset
// before the first ASSERT, so an early return on failure cannot leave English selected for later
// tests. A final_response of only whitespace counts as empty, unlike the AgentEndWithAnswer row,
// which emits nothing.
TEST(RunEventMapperTest, EmptyAnswerWithoutErrorSendsFallbackDone) {
  i18n::resolve_language("en");
  RunEventMapper mapper = make_mapper();
  MappedRunEvent mapped = mapper.map("agent_end", {{"final_response", "  \n"}});
  i18n::reset_language_for_test();
  ASSERT_EQ(mapped.events.size(), 2u);
  EXPECT_EQ(mapped.events[0],
            json({{"type", "done"},
                  {"content",
                   "(The model returned no content. Please retry or rephrase your "
                   "request.)"},
                  {"request_id", "req-1"},
                  {"timestamp", kNow}}));
  EXPECT_EQ(mapped.events[1], json({{"type", "stream_end"}}));
}

// After an error event the mapper records the message, and a later agent_end emits nothing. The
// stream therefore gets exactly one done and one stream_end.
TEST(RunEventMapperTest, FailedRunEndsOnceAndAgentEndAddsNothing) {
  RunEventMapper mapper = make_mapper();
  MappedRunEvent failed = mapper.map("error", {{"error", "model down"}});
  ASSERT_EQ(failed.events.size(), 2u);
  EXPECT_EQ(failed.events[0]["content"], "❌ model down");
  EXPECT_EQ(failed.events[1]["type"], "stream_end");
  EXPECT_EQ(mapper.errors(), std::vector<std::string>{"model down"});
  EXPECT_TRUE(mapper.map("agent_end", json::object()).events.empty());
}

TEST(RunEventMapperTest, StoredPointActions) {
  RunEventMapper mapper = make_mapper();
  EXPECT_EQ(mapper.map("agent_start", json::object()).stored_point, StoredPointAction::kMark);
  EXPECT_EQ(mapper.map("turn_end", {{"has_tool_calls", true}}).stored_point,
            StoredPointAction::kAdvance);
  EXPECT_EQ(mapper.map("message_update", {{"delta", "x"}}).stored_point, StoredPointAction::kNone);
  EXPECT_TRUE(mapper.map("agent_start", json::object()).events.empty());
}

// With an empty now function the mapper falls back to the system clock, checked only as
// seconds-since-epoch above 1e9. With an empty preview builder, preview_url becomes null.
TEST(RunEventMapperTest, SystemClockWhenNoneGiven) {
  RunEventMapper mapper({.request_id = "r", .preview_url = {}, .now = {}});
  MappedRunEvent mapped = mapper.map("agent_cancelled", json::object());
  EXPECT_GT(mapped.events[0]["timestamp"].get<double>(), 1.0e9);
  // No preview builder: the link is null.
  MappedRunEvent artifact = mapper.map("artifact", {{"path", "/a/b"}});
  EXPECT_TRUE(artifact.events[0]["preview_url"].is_null());
}

// file_link prefixes "/api/file?path=" and percent-encodes each UTF-8 byte with uppercase hex: a
// space becomes %20, ü becomes %C3%BC, & becomes %26 and = becomes %3D. Slash and the unreserved
// set A-Z a-z 0-9 - _ . ~ pass through.
TEST(FileLinkTest, EncodesAllButSlashAndUnreserved) {
  EXPECT_EQ(file_link("/w/a b/ü&x=1.png"), "/api/file?path=/w/a%20b/%C3%BC%26x%3D1.png");
  EXPECT_EQ(percent_encode_path("A-z_0.9~/"), "A-z_0.9~/");
}

// ---- relative media -----------------------------------------------------------------------

class RewriteMediaTest : public testing::Test {
 protected:
  // Canonicalizing the temp dir keeps root_ free of symlinks, so it matches the resolved paths
  // that links are built from. secret.png sits outside the "work" root for the ../ and symlink
  // cases. folder.png is a directory, to show that only regular files qualify.
  void SetUp() override {
    root_ = fs::canonical(dir_.path()) / "work";
    fs::create_directories(root_ / "out");
    std::ofstream(root_ / "out" / "chart.png") << "png";
    std::ofstream(dir_.path() / "secret.png") << "png";
    fs::create_directories(root_ / "folder.png");
  }
  // Builds the expected rewritten form for an absolute path, using the same encoding as the code
  // under test.
  std::string link(const fs::path& path) const { return file_link(path.string()); }

  TempDir dir_;
  fs::path root_;
};

// The rows cover each outcome. A Markdown image keeps its title. "./" is resolved and ?query and
// #fragment are dropped. An HTML IMG tag matches case-insensitively and keeps its quote style. A
// missing file, a parent escape, a remote URL, the file: scheme, an absolute path, ~, a directory
// and a plain non-image link all stay as written. Every occurrence in the text is rewritten.
TEST_F(RewriteMediaTest, RewritesOnlyRelativeReferencesToFilesInside) {
  const std::string chart = link(root_ / "out" / "chart.png");
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"(See ![Chart](out/chart.png "Sales") now)", "See ![Chart](" + chart + R"( "Sales") now)"},
      {"![a](./out/chart.png?v=2#top)", "![a](" + chart + ")"},
      {R"(<IMG class="x" SRC='out/chart.png'>)", R"(<IMG class="x" SRC=')" + chart + "'>"},
      {"![a](out/missing.png)", "![a](out/missing.png)"},
      {"![a](../secret.png)", "![a](../secret.png)"},
      {"![a](https://h/out/chart.png)", "![a](https://h/out/chart.png)"},
      {"![a](file:out/chart.png)", "![a](file:out/chart.png)"},
      {"![a](/etc/passwd)", "![a](/etc/passwd)"},
      {"![a](~/x.png)", "![a](~/x.png)"},
      {"![a](folder.png)", "![a](folder.png)"},
      {"[link](out/chart.png)", "[link](out/chart.png)"},
      {"two ![a](out/chart.png) and ![b](out/chart.png)",
       "two ![a](" + chart + ") and ![b](" + chart + ")"},
  };
  // Streaming the input into the failure message identifies which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_relative_media(c.input, root_.string()), c.expected) << c.input;
  }
}

// The link sits inside the root but its target is outside, so the rewrite must judge the resolved
// target, not the link's own location.
TEST_F(RewriteMediaTest, SymlinkOutOfTheFolderStaysUnchanged) {
  fs::create_symlink(dir_.path() / "secret.png", root_ / "link.png");
  EXPECT_EQ(rewrite_relative_media("![a](link.png)", root_.string()), "![a](link.png)");
}

// Empty text, an empty root or a missing root each return the input untouched. Invalid UTF-8 bytes
// later in the text neither block the rewrite nor get altered.
TEST_F(RewriteMediaTest, EmptyInputsComeBackUnchanged) {
  EXPECT_EQ(rewrite_relative_media("", root_.string()), "");
  EXPECT_EQ(rewrite_relative_media("![a](out/chart.png)", ""), "![a](out/chart.png)");
  EXPECT_EQ(rewrite_relative_media("![a](out/chart.png)", (root_ / "nope").string()),
            "![a](out/chart.png)");
  const std::string invalid = "![a](out/chart.png) \xff\xfe";
  EXPECT_EQ(rewrite_relative_media(invalid, root_.string()),
            "![a](" + link(root_ / "out" / "chart.png") + ") \xff\xfe");
}

// ---- replies ------------------------------------------------------------------------------

ReplyFacts facts() {
  // Shared request facts: there is no context agent, so fetch_pair_seqs must receive nullopt.
  // agent_id "main" is what workspace_root expects, and sse_phase false selects done events rather
  // than phase events.
  return ReplyFacts{.request_id = "req-1",
                    .session_id = "s1",
                    .context_agent_id = std::nullopt,
                    .agent_id = "main",
                    .sse_phase = false,
                    .timestamp = kNow};
}

// The stubs assert their arguments, so a call with the wrong session or agent fails the test.
// fetch_pair_seqs returns fixed seqs and usage, which appear merged into done events.
// workspace_root resolves to the given root for rewriting.
ReplyServices services(const std::string& root) {
  return ReplyServices{
      .fetch_pair_seqs =
          [](const std::string& session, const std::optional<std::string>& agent) {
            EXPECT_EQ(session, "s1");
            EXPECT_FALSE(agent.has_value());
            return json{{"user_seq", 3}, {"bot_seq", 4}, {"usage", {{"total_tokens", 9}}}};
          },
      .workspace_root = [root](const std::string&,
                               const std::optional<std::string>& agent) -> Result<std::string> {
        EXPECT_EQ(agent, "main");
        return root;
      }};
}

// The expected done event: facts fields plus the seqs and usage returned by the fetch_pair_seqs
// stub.
json done(const std::string& content) {
  return {
      {"type", "done"}, {"content", content}, {"request_id", "req-1"},         {"timestamp", kNow},
      {"user_seq", 3},  {"bot_seq", 4},       {"usage", {{"total_tokens", 9}}}};
}

Reply reply(ReplyType type, std::optional<std::string> content) { return Reply(type, content); }

// Text content is rewritten in the event, but spoken_text keeps the original. Whitespace-only
// content still sends a done, yet yields empty spoken_text. Missing content sends done with "".
// Error replies skip the rewrite and have no spoken_text.
TEST_F(RewriteMediaTest, StreamReplies) {
  const ReplyServices svc = services(root_.string());
  const std::string chart = link(root_ / "out" / "chart.png");

  StreamReplyPlan text =
      map_stream_reply(reply(ReplyType::TEXT, "Here ![c](out/chart.png)"), facts(), false, svc);
  EXPECT_EQ(json(text.events), json::array({done("Here ![c](" + chart + ")")}));
  EXPECT_EQ(text.end, StreamEnd::kUnlessSpoken);
  EXPECT_EQ(text.spoken_text, "Here ![c](out/chart.png)");

  StreamReplyPlan blank = map_stream_reply(reply(ReplyType::TEXT, " "), facts(), false, svc);
  EXPECT_EQ(json(blank.events), json::array({done(" ")}));
  EXPECT_EQ(blank.spoken_text, "");
  EXPECT_EQ(blank.end, StreamEnd::kUnlessSpoken);

  StreamReplyPlan absent =
      map_stream_reply(reply(ReplyType::TEXT, std::nullopt), facts(), false, svc);
  EXPECT_EQ(json(absent.events), json::array({done("")}));

  // Error replies arrive as marked text and end the stream like text; not rewritten.
  StreamReplyPlan error = map_stream_reply(reply(ReplyType::ERROR, "[ERROR]\n![c](out/chart.png)"),
                                           facts(), false, svc);
  EXPECT_EQ(json(error.events), json::array({done("[ERROR]\n![c](out/chart.png)")}));
  EXPECT_EQ(error.spoken_text, "");

  // With sse_phase set, text goes out as a phase event without seqs or usage, and the stream is
  // not ended.
  ReplyFacts phase_facts = facts();
  phase_facts.sse_phase = true;
  StreamReplyPlan phase =
      map_stream_reply(reply(ReplyType::TEXT, "Working"), phase_facts, false, svc);
  EXPECT_EQ(json(phase.events),
            json::parse(R"([{"type":"phase","content":"Working","request_id":"req-1",
                             "timestamp":1700000000.25}])"));
  EXPECT_EQ(phase.end, StreamEnd::kNone);
}

// The root "/nonexistent" means no rewriting can apply here. A local file URL with text_content
// sends a done carrying the text, ending the stream with kIfPublished.
TEST(StreamReplyTest, MediaReplies) {
  const ReplyServices svc = services("/nonexistent");
  Reply image = reply(ReplyType::IMAGE_URL, "file:///w/chart.png");
  image.text_content = "The chart";

  // An agent-produced image with text: one done with the text, the image not published again.
  StreamReplyPlan with_text = map_stream_reply(image, facts(), false, svc);
  EXPECT_EQ(json(with_text.events), json::array({done("The chart")}));
  EXPECT_EQ(with_text.end, StreamEnd::kIfPublished);

  // With the third argument true, the same reply emits nothing and does not end the stream.
  StreamReplyPlan after_done = map_stream_reply(image, facts(), true, svc);
  EXPECT_TRUE(after_done.events.empty());
  EXPECT_EQ(after_done.end, StreamEnd::kNone);

  // A local file URL without text emits nothing, and neither do the remote http(s) images below.
  StreamReplyPlan no_text =
      map_stream_reply(reply(ReplyType::FILE, "file:///w/a.pdf"), facts(), false, svc);
  EXPECT_TRUE(no_text.events.empty());
  EXPECT_EQ(no_text.end, StreamEnd::kNone);

  for (const char* url : {"http://h/a.png", "https://h/a.png"}) {
    StreamReplyPlan remote =
        map_stream_reply(reply(ReplyType::IMAGE_URL, url), facts(), false, svc);
    EXPECT_TRUE(remote.events.empty()) << url;
    EXPECT_EQ(remote.end, StreamEnd::kNone);
  }

  // Neither local nor remote: closes the stream like text.
  StreamReplyPlan other = map_stream_reply(reply(ReplyType::FILE, "/w/a.pdf"), facts(), false, svc);
  EXPECT_EQ(json(other.events), json::array({done("/w/a.pdf")}));
  EXPECT_EQ(other.end, StreamEnd::kUnlessSpoken);
}

// When fetch_pair_seqs throws, user_seq, bot_seq and usage all become null instead of the
// exception escaping. A failed workspace_root leaves the content unrewritten. Default-constructed
// services also give null usage.
TEST(StreamReplyTest, FailingServicesLeaveNumbersNullAndTextUnchanged) {
  ReplyServices svc{
      .fetch_pair_seqs = [](const std::string&, const std::optional<std::string>&) -> json {
        throw std::runtime_error("store locked");
      },
      .workspace_root = [](const std::string&, const std::optional<std::string>&)
          -> Result<std::string> { return fail(ErrorCode::kNotFound, "no agent"); }};
  StreamReplyPlan plan =
      map_stream_reply(reply(ReplyType::TEXT, "![c](out/c.png)"), facts(), false, svc);
  EXPECT_EQ(json(plan.events),
            json::parse(R"j([{"type":"done","content":"![c](out/c.png)","request_id":"req-1",
                             "timestamp":1700000000.25,"user_seq":null,"bot_seq":null,
                             "usage":null}])j"));
  StreamReplyPlan none = map_stream_reply(reply(ReplyType::TEXT, "x"), facts(), false, {});
  EXPECT_TRUE(none.events[0]["usage"].is_null());
}

// map_poll_reply returns either a JSON item whose type is the uppercase enum name, or null. With
// on_event true, text and local files come back null, while remote images and errors are still
// returned. Scheduled text not delivered as an event is rewritten, but a local file URL stays as
// given.
TEST_F(RewriteMediaTest, PollItems) {
  const ReplyServices svc = services(root_.string());
  const std::string chart = link(root_ / "out" / "chart.png");
  struct Case {
    const char* name;
    Reply reply;
    bool on_event;
    json expected;
  } cases[] = {
      {"ScheduledText",
       reply(ReplyType::TEXT, "Reminder ![c](out/chart.png)"),
       false,
       {{"type", "TEXT"},
        {"content", "Reminder ![c](" + chart + ")"},
        {"timestamp", kNow},
        {"request_id", "req-1"}}},
      {"StreamedText", reply(ReplyType::TEXT, "x"), true, nullptr},
      {"StreamedLocalFile", reply(ReplyType::FILE, "file:///w/a.pdf"), true, nullptr},
      {"LocalFileNotStreamed",
       reply(ReplyType::FILE, "file:///w/a.pdf"),
       false,
       {{"type", "FILE"},
        {"content", "file:///w/a.pdf"},
        {"timestamp", kNow},
        {"request_id", "req-1"}}},
      {"RemoteImageStreamed",
       reply(ReplyType::IMAGE_URL, "https://h/a.png"),
       true,
       {{"type", "IMAGE_URL"},
        {"content", "https://h/a.png"},
        {"timestamp", kNow},
        {"request_id", "req-1"}}},
      {"ErrorText",
       reply(ReplyType::ERROR, "[ERROR]\nbad"),
       true,
       {{"type", "ERROR"},
        {"content", "[ERROR]\nbad"},
        {"timestamp", kNow},
        {"request_id", "req-1"}}},
  };
  // Streaming the row name into the failure message identifies which poll case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(map_poll_reply(c.reply, facts(), c.on_event, svc), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kiv::web

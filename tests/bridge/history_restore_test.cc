/*
 * Tests the history_restore functions that rebuild a stored conversation before it is sent back to
 * a model. Helper builders write messages in the stored JSON form, turn them into a MessageList
 * with messages_from_json, and compare results after converting both sides to plain
 * nlohmann::json, whose sorted object keys make the checks ignore key order. The tests cover the
 * restore window, tool-call id cleaning, clipping of results and arguments, and the interruption
 * note. They also cover rebuilding a solo history, turns that cannot be replayed, text-only
 * filtering, and attributing teammates' replies in shared histories.
 */
#include "bridge/history_restore.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/protocol/message_codec.h"

namespace kiv::history_restore {
namespace {

using Json = nlohmann::ordered_json;

// Every interruption note that lists tool calls ends with this text.
const std::string kNoteTail =
    "\nThese calls really ran; pick up from where they left off instead of starting over.";

// Message builders in the stored JSON form.
Json query(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
// Stored queries carry plain string content. Turns that the rebuild flattens come back with the
// query as one text block, built by this helper.
Json query_block(const std::string& text) {
  return {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}
Json said(const std::string& text, const std::string& author = "") {
  Json m = {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (!author.empty()) m["extras"] = {{"agent_id", author}};
  return m;
}
// One assistant message holding a single tool_use block, optionally tagged with its author.
Json call(const std::string& id, const std::string& name, Json input = Json::object(),
          const std::string& author = "") {
  Json block = {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
  Json m = {{"role", "assistant"}, {"content", Json::array({block})}};
  if (!author.empty()) m["extras"] = {{"agent_id", author}};
  return m;
}
Json result(const std::string& id, const std::string& content, const std::string& author = "") {
  Json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
  Json m = {{"role", "user"}, {"content", Json::array({block})}};
  if (!author.empty()) m["extras"] = {{"agent_id", author}};
  return m;
}
// A user query answered after one tool call.
Json tool_turn(const std::string& n) {
  // A complete turn of four messages: query n, a "read" call with id "c"+n, its result "r"+n and
  // the answer "a"+n.
  return Json::array({query(n), call("c" + n, "read"), result("c" + n, "r" + n), said("a" + n)});
}
Json concat(std::initializer_list<Json> parts) {
  Json out = Json::array();
  for (const auto& part : parts) {
    for (const auto& m : part) out.push_back(m);
  }
  return out;
}

// Converting both sides to plain nlohmann::json makes equality ignore the insertion order that
// ordered_json keeps.
MessageList messages(const Json& list) { return messages_from_json(list); }
nlohmann::json as_json(const MessageList& list) {
  return nlohmann::json::parse(messages_to_json_text(list));
}
nlohmann::json as_json(const Json& list) { return nlohmann::json::parse(list.dump()); }

// Ordinary sessions get 10 turns, or 15 when shared. A session starting with "scheduler_" gets 7
// either way. With only 2 turns the cases expect 3 for ordinary sessions and 1 for the scheduler
// one. "my_scheduler_x" is ordinary, so the prefix counts only at the start.
TEST(HistoryRestore, RestoreWindow) {
  struct Case {
    const char* session;
    bool shared;
    int turns;
    int expected;
  } cases[] = {
      {"s1", false, 30, 10},         {"s1", true, 30, 15},
      {"scheduler_x", false, 30, 7}, {"scheduler_x", true, 30, 7},
      {"s1", false, 2, 3},           {"s1", true, 2, 3},
      {"scheduler_x", false, 2, 1},  {"my_scheduler_x", false, 30, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restore_window(c.session, c.shared, c.turns), c.expected)
        << c.session << " shared=" << c.shared << " turns=" << c.turns;
  }
}

TEST(HistoryRestore, SafeToolCallId) {
  EXPECT_EQ(safe_tool_call_id("call_1-Ab"), "call_1-Ab");
  // Each character outside letters, digits, '_' and '-' becomes '_'. The two-byte 'é' becomes one
  // '_', so the replacement works per character, not per byte.
  EXPECT_EQ(safe_tool_call_id("fn:read/0"), "fn_read_0");
  EXPECT_EQ(safe_tool_call_id("id.é"), "id__");
}

TEST(HistoryRestore, ClipToolResult) {
  EXPECT_EQ(clip_tool_result("short"), "short");
  // Exactly 2000 characters is the most that is kept whole. 5000 keeps the first 2000 and adds a
  // marker with both counts.
  EXPECT_EQ(clip_tool_result(std::string(2000, 'x')), std::string(2000, 'x'));
  EXPECT_EQ(clip_tool_result(std::string(5000, 'x')),
            std::string(2000, 'x') + "\n\n[Historical output truncated: 5000 -> 2000 chars]");
  // Characters, not bytes.
  std::string wide;
  // 2001 copies of 'é' are 4002 bytes but 2001 characters, so just one character is cut.
  for (int i = 0; i < 2001; ++i) wide += "é";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "é";
  EXPECT_EQ(clip_tool_result(wide), kept + "\n\n[Historical output truncated: 2001 -> 2000 chars]");
}

TEST(HistoryRestore, ClipToolArguments) {
  // Empty or null arguments become an empty object.
  EXPECT_EQ(clip_tool_arguments("").value(), "{}");
  EXPECT_EQ(clip_tool_arguments("null").value(), "{}");
  // Short arguments come back byte for byte, with key order ("b" before "a") and compact form
  // kept.
  EXPECT_EQ(clip_tool_arguments(R"({"b":1,"a":[true,null,"x"]})").value(),
            R"({"b":1,"a":[true,null,"x"]})");

  std::string big(1500, 'y');
  // A 1500-character string keeps its first 1000 characters, followed by an ellipsis and the
  // original length. This happens in objects and arrays alike.
  std::string clipped = std::string(1000, 'y') + "…[1500 chars]";
  Json input = {{"text", big}, {"list", Json::array({big})}};
  EXPECT_EQ(Json::parse(clip_tool_arguments(input.dump()).value()),
            (Json{{"text", clipped}, {"list", Json::array({clipped})}}));

  // Followed through 8 levels of containers: a string met below the 8th is still clipped, a
  // list met there is kept as it is.
  Json deep = Json::array({big, Json::array({big})});
  // The object "k", six wrapping arrays and the inner pair make eight containers. The first big
  // string sits in the eighth and is clipped; the inner [big] would be a ninth and is kept whole.
  for (int i = 0; i < 6; ++i) deep = Json::array({deep});
  Json expected = Json::array({clipped, Json::array({big})});
  for (int i = 0; i < 6; ++i) expected = Json::array({expected});
  EXPECT_EQ(Json::parse(clip_tool_arguments(Json{{"k", deep}}.dump()).value()),
            (Json{{"k", expected}}));

  auto bad = clip_tool_arguments("{oops");
  ASSERT_FALSE(bad.has_value());
  // Unparsable argument text fails with kInvalidArgument rather than being passed on.
  EXPECT_EQ(bad.error().code, ErrorCode::kInvalidArgument);
}

TEST(HistoryRestore, InterruptionNote) {
  // With no tool calls the note is only the interruption text.
  EXPECT_EQ(interruption_note({}), std::string(kInterruptedText));
  EXPECT_EQ(interruption_note(messages(Json::array({query("q")}))), std::string(kInterruptedText));

  // Worked case: path is cut to 80 characters. The object opts and the boolean flag are left out,
  // and the numbers are kept, in input order.
  Json args = {
      {"path", std::string(100, 'p')}, {"opts", {{"a", 1}}}, {"n", 5}, {"r", 1.5}, {"flag", false}};
  auto listed = messages(Json::array(
      {query("q"), call("a", "read", args), result("a", "ok"), call("b", "", {{"x", "1"}})}));
  EXPECT_EQ(interruption_note(listed),
            std::string(kInterruptedText) + "\nTool calls already made:\n- read(path=" +
                std::string(80, 'p') + ", n=5, r=1.5)\n- tool(x=1)" + kNoteTail);

  Json many = Json::array({query("q")});
  // 15 calls: only the last 12 are listed, after a count of the 3 earlier ones.
  for (int i = 1; i <= 15; ++i) {
    many.push_back(call("c" + std::to_string(i), "step", {{"i", i}}));
    many.push_back(result("c" + std::to_string(i), "ok"));
  }
  std::string expected =
      std::string(kInterruptedText) + "\nTool calls already made (3 earlier ones not listed):";
  for (int i = 4; i <= 15; ++i) expected += "\n- step(i=" + std::to_string(i) + ")";
  EXPECT_EQ(interruption_note(messages(many)), expected + kNoteTail);
}

struct RebuildCase {
  const char* name;
  Json input;
  // Passed to restored_history: whether a cut-off final turn is closed with a note or reduced to
  // its query.
  bool close_cut_off;
  Json expected;
};

std::vector<RebuildCase> solo_cases() {
  const std::string bare(kInterruptedText);
  Json args = {{"path", "/tmp/x"}};
  std::string big(5000, 'z');
  std::string big_clipped =
      std::string(2000, 'z') + "\n\n[Historical output truncated: 5000 -> 2000 chars]";
  // Worked cases: a cut-off turn is closed with a note naming its calls, with ids made safe in
  // both the call and the result. Without closing it shrinks to its query block. A call with no
  // result is dropped before the note. Of four complete turns, the oldest is reduced to its query
  // and answer. A turn with a broken pair is flattened. Long results are clipped. Thinking blocks,
  // empty or blank text and usage extras disappear.
  return {
      {"Empty", Json::array(), true, Json::array()},
      {"CompleteTurnReplayed", tool_turn("1"), true, tool_turn("1")},
      {"CutOffAfterToolResultClosedWithNote",
       Json::array({query("read it"), call("fn:1/x", "read", args), result("fn:1/x", "body")}),
       true,
       Json::array({query("read it"), call("fn_1_x", "read", args), result("fn_1_x", "body"),
                    said(bare + "\nTool calls already made:\n- read(path=/tmp/x)" + kNoteTail)})},
      {"CutOffWithoutClosingIsFlattened",
       Json::array({query("read it"), call("a", "read", args), result("a", "body")}), false,
       Json::array({query_block("read it")})},
      {"StoppedBeforeAnyReply", Json::array({query("hello")}), true,
       Json::array({query("hello"), said(bare)})},
      {"UnansweredCallDroppedBeforeNote", Json::array({query("hello"), call("a", "read", args)}),
       true, Json::array({query("hello"), said(bare)})},
      {"FourthMostRecentTurnFlattened",
       concat({tool_turn("1"), tool_turn("2"), tool_turn("3"), tool_turn("4")}), true,
       concat({Json::array({query_block("1"), said("a1")}), tool_turn("2"), tool_turn("3"),
               tool_turn("4")})},
      {"MissingResultFlattened",
       concat({Json::array({query("q"), call("a", "read"), said("done")}), tool_turn("2")}), false,
       concat({Json::array({query_block("q"), said("done")}), tool_turn("2")})},
      {"MissingCallFlattened",
       concat({Json::array({query("q"), result("a", "x"), said("done")}), tool_turn("2")}), false,
       concat({Json::array({query_block("q"), said("done")}), tool_turn("2")})},
      {"LongResultClipped",
       Json::array({query("q"), call("a", "read"), result("a", big), said("done")}), false,
       Json::array({query("q"), call("a", "read"), result("a", big_clipped), said("done")})},
      {"ThinkingAndBlankTextDropped",
       Json::array({query("q"),
                    {{"role", "assistant"},
                     {"content", Json::array({{{"type", "thinking"}, {"thinking", "hm"}},
                                              {{"type", "text"}, {"text", ""}},
                                              {{"type", "text"}, {"text", "ok"}}})},
                     {"extras", {{"usage", {{"total_tokens", 3}}}}}},
                    said(""),
                    {{"role", "assistant"}, {"content", "  "}}}),
       false, Json::array({query("q"), said("ok")})},
  };
}

TEST(HistoryRestore, RestoredHistory) {
  for (const auto& c : solo_cases()) {
    SCOPED_TRACE(c.name);
    MessageList input = messages(c.input);
    std::string before = messages_to_json_text(input);
    // The rebuild returns a new list. The check below confirms that the shared input messages are
    // left as they were.
    auto out = restored_history(input, c.close_cut_off);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(as_json(*out), as_json(c.expected));
    EXPECT_EQ(messages_to_json_text(input), before);  // shared inputs are never edited
  }
}

TEST(HistoryRestore, UnparsableToolArgumentsFailTheRebuild) {
  MessageList input = messages(tool_turn("1"));
  // Replaces the call at index 1 with one whose arguments cannot be parsed. One such turn fails
  // the whole rebuild instead of being dropped.
  input[1] = make_message("assistant", {ContentBlock::make_tool_use("c1", "read", "{oops")});
  auto out = restored_history(input, true);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::kInvalidArgument);
}

// Each case is still found as one complete turn, but restorable_turn answers "not replayable"
// (success with no value), so such a turn would be flattened. In IdsCollideOnceMadeSafe, "a:1" and
// "a/1" both become "a_1".
TEST(HistoryRestore, RestorableTurnRejectsBrokenPairs) {
  struct Case {
    const char* name;
    Json turn;
  } cases[] = {
      {"OnlyQuery", Json::array({query("q")})},
      {"EndsOnUser", Json::array({query("q"), call("a", "x"), result("a", "r")})},
      {"DuplicateCall", Json::array({query("q"),
                                     {{"role", "assistant"},
                                      {"content", Json::array({call("a", "x")["content"][0],
                                                               call("a", "x")["content"][0]})}},
                                     result("a", "r"),
                                     said("d")})},
      {"IdsCollideOnceMadeSafe",
       Json::array({query("q"),
                    {{"role", "assistant"},
                     {"content", Json::array({call("a:1", "x")["content"][0],
                                              call("a/1", "x")["content"][0]})}},
                    {{"role", "user"},
                     {"content", Json::array({result("a:1", "r")["content"][0],
                                              result("a/1", "r")["content"][0]})}},
                    said("d")})},
      {"WrongResult", Json::array({query("q"), call("a", "x"), result("b", "r"), said("d")})},
      {"CallWithoutName", Json::array({query("q"), call("a", ""), result("a", "r"), said("d")})},
      {"SystemRole", Json::array({query("q"), {{"role", "system"}, {"content", "s"}}, said("d")})},
  };
  for (const auto& c : cases) {
    auto turns = identify_complete_turns(messages(c.turn));
    ASSERT_EQ(turns.size(), 1u) << c.name;
    auto replay = restorable_turn(turns[0]);
    ASSERT_TRUE(replay.has_value()) << c.name;
    EXPECT_FALSE(replay->has_value()) << c.name;
  }
}

TEST(HistoryRestore, TextOnlyLiftsTeammateReplies) {
  std::string answer(2000, 'b');
  Json handoff = {{"agent_id", "bob"}, {"content", "  " + answer + "  "}};
  // An answer before the first query is dropped. Text beside tool calls, the calls themselves and
  // a blank query also go. A result whose JSON names an agent becomes that agent's reply, but only
  // for agent_delegate calls with a non-empty agent_id.
  Json input = Json::array({
      said("before any query"),
      query("ask bob"),
      {{"role", "assistant"},
       {"content", Json::array({{{"type", "text"}, {"text", "asking"}},
                                call("d1", "agent_delegate")["content"][0],
                                call("r1", "read")["content"][0]})}},
      {{"role", "user"},
       {"content",
        Json::array(
            {result("d1", handoff.dump())["content"][0],
             result("r1", R"({"agent_id":"eve","content":"not a hand-off"})")["content"][0]})}},
      said("bob says b", "alice"),
      query_block("  "),
      query("next"),
      call("d2", "agent_delegate"),
      result("d2", R"({"agent_id":"","content":"x"})"),
  });
  // Bob's 2000-character hand-off is trimmed of spaces and cut to 1200 characters plus an
  // ellipsis. The authored reply keeps its author.
  Json expected = Json::array({query_block("ask bob"), said(std::string(1200, 'b') + "…", "bob"),
                               said("bob says b", "alice"), query_block("next")});
  EXPECT_EQ(as_json(filter_text_only_messages(messages(input))), as_json(expected));

  // A teammate reply that is the turn's last reply is that turn's answer.
  Json last = Json::array({query("q"), call("d", "agent_delegate"),
                           result("d", R"({"agent_id":"bob","content":"hi"})")});
  EXPECT_EQ(as_json(filter_text_only_messages(messages(last))),
            as_json(Json::array({query_block("q"), said("hi", "bob")})));
}

TEST(HistoryRestore, AttributeHistory) {
  std::map<std::string, int> lookups;
  NameOf name_of = [&](const std::string& id) {
    ++lookups[id];
    return id == "bob" ? std::string("Bob") : id;
  };
  // The prefix is the display name, the @id and a fullwidth colon (U+FF1A).
  const std::string prefix = "Bob(@bob)\uFF1A";
  Json input = Json::array({
      query("hi"),
      said("hello", "bob"),
      said(prefix + "already", "bob"),
      {{"role", "assistant"}, {"content", "plain"}, {"extras", {{"agent_id", "bob"}}}},
      said("mine", "alice"),
      said("nobody"),
  });
  // For reader alice, bob's replies become user messages with the prefix, added only once and
  // never doubled. String content stays a string. Alice's own reply loses its author tag, and an
  // unattributed reply is unchanged.
  Json expected = Json::array({
      query("hi"),
      query_block(prefix + "hello"),
      query_block(prefix + "already"),
      query(prefix + "plain"),
      said("mine"),
      said("nobody"),
  });
  EXPECT_EQ(as_json(attribute_history(messages(input), "alice", name_of)), as_json(expected));
  // name_of ran once for bob across three messages, so names are looked up once per author in each
  // call.
  EXPECT_EQ(lookups["bob"], 1);

  // Shown to its author it stays an assistant message without a prefix.
  EXPECT_EQ(as_json(attribute_history(messages(Json::array({query("hi"), said("hello", "bob")})),
                                      "bob", name_of)),
            as_json(Json::array({query("hi"), said("hello")})));
}

TEST(HistoryRestore, SharedHistory) {
  int lookups = 0;
  NameOf name_of = [&](const std::string& id) {
    ++lookups;
    return id == "bob" ? std::string("Bob") : std::string("Alice");
  };
  auto own = [](const std::string& n, const std::string& author) {
    return Json::array({query(n), call("c" + n, "read", Json::object(), author),
                        result("c" + n, "r" + n, author), said("a" + n, author)});
  };
  Json input = concat({own("1", "bob"), own("2", "alice"), own("3", "bob")});
  const std::string bob = "Bob(@bob)\uFF1A";

  // Alice's own turn is kept whole with its tool steps. Each of bob's turns shrinks to the query
  // plus bob's attributed answer.
  auto for_alice = shared_history(messages(input), "alice", name_of);
  ASSERT_TRUE(for_alice.has_value());
  EXPECT_EQ(
      as_json(*for_alice),
      as_json(concat({Json::array({query_block("1"), query_block(bob + "a1")}), tool_turn("2"),
                      Json::array({query_block("3"), query_block(bob + "a3")})})));
  EXPECT_EQ(lookups, 1);  // once per author per call, across flattened runs

  auto for_bob = shared_history(messages(input), "bob", name_of);
  ASSERT_TRUE(for_bob.has_value());
  // Read by bob, his turns stay whole and alice's turn is flattened and attributed to her.
  EXPECT_EQ(as_json(*for_bob),
            as_json(concat({tool_turn("1"),
                            Json::array({query_block("2"), query_block("Alice(@alice)\uFF1Aa2")}),
                            tool_turn("3")})));

  // Without a reader every turn is flattened and every author attributed.
  auto for_nobody = shared_history(messages(own("1", "bob")), "", name_of);
  ASSERT_TRUE(for_nobody.has_value());
  EXPECT_EQ(as_json(*for_nobody),
            as_json(Json::array({query_block("1"), query_block(bob + "a1")})));
}

}  // namespace
}  // namespace kiv::history_restore

/*
 * Tests how conversation history is turned into display turns and pages, and the ConversationStore
 * operations behind them. A golden-file test feeds stored rows through group_display_turns and
 * compares the output byte for byte. Table tests cover the pure helpers: page clamping, text
 * cleaning, previews and marker checks. The HistoryStoreTest fixture builds a real store over a
 * temporary index.db, driven by a fake clock. Those tests then check paging, run states, context
 * boundaries, listings, titles, usage and statistics. install_config swaps a process-wide setting,
 * so the thinking test restores the default before it ends.
 */
#include "agent/memory/conversation_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "config/config.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using testing_support::FakeClock;
using testing_support::TempDir;

// ---- Golden display turns ----
//
// Each case is golden/history/<case>.in.json: stored rows ({role, content (a JSON value) or
// stored (the raw stored text), optional seq, created_at, extras (an object) or extras_text,
// run_id}), the run states and whether thinking is shown. The expected display entries are in
// <case>.out.json. After an intended change of the view, rewrite them by running the test with
// KIV_UPDATE_GOLDEN=1, then review the diff of the golden files before committing.

const fs::path kGoldenDir = fs::path(__FILE__).parent_path() / "golden" / "history";

// Golden files are rewritten only when the variable is exactly "1". Any other value, such as
// "true", leaves the test comparing.
bool updating_golden() {
  const char* v = std::getenv("KIV_UPDATE_GOLDEN");
  return v != nullptr && std::string(v) == "1";
}

// Missing fields fall back to the row's position: seq becomes the index and created_at becomes 100
// + 10 * index. For example, the third row gets seq 2 and created_at 120. extras_text is read
// after extras, so it wins when a row has both. A missing run_id becomes an empty string.
std::vector<StoredMessage> rows_from(const OJson& input) {
  std::vector<StoredMessage> rows;
  int64_t index = 0;
  for (const auto& r : input.at("rows")) {
    StoredMessage row;
    row.seq = r.value("seq", index);
    row.role = r.at("role").get<std::string>();
    // "stored" is kept as given, while "content" is serialised with dump. This lets a case supply
    // stored text that dump could never produce.
    row.content = r.contains("stored") ? r.at("stored").get<std::string>() : r.at("content").dump();
    row.created_at = r.value("created_at", 100 + 10 * index);
    if (r.contains("extras")) row.extras = r.at("extras").dump();
    if (r.contains("extras_text")) row.extras = r.at("extras_text").get<std::string>();
    row.run_id = r.value("run_id", std::string());
    rows.push_back(std::move(row));
    ++index;
  }
  return rows;
}

// The size check skips a file named just ".in.json", whose stem would be empty. Sorting fixes the
// order of the cases. Requiring at least five inputs makes an empty or misplaced golden folder
// fail instead of passing with nothing checked.
TEST(HistoryGolden, DisplayTurnsMatchTheGoldenFiles) {
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(kGoldenDir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.ends_with(".in.json")) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_GE(inputs.size(), 5u);
  for (const auto& input_path : inputs) {
    const std::string name = input_path.filename().string();
    // Cutting the eight characters of ".in.json" gives the case name, for example "basic.in.json"
    // becomes "basic".
    const std::string stem = name.substr(0, name.size() - 8);
    SCOPED_TRACE(stem);
    const OJson input = OJson::parse(testing_support::read_text(input_path));
    std::map<std::string, std::string> states;
    if (input.contains("run_states")) {
      for (const auto& [id, state] : input.at("run_states").items()) {
        states[id] = state.get<std::string>();
      }
    }
    OJson entries = OJson::array();
    for (const auto& entry :
         group_display_turns(rows_from(input), states, input.value("show_thinking", false))) {
      entries.push_back(history_entry_json(entry));
    }
    // The output uses two-space indentation and ends with a newline. The golden file must match it
    // exactly, including both.
    const std::string actual = entries.dump(2) + "\n";
    const fs::path golden = kGoldenDir / (stem + ".out.json");
    // In update mode the file is written and the comparison is skipped, so the run passes.
    // Reviewing the diff is then the only check.
    if (updating_golden()) {
      testing_support::write_text(golden, actual);
      continue;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden << " is missing (KIV_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(testing_support::read_text(golden), actual);
  }
}

// ---- Pure helpers ----

TEST(HistoryHelpers, PageWindowClampsUntrustedValues) {
  // page and size are raw JSON values, passed through whole_number before page_window, the way
  // untrusted request values would be. Traced cases: "x" and -5 give {1, 1}. A page of 0 becomes
  // 1, and MAX_PAGE_SIZE caps 500 at 200. A cap of 0 lets 500 through. " 30 " parses as 30. 2.9
  // truncates to 2 and a size of 0 rises to 1. true and "1e3" fall back to the defaults. Oversized
  // values saturate at INT64_MAX.
  struct Case {
    OJson page;
    OJson size;
    int64_t default_size;
    int64_t cap;
    PageWindow expected;
  } cases[] = {
      {"x", -5, 20, MAX_PAGE_SIZE, {1, 1}},
      {0, 500, 20, MAX_PAGE_SIZE, {1, 200}},
      {3, "x", 20, MAX_PAGE_SIZE, {3, 20}},
      {2, 500, 50, 0, {2, 500}},
      {"4", " 30 ", 20, MAX_PAGE_SIZE, {4, 30}},
      {nullptr, nullptr, 20, MAX_PAGE_SIZE, {1, 20}},
      {2.9, 0, 20, MAX_PAGE_SIZE, {2, 1}},
      {true, "1e3", 20, MAX_PAGE_SIZE, {1, 20}},
      {-7, OJson::array(), 50, 0, {1, 50}},
      {"99999999999999999999999", 18446744073709551615u, 50, 0, {INT64_MAX, INT64_MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_window(whole_number(c.page), whole_number(c.size), c.default_size, c.cap),
              c.expected)
        << c.page.dump() << " " << c.size.dump();
  }
  // A signed string parses, but a lone sign or a fractional string gives no value.
  EXPECT_EQ(whole_number("-12"), -12);
  EXPECT_EQ(whole_number("+"), std::nullopt);
  EXPECT_EQ(whole_number("3.5"), std::nullopt);
}

// Only a leading [EVOLUTION] tag and one trailing "(backup_id: …)" hint are removed, and the text
// is trimmed. A tag or hint in the middle stays. With two trailing hints only the last goes, and
// an unclosed hint is kept.
TEST(HistoryHelpers, CleaningAssistantTexts) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"  [EVOLUTION]  Rewrote the rules.\n\n(backup_id: b-1)\n", "Rewrote the rules."},
      {"Plain answer.  ", "Plain answer."},
      {"Hint (backup_id: a) in the middle.", "Hint (backup_id: a) in the middle."},
      {"Two hints (backup_id: a)\n(backup_id: b)", "Two hints (backup_id: a)"},
      {"Not closed (backup_id: a", "Not closed (backup_id: a"},
      {"(backup_id: only)", ""},
      {"Text [EVOLUTION] later", "Text [EVOLUTION] later"},
      {"Done (see notes)", "Done (see notes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_assistant_text(c.text), c.expected) << c.text;
}

// A line made only of an attachment marker such as "[file: …]" is dropped, while bracketed text
// without a colon is kept. The remaining lines are joined with single spaces, and tabs and the
// ideographic space collapse too. The cut counts characters, not bytes, and adds "…": 100 q's at
// 60 give 60 q's plus "…", and 3 CJK characters are kept whole.
TEST(HistoryHelpers, FirstLinePreviews) {
  const std::string hundred(100, 'q');
  struct Case {
    std::string text;
    int chars;
    std::string expected;
  } cases[] = {
      {"", 60, ""},
      {"What changed?\n[file: /tmp/report.md]", 60, "What changed?"},
      {"Two files\n[image: a.png]\n  [Attachment: /x/y z.pdf]  \n", 60, "Two files"},
      {"Keep [not: marker] inline\n[no colon]", 60, "Keep [not: marker] inline [no colon]"},
      {"[file: only.md]", 60, ""},
      {"Line one\n\n\tline\u3000two", 60, "Line one line two"},
      {hundred, 60, std::string(60, 'q') + "…"},
      {"abc def ghi", 4, "abc…"},
      {"中文预览测试文本", 3, "中文预…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_line_preview(c.text, c.chars), c.expected) << c.text;
  }
}

// "[SCHEDULED]" marks a message after leading whitespace but not in the middle of the text. A
// "Scheduled" opening also counts.
TEST(HistoryHelpers, InternalMarkers) {
  EXPECT_TRUE(is_internal_marker("  [SCHEDULED] x"));
  EXPECT_TRUE(is_internal_marker("Scheduled task done"));
  EXPECT_FALSE(is_internal_marker("My [SCHEDULED] task"));
}

// ---- Store operations ----

MessagePtr user(std::string text) { return make_user_text_message(std::move(text)); }
// Builds an assistant message holding a single text block.
MessagePtr assistant(std::string text) {
  return make_message("assistant", {ContentBlock::make_text(std::move(text))});
}

// dir_ and clock_ are declared before store_, so they are built first, and the store's constructor
// uses both. The empty second argument is the agent the store serves; the "helper" stores
// elsewhere see only their own rows. Advancing the clock by 24 * 1000 hours gives 86,400,000
// seconds, which is the created_at the user-index test expects.
class HistoryStoreTest : public ::testing::Test {
 protected:
  HistoryStoreTest() : store_(dir_.path() / "index.db", "", clock_) {
    clock_.advance(std::chrono::hours(24 * 1000));
  }

  // Passes only when the Result succeeded and the returned flag is true.
  void append(const std::string& session, MessageList messages, const std::string& run_id = "",
              const std::string& channel = "") {
    AppendOptions options;
    options.channel_type = channel;
    auto r = store_.append_messages(session, messages, options, run_id);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
  }
  // Gives each session its own last_active, which the listing order depends on.
  void tick(int seconds = 1) { clock_.advance(std::chrono::seconds(seconds)); }
  // An entry without a seq is recorded as -1, so a missing seq shows up in the comparison.
  std::vector<int64_t> seqs_of(const HistoryPage& page) {
    std::vector<int64_t> out;
    for (const auto& e : page.messages) out.push_back(e.seq.value_or(-1));
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  ConversationStore store_;
};

// Both ends are included: range(0, 4) yields 0, 1, 2, 3 and 4.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Pages count back from the newest entry. Page 1 of 20 is 25..44, and page 3 is 0..4 with has_more
// false. Page 4 is empty but still reported as page 4. With until_seq, the window grows until it
// holds that seq and reports the page it lands on: until_seq 24 gives 5..44 as page 2. max_seq 40
// shrinks total to 41 and gives 31..40. Size -5 clamps to 1.
TEST_F(HistoryStoreTest, PagesCountFromTheNewestEntry) {
  // 45 questions without answers: 45 display entries whose seqs are 0..44.
  for (int i = 0; i < 45; ++i) append("s", {user("q" + std::to_string(i))});
  struct Case {
    std::optional<int64_t> page;
    std::optional<int64_t> size;
    std::optional<int64_t> until_seq;
    std::optional<int64_t> max_seq;
    std::vector<int64_t> seqs;
    int64_t reported_page;
    int64_t total;
    bool has_more;
  } cases[] = {
      {1, 20, {}, {}, range(25, 44), 1, 45, true},   {2, 20, {}, {}, range(5, 24), 2, 45, true},
      {3, 20, {}, {}, range(0, 4), 3, 45, false},    {4, 20, {}, {}, {}, 4, 45, false},
      {1, 20, 0, {}, range(0, 44), 3, 45, false},    {1, 20, 30, {}, range(25, 44), 1, 45, true},
      {1, 20, 24, {}, range(5, 44), 2, 45, true},    {2, 20, 3, {}, range(0, 24), 3, 45, false},
      {1, 10, {}, 40, range(31, 40), 1, 41, true},   {std::nullopt, -5, {}, {}, {44}, 1, 45, true},
      {0, 1000, {}, {}, range(0, 44), 1, 45, false},
  };
  for (const auto& c : cases) {
    auto page = store_.load_history_page("s", c.page, c.size, c.until_seq, c.max_seq);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(seqs_of(*page), c.seqs) << c.page.value_or(-1) << "/" << c.until_seq.value_or(-1);
    EXPECT_EQ(page->page, c.reported_page);
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(page->has_more, c.has_more);
  }
  // A conversation that does not exist gives an empty page with the defaults: page 1, size 20,
  // boundary 0.
  auto missing = store_.load_history_page("none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(history_page_json(*missing).dump(),
            R"({"messages":[],"context_start_seq":0,"total":0,"page":1,"page_size":20,)"
            R"("has_more":false})");
}

// A tool step shows the seconds its tool ran when the result stored them, also after a reload.
TEST_F(HistoryStoreTest, ToolStepsKeepTheirDuration) {
  // Only c1's result carries a duration. The wire JSON leaves execution_time out for c2 rather
  // than writing null. The four messages group into two display entries: the question, and one
  // reply holding the steps and "noon".
  ContentBlock timed = ContentBlock::make_tool_result("c1", "12:00");
  timed.execution_time = 2.5;
  append("s", {user("time?"),
               make_message("assistant", {ContentBlock::make_tool_use("c1", "time"),
                                          ContentBlock::make_tool_use("c2", "time")}),
               make_message("user", {timed, ContentBlock::make_tool_result("c2", "12:01")}),
               make_message("assistant", {ContentBlock::make_text("noon")})});
  auto page = store_.load_history_page("s");
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->messages.size(), 2u);
  const HistoryEntry& reply = page->messages[1];
  ASSERT_GE(reply.steps.size(), 2u);
  EXPECT_EQ(reply.steps[0].execution_time, std::optional<double>(2.5));
  EXPECT_EQ(reply.steps[1].execution_time, std::nullopt);
  const nlohmann::ordered_json wire = history_entry_json(reply);
  EXPECT_EQ(wire["steps"][0]["execution_time"], 2.5);
  EXPECT_FALSE(wire["steps"][1].contains("execution_time"));
}

// The run states come from the runs table. r-live reads "running". r-old is set to running by raw
// SQL, bypassing create_run, and reads "interrupted", as does r-failed. A failed run with only a
// user message still gets an assistant placeholder with empty content, no steps and no seq. Once
// the runs finish or are deleted, no states remain and the placeholders disappear.
TEST_F(HistoryStoreTest, HistoryReadsRunStatesFromTheLedger) {
  ASSERT_TRUE(*store_.create_run("r-live", {.session_id = "s"}));
  append("s", {user("go"), make_message("assistant", {ContentBlock::make_tool_use("c", "bash")})},
         "r-live");
  // A run still marked running that this process does not run (cut off by a restart).
  ASSERT_TRUE(*store_.create_run("r-old", {.session_id = "s", .status = "stopped"}));
  {
    // The block releases the borrowed connection before the store is used again.
    auto conn = store_.connection();
    auto stmt = conn->db().prepare("UPDATE runs SET status = 'running' WHERE run_id = ?");
    stmt->bind(1, "r-old");
    ASSERT_TRUE(stmt->run());
  }
  append("s", {user("second")}, "r-old");
  ASSERT_TRUE(*store_.create_run("r-failed", {.session_id = "s"}));
  ASSERT_TRUE(*store_.finish_run("r-failed", "failed", "boom"));
  append("s", {user("third")}, "r-failed");

  auto page = store_.load_history_page("s");
  ASSERT_TRUE(page) << page.error().message;
  std::vector<std::string> states;
  for (const auto& e : page->messages) {
    if (e.role == "assistant") states.push_back(e.run_state.value_or("-"));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"running", "interrupted", "interrupted"}));
  const auto& failed = page->messages.back();
  EXPECT_EQ(failed.content, "");
  EXPECT_TRUE(failed.steps.empty());
  EXPECT_FALSE(failed.seq);

  ASSERT_TRUE(*store_.finish_run("r-live"));
  ASSERT_TRUE(*store_.finish_run("r-old"));
  ASSERT_TRUE(*store_.delete_run("r-failed"));
  page = store_.load_history_page("s");
  ASSERT_EQ(page->messages.size(), 4u);  // go, its tool step, second, third: no empty replies
  EXPECT_FALSE(page->messages[1].run_state);
}

// Hidden by default, so only the text step counts. With enable_thinking, the thinking block adds a
// second step. The default config is reinstalled so later tests do not inherit the setting.
TEST_F(HistoryStoreTest, ThinkingFollowsTheSetting) {
  append("s", {user("q"), make_message("assistant", {ContentBlock::make_thinking("hmm"),
                                                     ContentBlock::make_text("a")})});
  auto count_steps = [&] {
    auto page = store_.load_history_page("s");
    EXPECT_TRUE(page);
    return page->messages.at(1).steps.size();
  };
  EXPECT_EQ(count_steps(), 1u);
  install_config(std::make_unique<Config>(nlohmann::json{{"enable_thinking", true}}));
  EXPECT_EQ(count_steps(), 2u);
  install_config(std::make_unique<Config>());
}

// Clearing a missing conversation returns 0 and creates no session row. Two pairs occupy seqs
// 0..3, so the boundary becomes 4. load_messages then returns nothing and the usage resets, while
// the transcript still totals 4.
TEST_F(HistoryStoreTest, ClearingTheContextKeepsTheTranscript) {
  EXPECT_EQ(*store_.clear_context("none"), 0);
  EXPECT_EQ(*store_.get_context_start_seq("none"), 0);
  EXPECT_TRUE(store_.list_session_ids()->empty());  // nothing stored for a missing conversation

  append("s", {user("one"), assistant("1")});
  append("s", {user("two"), assistant("2")});
  ASSERT_TRUE(store_.set_context_usage("s", OJson{{"used", 900}, {"limit", 1000}}));
  EXPECT_EQ(*store_.clear_context("s"), 4);
  EXPECT_EQ(*store_.get_context_start_seq("s"), 4);
  EXPECT_TRUE(store_.get_context_usage("s").is_null());
  EXPECT_TRUE(store_.load_messages("s")->empty());

  auto page = store_.load_history_page("s");
  EXPECT_EQ(page->total, 4);
  EXPECT_EQ(page->context_start_seq, 4);

  append("s", {user("three")});
  EXPECT_EQ(*store_.latest_seq("s"), 4);
  ASSERT_EQ(store_.load_messages("s")->size(), 1u);
  // Clearing twice with nothing new keeps the boundary where it is.
  EXPECT_EQ(*store_.clear_context("s"), 5);
  EXPECT_EQ(*store_.clear_context("s"), 5);
  // A boundary past a deleted tail still decides the next seq.
  EXPECT_EQ(*store_.delete_message_pair("s", 4), 1);
  append("s", {user("four")});
  EXPECT_EQ(*store_.latest_seq("s"), 5);
}

TEST_F(HistoryStoreTest, LatestPairUsesItsOwnUserRule) {
  // With no rows, all three fields serialise as null.
  EXPECT_EQ(latest_pair_json(*store_.get_latest_pair_seqs("s")).dump(),
            R"({"user_seq":null,"bot_seq":null,"usage":null})");
  EXPECT_EQ(*store_.latest_seq("s"), std::nullopt);
  auto answer = assistant("a");
  answer->extras.usage_json = R"({"total_tokens":12})";
  append("s", {user("q"), answer});
  // Seq 2 mixes text with a tool result and seq 3 is only a tool result. Neither counts as the
  // latest user message, so user_seq stays 0 and bot_seq 1 keeps its usage.
  auto mixed = make_message(
      "user", {ContentBlock::make_text("look"), ContentBlock::make_tool_result("t", "r")});
  append("s", {mixed, make_message("user", {ContentBlock::make_tool_result("t2", "r")})});
  auto pair = store_.get_latest_pair_seqs("s");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->user_seq, 0);  // the mixed message and the tool result are passed over
  EXPECT_EQ(pair->bot_seq, 1);
  EXPECT_EQ(pair->usage_json, R"({"total_tokens":12})");
  // A mixed message is still a turn in the history view.
  EXPECT_EQ(store_.load_history_page("s")->messages.back().content, "look");

  // The empty plain message lands at seq 4 and does count.
  append("s", {make_plain_message("user", "")});
  EXPECT_EQ(store_.get_latest_pair_seqs("s")->user_seq, 4);  // an empty string counts here
}

// Seqs run: 0 question, 1 reply, 2 scheduled, 3 digest, 4 tool result, 5 display override, 6
// hundred x's, 7 blank, 8 attachment only. Only 0, 5 and 6 are listed. 5 shows its display text
// and 6 is cut to 60 characters. Markers, tool results, blanks and attachment-only lines (whose
// preview is empty) are left out.
TEST_F(HistoryStoreTest, UserMessageIndexLeavesOutMarkersAndToolResults) {
  auto shown = user("What changed?\n[file: /tmp/a.md]");
  auto with_display = user("long stored text");
  with_display->extras.display = "Shown instead";
  append("s", {shown, assistant("a")});
  append("s", {user("[SCHEDULED] digest"), assistant("digest")});
  append("s", {make_message("user", {ContentBlock::make_tool_result("t", "r")})});
  append("s", {with_display, user(std::string(100, 'x')), make_plain_message("user", "  ")});
  append("s", {user("[file: /only/an/attachment.md]")});
  auto index = store_.list_user_messages("s");
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(user_message_index_json(*index).dump(),
            R"({"messages":[{"seq":0,"preview":"What changed?","created_at":86400000},)"
            R"({"seq":5,"preview":"Shown instead","created_at":86400000},)"
            R"({"seq":6,"preview":")" +
                std::string(60, 'x') + R"(…","created_at":86400000}],"total":3})");
  EXPECT_EQ(store_.list_user_messages("none")->total, 0);
}

// Pinned sessions come first, and each group is ordered by last_active with the newest first. That
// is why other-pinned, ticked later, leads old-pinned. Pinning a missing session returns false.
TEST_F(HistoryStoreTest, ListingOrdersPinnedFirstAndFiltersByChannel) {
  append("old-pinned", {user("a")}, "", "web");
  tick();
  append("other-pinned", {user("b")}, "", "web");
  tick();
  append("recent", {user("c")}, "", "feishu");
  tick();
  append("newest", {user("d")}, "", "web");
  ASSERT_TRUE(*store_.set_pinned("old-pinned", true));
  ASSERT_TRUE(*store_.set_pinned("other-pinned", true));
  EXPECT_FALSE(*store_.set_pinned("missing", true));

  auto ids = [](const SessionList& list) {
    std::vector<std::string> out;
    for (const auto& s : list.sessions) out.push_back(s.session_id);
    return out;
  };
  auto all = store_.list_sessions();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(ids(*all),
            (std::vector<std::string>{"other-pinned", "old-pinned", "newest", "recent"}));
  EXPECT_EQ(all->total, 4);
  EXPECT_FALSE(all->has_more);
  EXPECT_TRUE(all->sessions[0].pinned);
  EXPECT_FALSE(all->sessions[2].pinned);

  // The three web sessions in order are other-pinned, old-pinned, newest. Page 2 of size 2
  // therefore holds only newest. An empty channel string filters nothing, so the total is 4 and a
  // page of 3 has more.
  auto web = store_.list_sessions(std::string("web"), 2, 2);
  EXPECT_EQ(ids(*web), (std::vector<std::string>{"newest"}));
  EXPECT_EQ(web->total, 3);
  EXPECT_FALSE(web->has_more);
  auto first = store_.list_sessions(std::string(""), std::nullopt, 3);
  EXPECT_EQ(first->total, 4);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(session_list_json(*store_.list_sessions(std::string("none"))).dump(),
            R"({"sessions":[],"total":0,"page":1,"page_size":50,"has_more":false})");

  auto feishu_ids = store_.list_session_ids(std::string("feishu"));
  EXPECT_EQ(*feishu_ids, (std::vector<std::string>{"recent"}));
  EXPECT_EQ(store_.list_session_ids()->size(), 4u);

  // Another agent's conversations in the same file stay out.
  ConversationStore other(dir_.path() / "index.db", "helper", clock_);
  EXPECT_EQ(other.list_sessions()->total, 0);
}

// The sessions are inserted directly in one transaction. Session i has last_active i and is pinned
// when i % 1000 == 7: that is c7, c1007, … c9007, ten in all.
TEST_F(HistoryStoreTest, ListingTenThousandConversationsReadsOnePage) {
  {
    auto conn = store_.connection();
    auto tx = sqlite::Transaction::begin(conn->db());
    ASSERT_TRUE(tx);
    auto stmt = conn->db().prepare(
        "INSERT INTO sessions (agent_id, session_id, channel_type, created_at, last_active, "
        "pinned) VALUES ('', ?, 'web', ?, ?, ?)");
    for (int i = 0; i < 10000; ++i) {
      stmt->bind_all("c" + std::to_string(i), i, i, i % 1000 == 7 ? 1 : 0);
      ASSERT_TRUE(stmt->run());
    }
    ASSERT_TRUE(tx->commit());
  }
  // Counts the result rows SQLite hands to the store on the pooled connection (the listing's
  // count and its page), so a listing that read every row and kept one page would show.
  int64_t rows_read = 0;
  // Matches the sqlite3_trace_v2 callback form and returns 0. Each SQLITE_TRACE_ROW event adds one
  // to the counter.
  const auto count_rows = [](unsigned, void* counter, void*, void*) {
    ++*static_cast<int64_t*>(counter);
    return 0;
  };
  {
    auto conn = store_.connection();
    ASSERT_TRUE(conn);
    sqlite3_trace_v2(conn->db().raw(), SQLITE_TRACE_ROW, count_rows, &rows_read);
  }
  // The counter lives in this test: the connection stops counting when it ends.
  struct UntraceOnExit {
    ConversationStore& store;
    ~UntraceOnExit() {
      if (auto conn = store.connection()) sqlite3_trace_v2(conn->db().raw(), 0, nullptr, nullptr);
    }
  } untrace{store_};
  auto first = store_.list_sessions(std::string("web"), 1, 50);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->sessions.size(), 50u);
  EXPECT_EQ(rows_read, 1 + 50) << "the count's row and one page";
  EXPECT_EQ(first->total, 10000);
  EXPECT_TRUE(first->has_more);
  // The ten pinned sessions come first, newest first, from c9007 down to c7. The newest unpinned
  // session, c9999, follows.
  EXPECT_EQ(first->sessions[0].session_id, "c9007");  // ten pinned ones lead
  EXPECT_EQ(first->sessions[9].session_id, "c7");
  EXPECT_EQ(first->sessions[10].session_id, "c9999");
  rows_read = 0;
  // Page 200 of 50 ends exactly at the 10,000th row, so it closes with c0 and has_more is false.
  auto last = store_.list_sessions(std::string("web"), 200, 50);
  ASSERT_EQ(last->sessions.size(), 50u);
  EXPECT_EQ(rows_read, 1 + 50) << "the last page reads no more than the first";
  // A title query narrows the count and the page in SQL too (letters without case).
  ASSERT_TRUE(*store_.rename_session("c42", "Budget Review"));
  rows_read = 0;
  // The title match ignores case: "budget REVIEW" finds "Budget Review". The count row and the
  // single match make 1 + 1 rows read.
  auto found = store_.list_sessions(std::string("web"), 1, 50, "budget REVIEW");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->sessions.size(), 1u);
  EXPECT_EQ(found->sessions[0].session_id, "c42");
  EXPECT_EQ(found->total, 1);
  EXPECT_FALSE(found->has_more);
  EXPECT_EQ(rows_read, 1 + 1);
  EXPECT_EQ(last->sessions.back().session_id, "c0");
  EXPECT_FALSE(last->has_more);
  EXPECT_TRUE(store_.list_sessions(std::string("web"), 201, 50)->sessions.empty());
  // A large page asks SQLite for that page only, whatever the page number.
  auto huge = store_.list_sessions(std::string("web"), INT64_MAX, INT64_MAX);
  ASSERT_TRUE(huge) << huge.error().message;
  EXPECT_TRUE(huge->sessions.empty());
}

TEST_F(HistoryStoreTest, TitlesPinsAndUsage) {
  // Both calls return false while the session does not exist. The upserted title and its "web"
  // channel still apply once the first append creates the session.
  EXPECT_FALSE(*store_.rename_session("s", "x"));
  EXPECT_FALSE(*store_.upsert_title("s", "Planned trip", "web"));
  append("s", {user("first question")});
  auto list = store_.list_sessions();
  ASSERT_EQ(list->sessions.size(), 1u);
  EXPECT_EQ(list->sessions[0].title, "Planned trip");
  EXPECT_EQ(list->sessions[0].msg_count, 1);
  EXPECT_EQ(*store_.list_session_ids(std::string("web")), (std::vector<std::string>{"s"}));
  EXPECT_TRUE(*store_.upsert_title("s", "Renamed", "feishu"));
  // The title is stored exactly as given, spaces included.
  EXPECT_TRUE(*store_.rename_session("s", "  kept as given  "));
  EXPECT_EQ(store_.list_sessions()->sessions[0].title, "  kept as given  ");

  // Writing usage for a missing session fails. Invalid UTF-8 is rejected and leaves the earlier
  // value in place. An array is stored but reads back as null. nullptr clears the usage.
  EXPECT_FALSE(store_.set_context_usage("missing", OJson{{"used", 1}}));
  EXPECT_TRUE(store_.get_context_usage("s").is_null());
  EXPECT_TRUE(store_.set_context_usage("s", OJson{{"used", 1}, {"limit", 8}}));
  EXPECT_EQ(store_.get_context_usage("s").dump(), R"({"used":1,"limit":8})");
  std::string bad_text = "\xff";
  EXPECT_FALSE(store_.set_context_usage("s", OJson{{"t", bad_text}}));  // not valid text
  EXPECT_EQ(store_.get_context_usage("s").dump(), R"({"used":1,"limit":8})");
  EXPECT_TRUE(store_.set_context_usage("s", OJson(OJson::array())));
  EXPECT_TRUE(store_.get_context_usage("s").is_null());  // stored, but not a map
  EXPECT_TRUE(store_.set_context_usage("s", nullptr));
  EXPECT_TRUE(store_.get_context_usage("s").is_null());
}

// Only this agent's rows count: sessions a, b and c make 3, and their messages make 2 + 1 + 1 = 4.
// The empty channel is reported as "unknown". The helper agent's session z stays out.
TEST_F(HistoryStoreTest, Statistics) {
  append("a", {user("q"), assistant("a")}, "", "web");
  append("b", {user("q")}, "", "web");
  append("c", {user("q")}, "", "");
  ConversationStore other(dir_.path() / "index.db", "helper", clock_);
  ASSERT_TRUE(*other.append_messages("z", {user("q")}, {}, std::string()));
  auto stats = store_.get_stats();
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(conversation_stats_json(*stats).dump(),
            R"({"total_sessions":3,"total_messages":4,"by_channel":{"web":2,"unknown":1}})");
}

}  // namespace
}  // namespace kiv

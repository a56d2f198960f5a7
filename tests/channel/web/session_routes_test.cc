// The console's conversation routes over real HTTP: the sidebar list (one agent, and every agent
// merged), rename/pin and delete, the history page with its live-stream hand-over and rebuilt
// artifact cards, the user-message index, message deletion, clearing the context and the usage
// chart. Conversations are written straight into the agents' conversation stores.
#include "channel/web/api/session_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <set>
#include <variant>
#include <vector>

#include "agent/memory/conversation_store.h"
#include "agent/workspace/project_store.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "channel/fake_channel.h"
#include "channel/web/console_fixture.h"
#include "channel/web/web_channel.h"
#include "config/config.h"
#include "net/http_client.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::kWait;

// Returns the epoch seconds of a wall-clock time in the machine's own zone. Expected values are
// computed the way the code under test must read local dates, so the cases hold in any time zone
// the tests run in.
int64_t local_seconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A value of -1 lets mktime decide whether daylight saving applies on that date. A fixed 0 would
  // put summer dates, such as the 2001-09-09 time used below, an hour off in zones that shift
  // their clocks.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// session_time_seconds accepts integer seconds, a decimal (cut, not rounded), or a local date or
// date-time. Surrounding spaces are trimmed, and a 'T' may replace the space. Anything else gives
// 0.
TEST(SessionTimeSeconds, ReadsIntegersDecimalsAndLocalTimes) {
  struct Case {
    std::string text;
    int64_t expected;
  };
  // "2024-02-30" expecting 0 shows the calendar date is checked rather than rolled forward to 1
  // March, as mktime alone would do. "03:04" without seconds is not accepted as a shorter form
  // either.
  const std::vector<Case> cases = {
      {"1700000000", 1700000000},
      {" 42 ", 42},
      {"1700000000.9", 1700000000},
      {"2024-01-02 03:04:05", local_seconds(2024, 1, 2, 3, 4, 5)},
      {" 2024-01-02T03:04:05 ", local_seconds(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02", local_seconds(2024, 1, 2, 0, 0, 0)},
      {"", 0},
      {"yesterday", 0},
      {"2024-02-30 00:00:00", 0},
      {"2024-01-02 03:04", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(session_time_seconds(c.text), c.expected) << c.text;
}

// SetUp runs the base fixture first, then pin_team and the workspace folder, and only then
// start_console, so the console starts with both in place. TearDown stops the console before the
// base fixture is torn down.
struct SessionRoutesTest : ConsoleFixture {
  void SetUp() override {
    ChannelFixture::SetUp();
    pin_team();
    fs::create_directories(root.workspace());
    start_console();
  }

  void TearDown() override {
    stop_console();
    ChannelFixture::TearDown();
  }

  // Sends one request to the console on the loopback port. Every non-GET declares a JSON body even
  // when none is sent, which is how the empty-body clear_context call is made. Failed routes are
  // expected to answer HTTP 200 as well. A transport failure returns a null json. A body that does
  // not parse comes back as a discarded value instead of throwing.
  json call(const std::string& method, const std::string& path, const json& body = nullptr) {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (method != "GET") {
      request.headers.emplace_back("Content-Type", "application/json");
      if (!body.is_null()) request.body = body.dump();
    }
    auto response = http::fetch(request);
    EXPECT_TRUE(response) << response.error().message;
    if (!response) return json();
    EXPECT_EQ(response->status, 200) << path;
    EXPECT_EQ(response->header("Content-Type"), "application/json; charset=utf-8");
    return json::parse(response->body, nullptr, false);
  }

  // Looks up an agent's conversation store through the bridge. The tests pass "" for the main
  // agent: rows written this way show up as agent "main" in the listing.
  std::shared_ptr<ConversationStore> store(const std::string& agent = "") {
    auto agents = bridge->get_agent_bridge();
    EXPECT_TRUE(agents) << agents.error().message;
    auto found = (*agents)->get_conversation_store(agent);
    EXPECT_TRUE(found) << found.error().message;
    return *found;
  }

  // Stores `turns` question/answer pairs in a web conversation of the agent.
  void add_turns(const std::string& agent, const std::string& session_id, int turns) {
    // Each turn adds one user and one assistant message, so `turns` = 2 stores 4 messages. This is
    // why msg_count and history totals below are twice the turn count.
    MessageList messages;
    for (int i = 0; i < turns; ++i) {
      messages.push_back(make_user_text_message("question " + std::to_string(i)));
      messages.push_back(make_plain_message("assistant", "answer " + std::to_string(i)));
    }
    auto appended =
        store(agent)->append_messages(session_id, messages, AppendOptions{"web"}, std::string());
    // Checks both that the append call succeeded and that it reported true.
    ASSERT_TRUE(appended && *appended);
  }

  // Writes a stored time directly, as old versions left them (a text) or as a number.
  void set_last_active(const std::string& agent, const std::string& session_id,
                       std::variant<int64_t, std::string> value) {
    // Goes past the store's API with a direct UPDATE, so a test can plant a text time in the same
    // column where new rows keep integers. Only the one agent's copy of a session id shared by two
    // agents is changed.
    auto handle = store(agent);
    auto conn = handle->connection();
    ASSERT_TRUE(conn);
    auto stmt = conn->db().prepare(
        "UPDATE sessions SET last_active = ? WHERE agent_id = ? AND session_id = ?");
    ASSERT_TRUE(stmt);
    if (std::holds_alternative<int64_t>(value))
      stmt->bind(1, std::get<int64_t>(value));
    else
      stmt->bind(1, std::get<std::string>(value));
    // The store's own agent id is bound here, not the name the test passed. "" is not what the
    // rows hold.
    stmt->bind(2, handle->agent_id()).bind(3, session_id);
    auto ran = stmt->run();
    ASSERT_TRUE(ran) << ran.error().message;
  }

  // Returns the session ids in the order of the answer. The listing tests check that order.
  static std::vector<std::string> ids_of(const json& answer) {
    std::vector<std::string> ids;
    for (const json& row : answer["sessions"]) ids.push_back(row["session_id"]);
    return ids;
  }
};

// The default listing shows only the main agent's conversations, newest last_active first: "bound"
// at 2000 comes before "loose" at 1000. Pages default to number 1 of size 50.
TEST_F(SessionRoutesTest, OneAgentListWithBadgeProjectAndSpaces) {
  add_turns("", "bound", 1);
  add_turns("", "loose", 1);
  set_last_active("", "bound", 2000);
  set_last_active("", "loose", 1000);
  const fs::path project = root.root() / "proj";
  fs::create_directories(project);
  // Binding "bound" to a project folder gives its row a project with path and name. It also makes
  // one of the two spaces counted below.
  ASSERT_TRUE(project_store::set_project_dir("bound", project.string(), ""));

  const json answer = call("GET", "/api/sessions");
  ASSERT_EQ(answer["status"], "success") << answer.dump();
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"bound", "loose"}));
  EXPECT_EQ(answer["total"], 2);
  EXPECT_EQ(answer["page"], 1);
  EXPECT_EQ(answer["page_size"], 50);
  EXPECT_EQ(answer["has_more"], false);
  const json& row = answer["sessions"][0];
  EXPECT_EQ(row["agent"], (json{{"id", "main"}, {"name", "Main"}, {"avatar", ""}}));
  // The route reports the resolved folder, so the expected path is canonicalised, since the
  // temporary root may sit behind a link.
  EXPECT_EQ(row["project"]["path"], fs::canonical(project).string());
  EXPECT_EQ(row["project"]["name"], "proj");
  EXPECT_EQ(row["msg_count"], 2);
  EXPECT_TRUE(answer["sessions"][1]["project"].is_null());
  EXPECT_FALSE(row.contains("participants"));
  EXPECT_EQ(answer["space_count"], 2);  // the project, and the unbound conversation
  EXPECT_EQ(answer["group_mode"], "project");
  EXPECT_TRUE(answer["default_workspace"].is_string());
  EXPECT_TRUE(answer["project_order"].is_array());

  // Another agent's list; an unknown agent fails the request.
  EXPECT_EQ(call("GET", "/api/sessions?agent_id=ops")["total"], 0);
  // The ops list, with no conversations, reports "time" grouping where the main list above
  // reported "project".
  EXPECT_EQ(call("GET", "/api/sessions?agent_id=ops")["group_mode"], "time");
  EXPECT_EQ(call("GET", "/api/sessions?agent_id=ghost")["status"], "error");
}

// Bad paging values are clamped, not refused. page_size below 1 becomes 1, above 200 becomes 200,
// and a non-number falls back to 50. A page that is 0 or a non-number becomes 1. The merged
// scope=all listing clamps the same way.
TEST_F(SessionRoutesTest, PageWindowIsClamped) {
  struct Case {
    std::string query;
    int page;
    int page_size;
  };
  const std::vector<Case> cases = {
      {"page_size=0", 1, 1},           {"page_size=-5", 1, 1},
      {"page_size=x", 1, 50},          {"page_size=1000", 1, 200},
      {"page=x&page_size=7", 1, 7},    {"page=0", 1, 50},
      {"scope=all&page_size=0", 1, 1}, {"scope=all&page_size=1000&page=3", 3, 200},
  };
  for (const Case& c : cases) {
    const json answer = call("GET", "/api/sessions?" + c.query);
    EXPECT_EQ(answer["status"], "success") << c.query;
    EXPECT_EQ(answer["page"], c.page) << c.query;
    EXPECT_EQ(answer["page_size"], c.page_size) << c.query;
  }
}

// The page walks the whole list page by page, and a title query narrows it (letters compared
// without case) in one agent's list and in the merged one; without the query the answer is the
// same as before.
TEST_F(SessionRoutesTest, PagesReachEveryConversationAndTheTitleQueryFindsOne) {
  // Twenty-three conversations with last_active 1000 to 1022 make conv-22 the newest. With
  // page_size 5 the pages hold 5, 5, 5, 5 and 3 rows.
  constexpr int kConversations = 23;
  for (int i = 0; i < kConversations; ++i) {
    const std::string id = "conv-" + std::to_string(i);
    add_turns("", id, 1);
    set_last_active("", id, 1000 + i);
    ASSERT_TRUE(*store("")->rename_session(id, "Topic number " + std::to_string(i)));
  }
  // The ops conversation must not count toward the main agent's total of 23. It is also the target
  // of the agent-scoped title queries.
  add_turns("ops", "ops-trip", 1);
  ASSERT_TRUE(*store("ops")->rename_session("ops-trip", "Trip to the Coast"));

  std::vector<std::string> seen;
  for (int page = 1;; ++page) {
    const json answer = call("GET", "/api/sessions?page_size=5&page=" + std::to_string(page));
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["total"], kConversations);
    for (const std::string& id : ids_of(answer)) seen.push_back(id);
    // The loop ends on the first page whose has_more is false. The assertion below stops a list
    // whose has_more never turns false.
    if (!answer["has_more"].get<bool>()) break;
    ASSERT_LT(page, 10) << "the pages never end";
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kConversations));
  EXPECT_EQ(seen.front(), "conv-22");
  EXPECT_EQ(seen.back(), "conv-0");
  // The set's size equal to the count proves no conversation appeared on two pages.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    int total;
  };
  // The title match is a substring match. "number 2" finds "Topic number 2", "20", "21" and "22",
  // a total of 4. With page_size 3 the newest three fill page 1, and conv-2 is alone on page 2.
  const std::vector<Case> cases = {
      {"q=number%2017", {"conv-17"}, 1},
      {"q=NUMBER%2017", {"conv-17"}, 1},
      {"q=%20%20number%2017%20", {"conv-17"}, 1},  // trimmed
      {"q=number%202&page_size=3", {"conv-22", "conv-21", "conv-20"}, 4},
      {"q=number%202&page_size=3&page=2", {"conv-2"}, 4},  // page 2 holds the rest
      {"q=nothing%20like%20it", {}, 0},
      {"q=coast", {}, 0},  // another agent's conversation
      {"q=coast&agent_id=ops", {"ops-trip"}, 1},
      {"q=coast&scope=all", {"ops-trip"}, 1},
      {"q=number%2017&scope=all", {"conv-17"}, 1},
  };
  for (const Case& c : cases) {
    const json answer = call("GET", "/api/sessions?" + c.query);
    ASSERT_EQ(answer["status"], "success") << c.query << answer.dump();
    EXPECT_EQ(ids_of(answer), c.ids) << c.query;
    EXPECT_EQ(answer["total"], c.total) << c.query;
  }
  // An empty query lists everything.
  EXPECT_EQ(call("GET", "/api/sessions?q=%20")["total"], kConversations);
}

// The history names who answers: the agent and the model of its next turn (the conversation's
// pinned model when it has one).
TEST_F(SessionRoutesTest, HistoryNamesTheAgentAndTheModelThatAnswer) {
  add_turns("", "who", 1);
  const json page = call("GET", "/api/history?session_id=who");
  ASSERT_EQ(page["status"], "success") << page.dump();
  EXPECT_EQ(page["agent"]["id"], "main");
  EXPECT_EQ(page["agent"]["name"], "Main");
  ASSERT_TRUE(page["model"].is_string()) << page.dump();
  EXPECT_FALSE(page["model"].get<std::string>().empty());

  // Preferences are keyed by conversation and agent. Pinning a model for ("who", "main") changes
  // the model the next history call names.
  session_prefs::PrefsChange change;
  change.model = session_prefs::FieldChange<std::string>::set("pinned-model-7");
  ASSERT_TRUE(session_prefs::set_prefs("who", "main", change));
  EXPECT_EQ(call("GET", "/api/history?session_id=who")["model"], "pinned-model-7");
  // A new conversation (nothing stored yet) names them too.
  EXPECT_EQ(call("GET", "/api/history?session_id=fresh")["agent"]["id"], "main");
  EXPECT_EQ(call("GET", "/api/history?session_id=fresh&agent_id=ops")["agent"]["id"], "ops");
}

// In the merged listing an id stored by two agents appears once. The copy with more messages wins:
// ops' 4 messages beat main's 2, even though main's copy is newer.
TEST_F(SessionRoutesTest, MergedListingDeduplicatesSortsAndShowsParticipants) {
  add_turns("", "shared", 1);
  add_turns("ops", "shared", 2);  // more messages: this copy wins
  add_turns("", "old-pinned", 1);
  add_turns("ops", "recent", 1);
  add_turns("", "legacy", 1);
  add_turns("ops", "unreadable", 1);
  set_last_active("", "shared", 3000);
  set_last_active("ops", "shared", 1000);
  set_last_active("", "old-pinned", 10);
  set_last_active("ops", "recent", 5000);
  // An old database's text time sorts by its local time; an unreadable one as 0, last.
  set_last_active("", "legacy", std::string("2001-09-09 12:00:00"));
  set_last_active("ops", "unreadable", std::string("not a time"));
  ASSERT_TRUE(*store("")->set_pinned("old-pinned", true));
  session_prefs::PrefsChange change;
  // Both conversations get the roster {"ops"}. "recent" belongs to ops, so its roster is only its
  // own agent. "legacy" belongs to main, so its participants become main followed by ops.
  change.members = session_prefs::FieldChange<std::vector<std::string>>::set({"ops"});
  ASSERT_TRUE(session_prefs::set_prefs("recent", "ops", change));
  ASSERT_TRUE(session_prefs::set_prefs("legacy", "main", change));

  const json all = call("GET", "/api/sessions?scope=all");
  ASSERT_EQ(all["status"], "success") << all.dump();
  // "legacy" comes right after the pinned row because 2001-09-09 12:00 local is about a thousand
  // million seconds, far above recent's 5000. "unreadable" reads as 0 and comes last.
  EXPECT_EQ(ids_of(all),
            (std::vector<std::string>{"old-pinned", "legacy", "recent", "shared", "unreadable"}));
  EXPECT_EQ(all["total"], 5);  // six rows, one id twice
  const json& legacy = all["sessions"][1];
  EXPECT_EQ(legacy["last_active"], local_seconds(2001, 9, 9, 12, 0, 0));
  ASSERT_TRUE(legacy.contains("participants"));
  EXPECT_EQ(legacy["participants"].size(), 2u);
  EXPECT_EQ(legacy["participants"][0]["id"], "main");
  EXPECT_EQ(legacy["participants"][1]["id"], "ops");
  const json& shared = all["sessions"][3];
  EXPECT_EQ(shared["agent"]["id"], "ops");
  EXPECT_EQ(shared["msg_count"], 4);
  // A roster of the host alone lists no participants.
  EXPECT_FALSE(all["sessions"][2].contains("participants"));
  // The unreadable text time is reported as 0, not as the stored text.
  EXPECT_EQ(all["sessions"][4]["last_active"], 0);

  // The pinned conversation leads page 1 whatever its age; page 2 continues the order.
  const json first = call("GET", "/api/sessions?scope=all&page_size=2");
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"old-pinned", "legacy"}));
  EXPECT_EQ(first["has_more"], true);
  const json second = call("GET", "/api/sessions?scope=all&page_size=2&page=2");
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{"recent", "shared"}));
  const json third = call("GET", "/api/sessions?scope=all&page_size=2&page=3");
  EXPECT_EQ(ids_of(third), (std::vector<std::string>{"unreadable"}));
  EXPECT_EQ(third["has_more"], false);
}

// The cases run in order against the same pinned "s1". The first unpins it, and the second renames
// it with the padding trimmed. A title of only spaces counts as missing. A body naming agent "ops"
// looks in ops' store, which has no "s1". A trailing slash with no id is refused before any
// lookup.
TEST_F(SessionRoutesTest, RenameAndPin) {
  add_turns("", "s1", 1);
  ASSERT_TRUE(*store("")->set_pinned("s1", true));
  struct Case {
    std::string path;
    json body;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/sessions/s1", {{"pinned", false}}, "success", ""},
      {"/api/sessions/s1", {{"title", "  New name  "}}, "success", ""},
      {"/api/sessions/s1", {{"title", "   "}}, "error", "title or pinned required"},
      {"/api/sessions/s1",
       {{"title", "x"}, {"pinned", nullptr}, {"agent", "ops"}},
       "error",
       "session not found"},
      {"/api/sessions/nope", {{"title", "x"}}, "error", "session not found"},
      {"/api/sessions/nope", {{"pinned", true}}, "error", "session not found"},
      {"/api/sessions/", {{"title", "x"}}, "error", "session_id required"},
  };
  for (const Case& c : cases) {
    const json answer = call("PUT", c.path, c.body);
    EXPECT_EQ(answer["status"], c.status) << c.path << " " << c.body.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message) << c.body.dump();
    }
  }
  // The store still holds a single "s1", unpinned and with the trimmed title. None of the failing
  // cases changed it.
  auto list = store("")->list_sessions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->sessions.size(), 1u);
  EXPECT_FALSE(list->sessions[0].pinned);
  EXPECT_EQ(list->sessions[0].title, "New name");
}

// A non-streamed post leaves its reply on the conversation's poll queue. The loop waits for the
// reply there, up to kWait, checking every 5 ms. The delete must then empty that queue along with
// the stored rows, the preferences and the project binding.
TEST_F(SessionRoutesTest, DeleteRemovesRowsPreferencesBindingAndPollQueue) {
  // A polled reply waiting on the conversation's queue.
  const json posted =
      call("POST", "/message", {{"session_id", "gone"}, {"message", "hi"}, {"stream", false}});
  ASSERT_EQ(posted["status"], "success");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (channel->poll_queue_size_for_test("gone") == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(channel->poll_queue_size_for_test("gone"), 1u);

  add_turns("", "gone", 2);
  add_turns("", "kept", 1);
  const fs::path project = root.root() / "proj";
  fs::create_directories(project);
  ASSERT_TRUE(project_store::set_project_dir("gone", project.string(), ""));
  session_prefs::PrefsChange change;
  change.model = session_prefs::FieldChange<std::string>::set("m1");
  ASSERT_TRUE(session_prefs::set_prefs("gone", "", change));

  const json answer = call("DELETE", "/api/sessions/gone");
  EXPECT_EQ(answer, json({{"status", "success"}}));
  auto ids = store("")->list_session_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"kept"});
  auto history = store("")->load_history_page("gone");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->total, 0);
  EXPECT_TRUE(session_prefs::get_prefs("gone", "").empty());
  EXPECT_FALSE(project_store::get_project_dir("gone", ""));
  EXPECT_EQ(channel->poll_queue_size_for_test("gone"), 0u);

  // An unknown agent fails the delete, and "kept" stays in the store.
  EXPECT_EQ(call("DELETE", "/api/sessions/kept?agent_id=ghost")["status"], "error");
  EXPECT_EQ(call("DELETE", "/api/sessions/")["message"], "session_id required");
}

// A stopping service refuses new messages: nothing is queued or stored for them.
TEST_F(SessionRoutesTest, AStoppingServiceRefusesNewMessages) {
  // Accepting is resumed right after the refused post, so the checks below and the later post run
  // against a normal service. The refused answer carries no request_id because nothing was queued
  // for it.
  stop_accepting_messages();
  const json refused =
      call("POST", "/message", {{"session_id", "late"}, {"message", "hi"}, {"stream", false}});
  resume_accepting_messages_for_test();
  EXPECT_EQ(refused["status"], "error") << refused.dump();
  EXPECT_FALSE(refused.value("message", "").empty()) << refused.dump();
  EXPECT_FALSE(refused.contains("request_id")) << refused.dump();
  EXPECT_EQ(channel->poll_queue_size_for_test("late"), 0u);
  auto ids = store("")->list_session_ids();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(std::find(ids->begin(), ids->end(), "late") == ids->end());
  // Taken in again, the same message is accepted.
  EXPECT_EQ(call("POST", "/message",
                 {{"session_id", "late"}, {"message", "hi"}, {"stream", false}})["status"],
            "success");
}

// hold_turns keeps the posted turn running, and wait_running(1) waits until it has started. This
// way the history call finds a live request with nothing yet stored, so after_seq is 0 and the
// message list is empty.
TEST_F(SessionRoutesTest, HistoryHandsTheStreamingReplyOver) {
  hold_turns();
  const json posted = call("POST", "/message", {{"session_id", "live"}, {"message", "slow"}});
  ASSERT_EQ(posted["status"], "success");
  ASSERT_TRUE(wait_running(1));

  const json page = call("GET", "/api/history?session_id=live");
  ASSERT_EQ(page["status"], "success") << page.dump();
  EXPECT_EQ(page["messages"], json::array());
  ASSERT_TRUE(page.contains("active_request")) << page.dump();
  EXPECT_EQ(page["active_request"]["request_id"], posted["request_id"]);
  EXPECT_EQ(page["active_request"]["after_seq"], 0);

  // Navigation to an older message never looks for a live stream, nor does page 2.
  EXPECT_FALSE(call("GET", "/api/history?session_id=live&until_seq=3").contains("active_request"));
  EXPECT_FALSE(call("GET", "/api/history?session_id=live&page=2").contains("active_request"));
  // Another conversation has nothing to resume.
  EXPECT_FALSE(call("GET", "/api/history?session_id=other").contains("active_request"));
  // Lets the held turn finish before the error cases, which need no live stream.
  release_all();

  struct Case {
    std::string query;
    std::string message;
  };
  // A session id of only a space is trimmed to missing. page and page_size must be whole integers,
  // so "x" and "1.5" both fail.
  const std::vector<Case> errors = {
      {"session_id=%20", "session_id required"},
      {"session_id=live&page=x", ""},
      {"session_id=live&page_size=1.5", ""},
  };
  for (const Case& c : errors) {
    const json answer = call("GET", "/api/history?" + c.query);
    EXPECT_EQ(answer["status"], "error") << c.query;
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
  }
}

TEST_F(SessionRoutesTest, HistoryRebuildsArtifactCardsAndMediaLinks) {
  // Canonical so that the abs_path reported on a card compares equal even if the temporary root
  // runs through a link.
  const fs::path workspace = fs::canonical(root.workspace());
  testing_support::write_text(workspace / "report.md", "# report");
  testing_support::write_text(workspace / "memory" / "notes.md", "bookkeeping");
  testing_support::write_text(workspace / "tmp" / "out.pdf", "%PDF");
  testing_support::write_text(workspace / "pic.png", "png");
  testing_support::write_text(workspace / "chart.png", "png");

  const json sent_file = {{"type", "file_to_send"},
                          {"path", (workspace / "tmp" / "out.pdf").string()},
                          {"file_type", "file"}};
  const json sent_image = {
      {"type", "file_to_send"}, {"path", (workspace / "pic.png").string()}, {"file_type", "image"}};
  const json sent_link = {{"type", "file_to_send"},
                          {"path", (workspace / "report.md").string()},
                          {"url", "https://example.invalid/report.md"},
                          {"file_type", "file"}};
  // The tool calls pair by id with their results: c1 and c6 write report.md (c1 with spaces around
  // the path), c2 writes under memory/, c3 to c5 send a file, an image and a linked file, and c7's
  // write failed, as its error flag shows. All four stored messages fold into two entries on the
  // history page.
  MessageList messages = {
      make_user_text_message("make files"),
      make_message("assistant",
                   {ContentBlock::make_tool_use("c1", "write", R"({"path": " report.md "})"),
                    ContentBlock::make_tool_use("c2", "write", R"({"path": "memory/notes.md"})"),
                    ContentBlock::make_tool_use("c3", "send", "{}"),
                    ContentBlock::make_tool_use("c4", "send", "{}"),
                    ContentBlock::make_tool_use("c5", "send", "{}"),
                    ContentBlock::make_tool_use("c6", "write", R"({"path": "report.md"})"),
                    ContentBlock::make_tool_use("c7", "write", R"({"path": "pic.png"})")}),
      make_message("user", {ContentBlock::make_tool_result("c1", "ok"),
                            ContentBlock::make_tool_result("c2", "ok"),
                            ContentBlock::make_tool_result("c3", sent_file.dump()),
                            ContentBlock::make_tool_result("c4", sent_image.dump()),
                            ContentBlock::make_tool_result("c5", sent_link.dump()),
                            ContentBlock::make_tool_result("c6", "ok"),
                            ContentBlock::make_tool_result("c7", "denied", true)}),
      make_plain_message("assistant", "Done ![chart](chart.png)"),
  };
  auto appended =
      store("")->append_messages("files", messages, AppendOptions{"web"}, std::string());
  ASSERT_TRUE(appended && *appended);

  const json page = call("GET", "/api/history?session_id=files");
  ASSERT_EQ(page["status"], "success") << page.dump();
  ASSERT_EQ(page["messages"].size(), 2u);
  const json& reply = page["messages"][1];
  ASSERT_TRUE(reply.contains("artifacts")) << reply.dump();
  std::vector<std::string> names;
  for (const json& card : reply["artifacts"]) {
    names.push_back(card["file_name"]);
    EXPECT_EQ(card["type"], "artifact");
    EXPECT_TRUE(card["raw_url"].get<std::string>().starts_with("/api/file?path=")) << card;
    EXPECT_TRUE(card["preview_url"].get<std::string>().starts_with("/preview/")) << card;
  }
  // Written report (once), sent file from tmp; not the bookkeeping note, the sent picture, the
  // sent link or the failed write.
  EXPECT_EQ(names, (std::vector<std::string>{"report.md", "out.pdf"}));
  // The sent file's card carries its absolute path under tmp.
  EXPECT_EQ(reply["artifacts"][1]["abs_path"], (workspace / "tmp" / "out.pdf").string());
  const std::string content = reply["content"];
  EXPECT_NE(content.find("/api/file?path="), std::string::npos) << content;
  // The relative image in the final reply is rewritten into a file link, so the plain
  // "(chart.png)" no longer appears.
  EXPECT_EQ(content.find("(chart.png)"), std::string::npos) << content;
  EXPECT_FALSE(page["messages"][0].contains("artifacts"));
}

// Stored sub-agent spawns and delegations come back with the readable report the chat view
// shows in their cards.
TEST_F(SessionRoutesTest, HistoryGivesSubagentAndDelegationStepsTheirDisplay) {
  // The first task has a duration and a summary. The second has a status and an error but no
  // duration, which is why its heading below has no time and its body shows the status in bold
  // before the error.
  const json spawn = {{"results",
                       {{{"task_index", 0}, {"subagent_type", "explore"}, {"status", "completed"},
                         {"summary", "Found it."}, {"duration_seconds", 42.0}},
                        {{"task_index", 1}, {"subagent_type", "general-purpose"},
                         {"status", "timeout"}, {"error", "Exceeded the 300s sub agent budget."}}}}};
  // The successful delegation carries agent_name, while the failed one has only the raw ids. Its
  // heading falls back to "ghost → ops", and its failed status is shown in bold before the
  // content.
  const json delegated = {{"agent_id", "ops"}, {"agent_name", "Ops"}, {"delegated_by", "main"},
                          {"content", "Restarted."}, {"status", "done"}};
  const json failed = {{"agent_id", "ops"}, {"delegated_by", "ghost"}, {"content", "No access."},
                       {"status", "failed"}};
  MessageList messages = {
      make_user_text_message("split the work"),
      make_message("assistant",
                   {ContentBlock::make_tool_use("s1", "subagent", R"({"tasks": []})"),
                    ContentBlock::make_tool_use("d1", "agent_delegate", R"({"agent_id": "ops"})"),
                    ContentBlock::make_tool_use("d2", "agent_delegate", R"({"agent_id": "ops"})"),
                    ContentBlock::make_tool_use("s2", "subagent", "{}"),
                    ContentBlock::make_tool_use("b1", "bash", "{}")}),
      make_message("user", {ContentBlock::make_tool_result("s1", spawn.dump()),
                            ContentBlock::make_tool_result("d1", delegated.dump()),
                            ContentBlock::make_tool_result("d2", failed.dump()),
                            ContentBlock::make_tool_result("s2", R"({"results": []})"),
                            ContentBlock::make_tool_result("b1", "ok")}),
      make_plain_message("assistant", "All done"),
  };
  auto appended =
      store("")->append_messages("team", messages, AppendOptions{"web"}, std::string());
  ASSERT_TRUE(appended && *appended);

  const json page = call("GET", "/api/history?session_id=team");
  ASSERT_EQ(page["status"], "success") << page.dump();
  const json& steps = page["messages"][1]["steps"];
  std::map<std::string, json> by_id;
  // Only the tool steps are kept, indexed by their call id. s2 (no results) and b1 (a plain bash
  // call) must get no display at all.
  for (const json& step : steps)
    if (step["type"] == "tool") by_id[step["id"]] = step;
  ASSERT_EQ(by_id.size(), 5u) << steps.dump();
  EXPECT_EQ(by_id["s1"]["display"],
            "### 1. explore · 42s\n\nFound it.\n\n---\n\n### 2. general-purpose\n\n**timeout** — "
            "Exceeded the 300s sub agent budget.");
  EXPECT_EQ(by_id["d1"]["display"], "### Main → Ops\n\nRestarted.");
  EXPECT_EQ(by_id["d2"]["display"], "### ghost → ops\n\n**failed** — No access.");
  EXPECT_FALSE(by_id["s2"].contains("display"));
  EXPECT_FALSE(by_id["b1"].contains("display"));
}

// Three turns give three user messages. Their seqs are read from the index so the delete cases do
// not hard-code numbering.
TEST_F(SessionRoutesTest, UserMessageIndexAndMessageDeletion) {
  add_turns("", "chat", 3);
  const json index = call("GET", "/api/history/user_messages?session_id=chat");
  ASSERT_EQ(index["status"], "success") << index.dump();
  ASSERT_EQ(index["total"], 3);
  EXPECT_EQ(index["messages"][0]["preview"], "question 0");
  const int64_t first_user = index["messages"][0]["seq"];
  const int64_t last_user = index["messages"][2]["seq"];

  struct Case {
    json body;
    std::string status;
    json deleted;  // null: no count expected
    std::string message;
  };
  // The cases run in order on one conversation of 6 messages. Aiming at a reply deletes nothing.
  // The last question with delete_user false removes only its answer. Cascading from the first
  // question, given as a numeric string, removes the 5 that remain.
  const std::vector<Case> cases = {
      {{{"session_id", "chat"}, {"user_seq", first_user + 1}}, "success", 0, ""},  // a reply
      {{{"session_id", "chat"}, {"user_seq", last_user}, {"delete_user", false}}, "success", 1, ""},
      {{{"session_id", "chat"}, {"user_seq", std::to_string(first_user)}, {"cascade", true}},
       "success",
       5,
       ""},
      {{{"session_id", " "}, {"user_seq", 1}},
       "error",
       nullptr,
       "session_id and user_seq required"},
      {{{"session_id", "chat"}}, "error", nullptr, "session_id and user_seq required"},
      {{{"session_id", "chat"}, {"user_seq", "one"}}, "error", nullptr, ""},
  };
  for (const Case& c : cases) {
    const json answer = call("POST", "/api/messages/delete", c.body);
    EXPECT_EQ(answer["status"], c.status) << c.body.dump() << " " << answer.dump();
    if (!c.deleted.is_null()) {
      EXPECT_EQ(answer["deleted"], c.deleted) << c.body.dump();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message);
    }
  }
  // After the cascade, no user message is left in the index.
  EXPECT_EQ(call("GET", "/api/history/user_messages?session_id=chat")["total"], 0);
  EXPECT_EQ(call("GET", "/api/history/user_messages")["message"], "session_id required");
}

// Two turns stored under ops give 4 messages. The latest seq read here fixes the context_start_seq
// the clear must answer.
TEST_F(SessionRoutesTest, ClearContextAndContextUsage) {
  add_turns("ops", "ctx", 2);
  auto latest = store("ops")->latest_seq("ctx");
  ASSERT_TRUE(latest && *latest);

  const json usage_before = call("GET", "/api/sessions/ctx/context_usage?agent=ops");
  EXPECT_EQ(usage_before, json({{"status", "success"}, {"available", false}}));
  nlohmann::ordered_json snapshot = {{"available", true}, {"used", 120}, {"window", 1000}};
  ASSERT_TRUE(store("ops")->set_context_usage("ctx", snapshot));
  // With agent_id given twice, the ops snapshot is still found. "agent" is accepted as well as
  // "agent_id". restored marks a snapshot read back from the store.
  const json restored = call("GET", "/api/sessions/ctx/context_usage?agent_id=ops&agent_id=main");
  EXPECT_EQ(restored["status"], "success");
  EXPECT_EQ(restored["used"], 120);
  EXPECT_EQ(restored["restored"], true);

  const json cleared = call("POST", "/api/sessions/ctx/clear_context", {{"agent_id", "ops"}});
  // The new context starts one past the last stored message.
  EXPECT_EQ(cleared, json({{"status", "success"}, {"context_start_seq", **latest + 1}}));
  // The snapshot went with the old context; the history stays.
  EXPECT_EQ(call("GET", "/api/sessions/ctx/context_usage?agent=ops")["available"], false);
  const json page = call("GET", "/api/history?session_id=ctx&agent_id=ops");
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["context_start_seq"], **latest + 1);

  // The query names the agent when the body does not; an empty body is allowed.
  EXPECT_EQ(call("POST", "/api/sessions/ctx/clear_context?agent_id=ops")["status"], "success");
  // A disabled agent named in the query fails the clear.
  EXPECT_EQ(call("POST", "/api/sessions/ctx/clear_context?agent_id=off")["status"], "error");
}

// A failed request answers HTTP 200 with {"status": "error"} and the failure's own text.
TEST_F(SessionRoutesTest, FailuresAnswerTheirOwnText) {
  add_turns("", "chat", 1);
  struct Case {
    std::string method;
    std::string path;
    json body;
    std::string message;
  };
  // The cases cover bodies that are not objects, non-integer paging and seq values, an unknown
  // agent (answered with just the quoted id) and a disabled one. Each route shows the same error
  // shape.
  const std::vector<Case> cases = {
      {"PUT", "/api/sessions/chat", json::array({1}), "the request body is not a JSON object"},
      {"POST", "/api/sessions/chat/clear_context", "text", "the request body is not a JSON object"},
      {"POST", "/api/messages/delete", json::array(), "the request body is not a JSON object"},
      {"GET", "/api/history?session_id=chat&page=x", nullptr, "page must be an integer: 'x'"},
      {"GET", "/api/history?session_id=chat&page_size=1.5", nullptr,
       "page_size must be an integer: '1.5'"},
      {"POST",
       "/api/messages/delete",
       {{"session_id", "chat"}, {"user_seq", "one"}},
       "user_seq must be an integer"},
      {"GET", "/api/sessions?agent_id=ghost", nullptr, "'ghost'"},
      {"PUT",
       "/api/sessions/chat",
       {{"agent_id", "off"}, {"title", "x"}},
       "agent 'off' is disabled"},
      {"DELETE", "/api/sessions/chat?agent_id=ghost", nullptr, "'ghost'"},
      {"POST", "/api/sessions/chat/clear_context?agent_id=off", nullptr, "agent 'off' is disabled"},
      {"GET", "/api/sessions/chat/context_usage?agent_id=ghost", nullptr, "'ghost'"},
      {"GET", "/api/history?session_id=chat&agent_id=ghost", nullptr, "'ghost'"},
      {"GET", "/api/history/user_messages?session_id=chat&agent_id=off", nullptr,
       "agent 'off' is disabled"},
      {"POST",
       "/api/messages/delete",
       {{"session_id", "chat"}, {"user_seq", 1}, {"agent_id", "ghost"}},
       "'ghost'"},
  };
  for (const Case& c : cases) {
    const json answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer, json({{"status", "error"}, {"message", c.message}}))
        << c.method << " " << c.path;
  }
  // Nothing of the conversation went.
  EXPECT_EQ(call("GET", "/api/history?session_id=chat")["total"], 2);
}

}  // namespace
}  // namespace kiv::web

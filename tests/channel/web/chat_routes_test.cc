// The console's chat round trip over real HTTP: a post becomes a request whose reply is read from
// its event stream (or its conversation's poll queue), with cursors, cancel and the error answers.
// The reply comes from the echo bot of the channel framework's test doubles.
#include "channel/web/api/chat_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/agent_bridge.h"
#include "channel/fake_channel.h"
#include "channel/web/console_fixture.h"
#include "channel/web/web_channel.h"
#include "config/config.h"
#include "net/http_client.h"

namespace kiv::web {
namespace {

using nlohmann::json;
using testing_support::kWait;

// One server-sent-event block. id comes from an "id: " line, data holds the JSON parsed from a
// "data: " line, and comment is set when any line starts with ':', as keep-alives do.
struct Frame {
  std::optional<uint64_t> id;
  json data;  // null for comments
  bool comment = false;
};

// Splits the body at each blank line ("\n\n") and then each block at '\n'. For example, "id:
// 1\ndata: {...}\n\n: keepalive\n\n" gives two frames, the second marked as a comment. json::parse
// throws if a data line is not valid JSON.
std::vector<Frame> parse_frames(const std::string& body) {
  std::vector<Frame> frames;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\n\n", start);
    if (end == std::string::npos) end = body.size();
    const std::string block = body.substr(start, end - start);
    // Skipping two bytes past the separator also ends the loop when end was set to body.size(), so
    // a trailing "\n\n" adds no empty frame.
    start = end + 2;
    Frame frame;
    size_t line_start = 0;
    while (line_start < block.size()) {
      size_t line_end = block.find('\n', line_start);
      if (line_end == std::string::npos) line_end = block.size();
      const std::string line = block.substr(line_start, line_end - line_start);
      line_start = line_end + 1;
      if (line.starts_with(":")) frame.comment = true;
      if (line.starts_with("id: ")) frame.id = std::stoull(line.substr(4));
      if (line.starts_with("data: ")) frame.data = json::parse(line.substr(6));
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The event frames only (keep-alives left out).
std::vector<Frame> events_of(const std::string& body) {
  std::vector<Frame> out;
  for (Frame& f : parse_frames(body))
    if (!f.comment) out.push_back(std::move(f));
  return out;
}

// Base setup runs before the team is pinned and the console started, and teardown stops the
// console before base teardown, in reverse order.
struct ChatRoutesTest : ConsoleFixture {
  void SetUp() override {
    ChannelFixture::SetUp();
    pin_team();
    start_console();
  }

  void TearDown() override {
    stop_console();
    ChannelFixture::TearDown();
  }

  // Sends the request to the loopback address at the fixture's port. Every method except GET gets
  // a JSON Content-Type.
  Result<http::Response> call(const std::string& method, const std::string& path,
                              std::string body = {}, http::Headers headers = {}) {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = std::move(body);
    request.headers = std::move(headers);
    if (method != "GET") request.headers.emplace_back("Content-Type", "application/json");
    return http::fetch(request);
  }

  // The body is parsed without exceptions, so a non-JSON reply becomes a discarded json value that
  // fails the callers' checks instead of throwing.
  json post_json(const std::string& path, const json& body) {
    auto response = call("POST", path, body.dump());
    EXPECT_TRUE(response) << response.error().message;
    if (!response) return json();
    EXPECT_EQ(response->status, 200);
    return json::parse(response->body, nullptr, false);
  }

  // http::fetch returns the whole body, so this returns only after the server has closed the event
  // stream.
  std::string stream(const std::string& query, http::Headers headers = {}) {
    auto response = call("GET", "/stream?" + query, {}, std::move(headers));
    EXPECT_TRUE(response) << response.error().message;
    if (!response) return {};
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "text/event-stream; charset=utf-8");
    return response->body;
  }

  std::string post_message(const json& body) {
    json answer = post_json("/message", body);
    EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
    return answer.value("request_id", "");
  }
};

// The request_id must have the shape of a version-4 UUID: 36 characters, a dash at index 8, '4' at
// index 14, and one of 8, 9, a or b at index 19.
TEST_F(ChatRoutesTest, PostedMessageStreamsItsReplyThenEnds) {
  const json answer = post_json("/message", {{"session_id", "s1"}, {"message", "hi"}});
  ASSERT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["stream"], true);
  EXPECT_EQ(answer["speaker"], "");
  const std::string id = answer["request_id"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);

  // The echo bot replies "echo:" plus the message. That reply arrives as a single done event with
  // id and seq 1, followed by stream_end with id 2.
  const std::vector<Frame> events = events_of(stream("request_id=" + id));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, 1u);
  EXPECT_EQ(events[0].data["type"], "done");
  EXPECT_EQ(events[0].data["content"], "echo:hi");
  EXPECT_EQ(events[0].data["request_id"], id);
  EXPECT_EQ(events[0].data["seq"], 1);
  EXPECT_EQ(events[1].id, 2u);
  EXPECT_EQ(events[1].data["type"], "stream_end");
}

TEST_F(ChatRoutesTest, CursorResumesWithoutLossOrDuplicates) {
  const std::string id = post_message({{"session_id", "s1"}, {"message", "again"}});
  const std::vector<Frame> all = events_of(stream("request_id=" + id));
  ASSERT_EQ(all.size(), 2u);

  struct Case {
    std::string query;
    http::Headers headers;
    std::vector<uint64_t> seqs;
  };
  // after_seq and the Last-Event-ID header both set the cursor. Frames with ids up to the cursor
  // are skipped, and a cursor that is not a number counts as 0, which replays everything.
  const std::vector<Case> cases = {
      {"&after_seq=0", {}, {1, 2}},
      {"&after_seq=1", {}, {2}},
      {"", {{"Last-Event-ID", "1"}}, {2}},
      {"&after_seq=1", {{"Last-Event-ID", "0"}}, {2}},  // the larger cursor wins
      {"&after_seq=junk", {}, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> seqs;
    for (const Frame& f : events_of(stream("request_id=" + id + c.query, c.headers)))
      seqs.push_back(f.id.value_or(0));
    EXPECT_EQ(seqs, c.seqs) << c.query;
  }

  // A cursor beyond the newest event asks the client to resynchronise.
  const std::vector<Frame> ahead = events_of(stream("request_id=" + id + "&after_seq=9"));
  // The resync frame has no id, so a client's cursor does not move, and it reports 2 as the newest
  // seq.
  ASSERT_EQ(ahead.size(), 1u);
  EXPECT_FALSE(ahead[0].id);
  EXPECT_EQ(ahead[0].data["type"], "resync_required");
  EXPECT_EQ(ahead[0].data["reason"], "event_cursor_ahead");
  EXPECT_EQ(ahead[0].data["latest_available_seq"], 2);
}

TEST_F(ChatRoutesTest, UnknownOrMissingRequestIdIsAClearError) {
  // An unknown id still gets a 200 event stream holding one error frame, while a missing
  // request_id is refused outright with 400.
  EXPECT_EQ(stream("request_id=no-such-request"),
            "data: {\"type\": \"error\", \"message\": \"invalid request_id\", \"reason\": "
            "\"unknown_request\"}\n\n");
  auto missing = call("GET", "/stream");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 400);
}

TEST_F(ChatRoutesTest, CancelPublishesCancelledBeforeTheReply) {
  // The turn is held by the fixture until release_all, so the cancel arrives while it is still
  // running. wait_running(1) makes sure it has started.
  hold_turns();
  const std::string id = post_message({{"session_id", "s2"}, {"message", "slow"}});
  ASSERT_TRUE(wait_running(1));
  const json cancelled =
      post_json("/cancel", {{"request_id", id}, {"session_id", "s2"}, {"lang", "en"}});
  EXPECT_EQ(cancelled["status"], "success");
  EXPECT_TRUE(cancelled["cancelled"].is_number_integer());
  release_all();

  const std::vector<Frame> events = events_of(stream("request_id=" + id));
  ASSERT_EQ(events.size(), 3u);
  // cancelled is published first, and the held turn's done still follows once it is released.
  EXPECT_EQ(events[0].data["type"], "cancelled");
  EXPECT_EQ(events[0].data["content"], "🛑 Cancelled");
  EXPECT_EQ(events[0].data["request_id"], id);
  EXPECT_EQ(events[1].data["type"], "done");
  EXPECT_EQ(events[2].data["type"], "stream_end");

  // A finished request: still a success, nothing published (its log is complete).
  EXPECT_EQ(post_json("/cancel", {{"request_id", id}})["cancelled"], 0);
  EXPECT_EQ(events_of(stream("request_id=" + id)).size(), 3u);
  // An empty or malformed body counts as an empty object.
  auto malformed = call("POST", "/cancel", "{oops");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(json::parse(malformed->body)["cancelled"], 0);
}

TEST_F(ChatRoutesTest, ATurnWhoseBotCannotBeBuiltEndsWithTheError) {
  // An unknown bot_type, followed by reset_bot, leaves the bridge with no bot it can build for the
  // next turn.
  conf().set("bot_type", "no-such-bot");
  bridge->reset_bot();
  const std::string id = post_message({{"session_id", "s5"}, {"message", "hi"}});
  // Bounded: a stream that only sends keep-alives would otherwise never end.
  http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/stream?request_id=" + id;
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWait);
  auto response = http::fetch(request);
  ASSERT_TRUE(response) << response.error().message;
  const std::vector<Frame> events = events_of(response->body);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data["type"], "done");
  // The done content carries the error, which names the bot type that failed.
  EXPECT_NE(events[0].data["content"].get<std::string>().find("no-such-bot"), std::string::npos)
      << events[0].data.dump();
  EXPECT_EQ(events[1].data["type"], "stream_end");
}

// A run that stays quiet past the stream's quiet limit keeps its stream open (keep-alives go on),
// and the stream ends with `done` once the run finishes.
TEST_F(ChatRoutesTest, AStreamOutlivesItsQuietLimitWhileTheRunGoesOn) {
  // 100 ms is far below the roughly one-second keep-alive spacing, so each keep-alive comes after
  // the quiet limit has passed.
  channel->set_stream_quiet_limit_for_test(std::chrono::milliseconds(100));
  hold_turns();
  const std::string id = post_message({{"session_id", "s6"}, {"message", "slow"}});
  ASSERT_TRUE(wait_running(1));

  // Lets the held turn finish once the stream has sent three keep-alives (about a second apart,
  // each well past the quiet limit).
  struct Reader final : http::ResponseHandler {
    explicit Reader(ChatRoutesTest& test_in) : test(test_in) {}
    bool on_head(const http::ResponseHead&) noexcept override { return true; }
    // Recounts keep-alives over the whole accumulated body on each chunk, so a marker split across
    // two chunks is still counted once it is complete.
    bool on_data(std::string_view chunk) noexcept override {
      body.append(chunk);
      keepalives = 0;
      for (size_t at = body.find(": keepalive\n\n"); at != std::string::npos;
           at = body.find(": keepalive\n\n", at + 1))
        ++keepalives;
      // released makes sure the turn is let go only once, even though later chunks keep the count
      // at three or more.
      if (keepalives >= 3 && !released) {
        released = true;
        test.release_all();
      }
      return true;
    }
    ChatRoutesTest& test;
    std::string body;
    int keepalives = 0;
    bool released = false;
  } reader(*this);
  http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/stream?request_id=" + id;
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWait);
  // perform feeds chunks to the reader as they arrive and returns when the stream ends or
  // total_timeout expires.
  auto head = http::perform(request, reader);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_TRUE(reader.released) << "the stream ended after " << reader.keepalives
                               << " keep-alives, its run still going";
  // Releases the held turn in case the reader never did, so the turn does not stay held after the
  // test.
  release_all();
  const std::vector<Frame> events = events_of(reader.body);
  ASSERT_EQ(events.size(), 2u) << reader.body;
  EXPECT_EQ(events[0].data["type"], "done");
  EXPECT_EQ(events[1].data["type"], "stream_end");
}

// The event stream the server writes without a thread is woken by each publish into its log for
// as long as it is subscribed, and then sends the new frames.
TEST_F(ChatRoutesTest, AnEventStreamIsWokenByEachPublishWhileSubscribed) {
  // The log is opened directly, with no run behind it, and read from cursor 0.
  auto log = channel->event_logs().open("watched-request");
  EventStream events = channel->event_stream("watched-request", 0);
  ASSERT_TRUE(events);
  std::atomic<int> wakes{0};
  // The returned handle keeps the watch alive. Resetting it ends the wakes, as the final check
  // shows.
  std::shared_ptr<void> subscription = events.watch([&wakes] { ++wakes; });
  log->publish(nlohmann::ordered_json{{"type", "delta"}, {"content", "a"}});
  // The watcher has already run by the time publish returns.
  EXPECT_EQ(wakes.load(), 1);
  std::string sent;
  const StreamWrite collect = [&sent](const char* data, size_t size) {
    sent.append(data, size);
    return true;
  };
  // The second argument says whether a keep-alive is due. The frame written carries the log's seq
  // appended to the published fields.
  EXPECT_TRUE(events.pump(collect, false));
  EXPECT_EQ(sent, "id: 1\ndata: {\"type\":\"delta\",\"content\":\"a\",\"seq\":1}\n\n");
  // Nothing new: nothing sent, unless it is time for a keep-alive.
  sent.clear();
  EXPECT_TRUE(events.pump(collect, false));
  EXPECT_EQ(sent, "");
  EXPECT_TRUE(events.pump(collect, true));
  EXPECT_EQ(sent, ": keepalive\n\n");
  subscription.reset();
  log->publish(nlohmann::ordered_json{{"type", "delta"}, {"content", "b"}});
  EXPECT_EQ(wakes.load(), 1);
}

// A stream whose log has no run behind it (here a log opened by hand) still ends after the quiet
// limit.
TEST_F(ChatRoutesTest, AStreamWithoutARunEndsAfterItsQuietLimit) {
  channel->set_stream_quiet_limit_for_test(std::chrono::milliseconds(100));
  // Nothing ever publishes to this log, so the stream can only end through the quiet limit. The
  // log is dropped at the end by hand.
  channel->event_logs().open("orphan-request");
  http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/stream?request_id=orphan-request";
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWait);
  auto response = http::fetch(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_TRUE(events_of(response->body).empty()) << response->body;
  channel->event_logs().drop("orphan-request");
}

TEST_F(ChatRoutesTest, UnstreamedReplyReachesThePoll) {
  const json answer =
      post_json("/message", {{"session_id", "s3"}, {"message", "poll me"}, {"stream", false}});
  ASSERT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["stream"], false);
  const std::string id = answer["request_id"];
  // No event log for a polled request.
  EXPECT_NE(stream("request_id=" + id).find("unknown_request"), std::string::npos);

  json polled;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polls every 10 ms until content shows up or kWait runs out.
  while (std::chrono::steady_clock::now() < deadline) {
    polled = post_json("/poll", {{"session_id", "s3"}});
    if (polled.value("has_content", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(polled["has_content"], true) << polled.dump();
  EXPECT_EQ(polled["content"], "echo:poll me");
  EXPECT_EQ(polled["request_id"], id);
  EXPECT_TRUE(polled["timestamp"].is_number());
  // A poll takes the item off the queue, so a second poll finds nothing.
  EXPECT_EQ(post_json("/poll", {{"session_id", "s3"}})["has_content"], false);
}

TEST_F(ChatRoutesTest, FastPathsAndErrorAnswers) {
  // The message "  /CANCEL " is answered inline in English, with no request created.
  const json cancel =
      post_json("/message", {{"session_id", "s4"}, {"message", "  /CANCEL "}, {"lang", "EN"}});
  EXPECT_EQ(cancel["status"], "success");
  EXPECT_EQ(cancel["request_id"], "");
  EXPECT_EQ(cancel["stream"], false);
  EXPECT_EQ(cancel["inline_reply"], "Nothing to cancel.");

  struct Case {
    std::string path;
    json body;
    std::string status;
    std::string field;
    json value;
  };
  // The agent "off" refuses a message. Polling the unknown agent "ghost" succeeds but flags
  // agent_unavailable, and cancelling on it succeeds with 0 cancelled. A poll body with no
  // session_id is an error.
  const std::vector<Case> cases = {
      {"/message", {{"agent_id", "off"}, {"message", "x"}}, "error", "", nullptr},
      {"/poll", {{"agent_id", "ghost"}}, "success", "agent_unavailable", true},
      {"/poll", json::object(), "error", "message", "Invalid session ID"},
      {"/cancel", {{"agent_id", "ghost"}, {"session_id", "s4"}}, "success", "cancelled", 0},
  };
  for (const Case& c : cases) {
    const json answer = post_json(c.path, c.body);
    EXPECT_EQ(answer["status"], c.status) << c.path << " " << answer.dump();
    if (!c.field.empty()) {
      EXPECT_EQ(answer[c.field], c.value) << c.path;
    }
  }

  // A body that is not JSON is still answered with HTTP 200 and a JSON error status.
  auto not_json = call("POST", "/message", "this is not json");
  ASSERT_TRUE(not_json) << not_json.error().message;
  EXPECT_EQ(not_json->status, 200);
  const json error = json::parse(not_json->body, nullptr, false);
  EXPECT_EQ(error["status"], "error");
  EXPECT_FALSE(error.value("message", "").empty());

  // Any method other than POST on /message gets 405 and an Allow header naming POST.
  auto put = call("PUT", "/message", "{}");
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->header("Allow"), "POST");
}

// A bot that reports run events through the context's callback before it answers.
class ReportingBot : public Bot {
 public:
  // Sends four run events through the context's on_event callback, if the context has one, and
  // then answers with "reported:" plus the query.
  Reply reply(const std::string& query, Context& context) override {
    if (const auto* on_event = context.get<AgentEventCallback>("on_event")) {
      (*on_event)("message_update", json{{"delta", "par"}});
      (*on_event)("tool_execution_start",
                  json{{"tool_call_id", "c1"}, {"tool_name", "read"}, {"arguments", {{"a", 1}}}});
      (*on_event)("tool_execution_end",
                  json{{"tool_call_id", "c1"}, {"tool_name", "read"}, {"result", "ok"}});
      (*on_event)("turn_start", json::object());  // publishes nothing
    }
    return Reply(ReplyType::TEXT, "reported:" + query);
  }
};

TEST_F(ChatRoutesTest, RunEventsArePublishedBeforeTheReply) {
  // Registers a factory under "reporting" so that the bot_type setting below selects ReportingBot.
  bots.register_bot_type(
      "reporting",
      [](const std::string&, const std::optional<std::string>&) -> Result<std::unique_ptr<Bot>> {
        return std::make_unique<ReportingBot>();
      });
  conf().set("bot_type", "reporting");
  bridge->reset_bot();
  const std::string id = post_message({{"session_id", "s5"}, {"message", "go"}});
  std::vector<std::string> types;
  for (const Frame& f : events_of(stream("request_id=" + id))) types.push_back(f.data["type"]);
  // message_update, tool_execution_start and tool_execution_end arrive as delta, tool_start and
  // tool_end, in that order and before done. turn_start adds no frame.
  EXPECT_EQ(types,
            (std::vector<std::string>{"delta", "tool_start", "tool_end", "done", "stream_end"}));
}

TEST(ParseSseCursor, TakesTheLargestWholeNumber) {
  // Empty, non-numeric and negative values are ignored, and the largest whole number wins whatever
  // its position.
  EXPECT_EQ(parse_sse_cursor({}), 0u);
  EXPECT_EQ(parse_sse_cursor({"", "x", "-3"}), 0u);
  EXPECT_EQ(parse_sse_cursor({"7", "9"}), 9u);
  EXPECT_EQ(parse_sse_cursor({"9", "7"}), 9u);
}

}  // namespace
}  // namespace kiv::web

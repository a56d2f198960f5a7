// A console message as the model and the store see it: the real service with its console on and a
// scripted model. The message stored when the console accepts it must not reach the model twice,
// and a provider's error that echoes the key must not be kept or sent on.
#include <algorithm>

#include "net/http_client.h"
#include "service_fixture.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;
using testing_support::FakeAnswer;
using testing_support::kChatEndpoint;

constexpr std::string_view kKey = "sk-test-key-0123456789abcdef";

struct AcceptedMessageProcessTest : ServiceProcessTest {
  int port = 0;
  fs::path root;
  std::unique_ptr<Service> service;

  void start_console() {
    root = data_root("console", {{"web_console", true},
                                 {"channel_type", "web"},
                                 {"web_host", "127.0.0.1"},
                                 {"web_port", 0},
                                 {"open_ai_api_key", std::string(kKey)}});
    service = start(root, {});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kBannerEnd)) << service->output();
    port = banner_port(service->output());
    ASSERT_GT(port, 0);
  }

  // Posts `text` to `session` and reads the turn's stream to its end; the stream's text.
  std::string ask(const std::string& session, const std::string& text) {
    return read_console_stream(port, post_console_message(port, session, text, true));
  }

  std::string get(const std::string& path) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.total_timeout = kDeadline;
    auto answer = http::fetch(request);
    return answer ? answer->body : "";
  }
};

// The first message of a new conversation: the model sees the question once, and no note of an
// interrupted reply that never was.
TEST_F(AcceptedMessageProcessTest, TheModelSeesANewConversationsQuestionOnce) {
  script_answer("First answer.");
  start_console();
  ASSERT_NE(ask("fresh", "the only question").find("First answer."), std::string::npos);
  ASSERT_TRUE(model.wait_for_requests(1, kDeadline));
  const json messages = model.last_request().json()["messages"];
  int questions = 0;
  for (const json& message : messages) {
    const std::string text = message.dump();
    if (message.value("role", "") == "user" &&
        text.find("the only question") != std::string::npos) {
      ++questions;
    }
    EXPECT_EQ(text.find("Interrupted"), std::string::npos) << messages.dump(1);
  }
  EXPECT_EQ(questions, 1) << messages.dump(1);
}

// A 401 whose body repeats the key: the key is in neither the store, the history the console
// shows, nor the next request to the model.
TEST_F(AcceptedMessageProcessTest, AnErrorThatEchoesTheKeyKeepsTheKeyOut) {
  model.enqueue(
      kChatEndpoint,
      FakeAnswer::json(json{{"error",
                             {{"message", "Incorrect API key provided: " + std::string(kKey) + "."},
                              {"type", "invalid_request_error"},
                              {"code", "invalid_api_key"}}}}
                           .dump(),
                       401));
  script_answer("Second answer.");
  start_console();
  const std::string failed = ask("leak", "first question");
  EXPECT_EQ(failed.find(kKey), std::string::npos) << failed;
  ASSERT_NE(ask("leak", "second question").find("Second answer."), std::string::npos);

  const fs::path db = root / "workspace" / "memory" / "long-term" / "index.db";
  EXPECT_TRUE(
      sqlite_rows(db, "select seq from messages where content like '%" + std::string(kKey) + "%'")
          .empty());
  EXPECT_TRUE(
      sqlite_rows(db, "select run_id from runs where error like '%" + std::string(kKey) + "%'")
          .empty());
  const std::string history = get("/api/history?session_id=leak");
  EXPECT_EQ(history.find(kKey), std::string::npos) << history;
  const std::string sent = model.last_request().json()["messages"].dump();
  EXPECT_EQ(sent.find(kKey), std::string::npos) << sent;
}

}  // namespace
}  // namespace kiv::app

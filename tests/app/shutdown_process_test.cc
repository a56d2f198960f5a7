// Stopping the service with turns in flight: the real service with its console on, a model server
// that holds every answer, SIGTERM while the turns wait for it; the conversation store read back
// with the sqlite3 command from a copy of `index.db` alone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "net/http_client.h"
#include "service_fixture.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;
using testing_support::FakeAnswer;
using testing_support::kChatEndpoint;

struct ShutdownProcessTest : ServiceProcessTest {};

// More conversations than the service starts turn workers with (its pool grows for them): every
// turn waits for the model when the stop comes. Each message the console accepted is in the store,
// no run is left running, and the database file alone (without its write-ahead log) holds it all.
TEST_F(ShutdownProcessTest, SigtermWithTurnsInFlightKeepsEveryAcceptedMessageAndClosesEveryRun) {
  constexpr int kConversations = 12;
  // The first turn ends before the stop; every later one (a late one included) waits for the model.
  script_answer("Answered in time.");
  for (int i = 0; i <= kConversations; ++i) {
    FakeAnswer hang = FakeAnswer::streamed_text("never");
    hang.hang = true;
    model.enqueue(kChatEndpoint, hang);
  }
  const fs::path root = data_root("stop", {{"web_console", true},
                                           {"channel_type", "web"},
                                           {"web_host", "127.0.0.1"},
                                           {"web_port", 0},
                                           {"shutdown_grace_seconds", 0.5}});
  auto service = start(root, {});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->wait_output(kBannerEnd)) << service->output();
  const int port = banner_port(service->output());
  ASSERT_GT(port, 0) << service->output();
  // Keeps reading the service's output, so it never blocks on a full pipe; the test looks at the
  // service again only after joining it.
  std::jthread drain([&service](std::stop_token stop) {
    while (!stop.stop_requested() && service->running()) service->wait_output("\x01never\x01");
  });

  // A turn that ends: its stream ends with the run.
  const std::string finished = post_console_message(port, "finished", "a quick question", true);
  ASSERT_FALSE(finished.empty());
  const std::string streamed = read_console_stream(port, finished);
  ASSERT_NE(streamed.find("Answered in time."), std::string::npos) << streamed;

  std::vector<std::string> accepted;
  for (int i = 0; i < kConversations; ++i) {
    const std::string text = "question number " + std::to_string(i);
    const bool taken =
        !post_console_message(port, "stop-" + std::to_string(i), text, false).empty();
    EXPECT_TRUE(taken) << "message " << i << " was not accepted";
    if (taken) accepted.push_back(text);
  }
  // Every turn waits for the model.
  ASSERT_TRUE(model.wait_for_requests(1 + kConversations, kDeadline));

  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  // A message posted while the service stops is refused, or, when it came first, accepted and
  // kept like the others.
  if (!post_console_message(port, "late", "a late question", false).empty())
    accepted.push_back("a late question");
  drain = {};
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
  model.release_hangs();

  const fs::path store = root / "workspace" / "memory" / "long-term";
  const fs::path copy = dir.path() / "backup" / "index.db";
  fs::create_directories(copy.parent_path());
  fs::copy_file(store / "index.db", copy);
  ASSERT_FALSE(fs::exists(copy.parent_path() / "index.db-wal"));

  const json users = sqlite_rows(copy, "select content from messages where role = 'user'");
  for (const std::string& text : accepted) {
    const bool found = std::any_of(users.begin(), users.end(), [&](const json& row) {
      return row["content"].get<std::string>().find(text) != std::string::npos;
    });
    EXPECT_TRUE(found) << text << " is not in the store: " << users.dump();
  }
  // The finished turn stored its question once, under the run it closed as done.
  const json first =
      sqlite_rows(copy,
                  "select m.role, r.status from messages m join runs r on r.run_id = m.run_id "
                  "where m.session_id = 'finished' order by m.seq");
  ASSERT_EQ(first.size(), 2u) << first.dump();
  EXPECT_EQ(first[0]["role"], "user");
  EXPECT_EQ(first[1]["role"], "assistant");
  EXPECT_EQ(first[0]["status"], "done");
  const json runs =
      sqlite_rows(copy, "select run_id, status, error from runs where session_id != 'finished'");
  EXPECT_EQ(runs.size(), accepted.size()) << runs.dump();
  for (const json& run : runs) {
    EXPECT_EQ(run["status"], "interrupted") << runs.dump();
    EXPECT_EQ(run["error"], "the service stopped before the turn finished") << runs.dump();
  }
  // Each stored message carries its run, as a turn's messages do.
  const json unattributed =
      sqlite_rows(copy, "select seq from messages where run_id is null or run_id = ''");
  EXPECT_TRUE(unattributed.empty()) << unattributed.dump();
}

}  // namespace
}  // namespace kiv::app

/*
 * Tests JobRegistry, which runs shell commands in the background and buffers their output, and the
 * Bash tool's reading of such jobs by bash_id. Commands pause on marker files the test creates, so
 * each read sees a known slice of output, and eventually polls until a job reports finished.
 * Covered are the bounded buffer and its dropped-bytes notice, characters split across reads, and
 * repeated reads of a finished job. Killing a process group with its temporary script, eviction
 * past kMaxJobs and jobs outliving a cancelled call are also checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/bash/background.h"
#include "agent/tools/bash/bash_tool.h"
#include "common/cancel_event.h"
#include "common/environment.h"
#include "support/test_env.h"

namespace kiv::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// Polls `done` (at most 20 s); answers whether it became true.
bool eventually(const std::function<bool()>& done) {
  // 4000 tries with 5 ms pauses give the 20 s bound.
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// An id the registry no longer lists counts as not finished, so waiting on it times out instead of
// passing.
bool finished(JobRegistry& jobs, const std::string& id) {
  for (const auto& item : jobs.list_jobs()) {
    if (item.id == id) return !item.running;
  }
  return false;
}

class BackgroundTest : public ::testing::Test {
 protected:
  // Starts a job in the temporary directory with the process environment; a failed start fails the
  // test and gives an empty id.
  std::string start(const std::string& command, const std::string& temp_script = {}) {
    auto id = jobs_.start(command, dir_.path().string(), process_env().envp(), temp_script);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : "";
  }

  TempDir dir_;
  JobRegistry jobs_;
};

TEST_F(BackgroundTest, OverflowKeepsTheMostRecentBytes) {
  // 307200 bytes of 'a' then END: only the last kMaxBufferBytes are kept, so the tail must still
  // be END and the dropped count is the excess.
  const std::string id = start("head -c 307200 /dev/zero | tr '\\0' a; printf END");
  ASSERT_TRUE(eventually([&] { return finished(jobs_, id); }));
  auto r = jobs_.read(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.size(), kMaxBufferBytes);
  EXPECT_EQ(r->output.substr(r->output.size() - 3), "END");
  EXPECT_EQ(r->dropped_bytes, 307200u + 3 - kMaxBufferBytes);
  EXPECT_EQ(r->exit_code, 0);

  // Through the tool: the notice in front, sized by format_size.
  const std::string id2 = start("head -c 307200 /dev/zero | tr '\\0' b");
  ASSERT_TRUE(eventually([&] { return finished(jobs_, id2); }));
  Bash tool;
  tool.set_job_registry_for_test(&jobs_);
  auto result = tool.execute_tool({{"bash_id", id2}});
  ASSERT_TRUE(result.ok());
  std::string output = nlohmann::json::parse(result.result)["output"];
  // Here only 307200 bytes are written, so the 44.0KB holds for a 262144-byte buffer: 307200 -
  // 262144 = 45056 bytes = 44.0 KB, and the kept bytes start right after the notice.
  EXPECT_EQ(output.rfind("[44.0KB of earlier output dropped - buffer keeps only the most recent]\n"
                         "bbbb",
                         0),
            0u);
}

TEST_F(BackgroundTest, SplitCharacterComesBackWhole) {
  // The first printf ends on the lead byte of a three-byte UTF-8 character whose two continuation
  // bytes come only after g1 exists, so a read in between meets an incomplete character.
  const std::string id = start(
      "printf 'x\\344'; while [ ! -e g1 ]; do sleep 0.02; done; printf '\\270\\255y'; "
      "while [ ! -e g2 ]; do sleep 0.02; done; printf 'z\\344'");
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    // Each read returns only output not returned before, so the pieces are joined here.
    seen += jobs_.read(id)->output;
    return !seen.empty();
  }));
  EXPECT_EQ(seen, "x");  // the lead byte is held back
  write_text(dir_.path() / "g1", "");
  ASSERT_TRUE(eventually([&] {
    seen += jobs_.read(id)->output;
    return seen.size() > 1;
  }));
  EXPECT_EQ(seen, "x\xE4\xB8\xADy");
  // After g2 the command ends on another lone lead byte, which the final read can no longer hold
  // back.
  write_text(dir_.path() / "g2", "");
  ASSERT_TRUE(eventually([&] { return finished(jobs_, id); }));
  auto last = jobs_.read(id);
  EXPECT_EQ(last->output, "z\xEF\xBF\xBD");  // after the end every byte is returned
  EXPECT_FALSE(last->running);
}

TEST_F(BackgroundTest, FinishedJobsReadAgainAndFailWithTheirStatus) {
  const std::string id = start("echo bye; exit 1");
  ASSERT_TRUE(eventually([&] { return finished(jobs_, id); }));
  Bash tool;
  tool.set_job_registry_for_test(&jobs_);
  // A finished job can be read more than once; each read of a job that exited with 1 is an error
  // result.
  auto first = tool.execute_tool({{"bash_id", id}});
  auto second = tool.execute_tool({{"bash_id", id}});
  EXPECT_FALSE(first.ok());
  EXPECT_FALSE(second.ok());
  std::string out1 = nlohmann::json::parse(first.result)["output"];
  std::string out2 = nlohmann::json::parse(second.result)["output"];
  // The first read carries the output and the finish notice; the second has no new output but
  // repeats the notice.
  EXPECT_EQ(out1.rfind("bye\n\n\n[Finished with exit code 1 after ", 0), 0u);
  EXPECT_EQ(out2.rfind("(no new output)\n\n[Finished with exit code 1 after ", 0), 0u);
  EXPECT_EQ(out1.substr(out1.size() - 2), "s]");
  EXPECT_EQ(out1[out1.size() - 4], '.');  // seconds with one decimal
}

TEST_F(BackgroundTest, KillStopsTheGroupAndCleansUp) {
  // A script file handed to start as the job's temporary script; it must be gone once the job is
  // killed.
  const std::string script = (dir_.path() / "bash-pyc-test.py").string();
  write_text(script, "print(1)");
  // The backgrounded sleep shares the job's process group, so a group kill is needed to stop both;
  // afterwards the job reports -9, the negated SIGKILL.
  const std::string id = start("sleep 100 & sleep 100", script);
  EXPECT_EQ(jobs_.kill(id), true);
  auto r = jobs_.read(id);
  EXPECT_FALSE(r->running);
  EXPECT_EQ(r->exit_code, -9);
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(jobs_.kill(id), true);  // a finished job too
  // Unknown ids give no value from kill and read, unlike a finished job.
  EXPECT_FALSE(jobs_.kill("bash_none").has_value());
  EXPECT_FALSE(jobs_.read("bash_none").has_value());
}

TEST_F(BackgroundTest, EvictionRemovesOldestFinishedJobsOnly) {
  std::vector<std::string> ids;
  // Fills the registry with finished jobs, so one more start must evict the oldest finished job to
  // stay at kMaxJobs.
  for (size_t i = 0; i < kMaxJobs; ++i) ids.push_back(start("true"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : ids) {
      if (!finished(jobs_, id)) return false;
    }
    return true;
  }));
  const std::string newest = start("sleep 100");
  auto tracked = jobs_.ids();
  EXPECT_EQ(tracked.size(), kMaxJobs);
  EXPECT_EQ(std::find(tracked.begin(), tracked.end(), ids.front()), tracked.end());
  EXPECT_EQ(tracked.back(), newest);
  // unknown_job_message lists the ids it is given, not the registry's own.
  EXPECT_EQ(unknown_job_message(ids.front(), {"bash_a", "bash_b"}),
            "Error: no background command with id " + ids.front() +
                ". Currently tracked: bash_a, bash_b.");
}

TEST(BackgroundRunning, RunningJobsAreNeverEvicted) {
  TempDir dir;
  JobRegistry jobs;
  // kMaxJobs + 1 running jobs: none may be evicted, so the count goes past the limit.
  for (size_t i = 0; i <= kMaxJobs; ++i) {
    ASSERT_TRUE(jobs.start("sleep 100", dir.path().string(), process_env().envp()));
  }
  EXPECT_EQ(jobs.list_jobs().size(), kMaxJobs + 1);
  // The registry's end kills them.
}

TEST_F(BackgroundTest, JobsOutliveACancelledRun) {
  Bash tool;
  tool.set_job_registry_for_test(&jobs_);
  tool.set_cwd(dir_.path().string());
  // Starting with run_in_background returns a bash_id at once while the loop keeps running.
  auto started = tool.execute_tool(
      {{"command", "while true; do sleep 0.05; done"}, {"run_in_background", true}});
  ASSERT_TRUE(started.ok());
  const std::string id = nlohmann::json::parse(started.result)["bash_id"];
  auto cancel = std::make_shared<CancelEvent>();
  // The cancel event is set before the read, yet the read must succeed and the job keep running.
  cancel->set();
  tool.set_cancel_event(cancel);
  auto read = tool.execute_tool({{"bash_id", id}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(nlohmann::json::parse(read.result)["running"], true);
  EXPECT_TRUE(jobs_.list_jobs()[0].running);
}

}  // namespace
}  // namespace kiv::shell

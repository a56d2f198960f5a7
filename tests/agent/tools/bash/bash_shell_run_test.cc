/*
 * Tests run_streaming and assemble_output. run_streaming spawns a program with given arguments,
 * directory and environment, spools stdout and stderr apart, and stops the process group on
 * time-out or cancellation. assemble_output turns the spools into the returned text, cutting long
 * output and writing the whole of it to a private log. Commands wait on marker files so stream
 * order is fixed, and a FakeClock is passed where time limits matter. Helpers read /proc to find
 * which processes remain in a group and build numbered text whose line counts drive the cut
 * notices.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/bash/command_output.h"
#include "agent/tools/bash/output_redaction.h"
#include "agent/tools/bash/shell_run.h"
#include "common/environment.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kiv::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeClock;
using testing_support::read_text;
using testing_support::TempDir;

// Joins every piece read_all hands over; a failed read fails the test.
std::string spool_text(const OutputSpool& spool) {
  std::string text;
  EXPECT_TRUE(spool.read_all([&](std::string_view s) { text.append(s); }));
  return text;
}

// Runs command through the system shell with -c in cwd, with the current process environment.
StreamingRunOptions shell_options(const std::string& command, const std::string& cwd) {
  StreamingRunOptions o;
  o.spawn.argv = {system_shell(), "-c", command};
  o.spawn.cwd = cwd;
  o.spawn.env = process_env().envp();
  return o;
}

// Waits (at most 20 s) until `path` holds a line; answers it.
std::string wait_for_line(const fs::path& path) {
  for (int i = 0; i < 4000; ++i) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

// Processes whose process group is `pgid`, zombies included.
std::vector<int> group_members(int pgid) {
  std::vector<int> members;
  // Entries that are not processes have no stat file, so getline fails and they are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string content;
    if (!std::getline(stat, content)) continue;
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'; skipping ')' and a space leaves state, parent pid and process group as the next fields.
    auto close = content.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(content.substr(close + 2));
    std::string state;
    int ppid = 0;
    int pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid) members.push_back(std::stoi(entry.path().filename().string()));
  }
  return members;
}

TEST(ShellRun, CapturesBothStreamsAndStatus) {
  TempDir dir;
  // Exit status 3 comes back as is, and each stream has its own spool.
  auto run = run_streaming(shell_options("echo hi; echo oops >&2; exit 3", dir.path()));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(spool_text(*run->out), "hi\n");
  EXPECT_EQ(spool_text(*run->err), "oops\n");
}

TEST(ShellRun, RunsInTheWorkingDirectoryWithTheGivenEnvironment) {
  TempDir dir;
  auto o = shell_options("pwd; echo \"$ONLY_HERE\"; read x; echo \"read:$?\"", dir.path());
  // The variable is given only through spawn.env, so echoing it shows that env reaches the child.
  o.spawn.env.push_back("ONLY_HERE=yes");
  auto run = run_streaming(o);
  ASSERT_TRUE(run);
  // Standard input is the null device: read ends at once.
  EXPECT_EQ(spool_text(*run->out), fs::canonical(dir.path()).string() + "\nyes\nread:1\n");
}

TEST(ShellRun, SignalGivesNegativeStatus) {
  TempDir dir;
  // The shell signals itself, so instead of an exit code the status is the negated signal number,
  // -15 for SIGTERM.
  auto run = run_streaming(shell_options("kill -TERM $$", dir.path()));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, -SIGTERM);
}

TEST(ShellRun, StartFailures) {
  TempDir dir;
  // A missing working directory and a program not found on PATH both fail to start with kNotFound
  // rather than giving a run with an exit status.
  auto missing_dir = run_streaming(shell_options("true", (dir.path() / "nope").string()));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().code, ErrorCode::kNotFound);

  StreamingRunOptions o;
  o.spawn.argv = {"no-such-program-here"};
  o.spawn.env = {"PATH=/usr/bin:/bin"};
  auto missing_program = run_streaming(o);
  ASSERT_FALSE(missing_program);
  EXPECT_EQ(missing_program.error().code, ErrorCode::kNotFound);
  EXPECT_NE(missing_program.error().message.find("no-such-program-here"), std::string::npos);
}

TEST(ShellRun, ProgramsAreFoundInTheChildsPath) {
  TempDir dir;
  // The program lies only in a folder named by the child's PATH, so it must be found through
  // spawn.env; owner_all makes it executable.
  dir.write("bin/hello-tool", "#!/bin/sh\necho from tool\n");
  fs::permissions(dir.path() / "bin/hello-tool", fs::perms::owner_all);
  StreamingRunOptions o;
  o.spawn.argv = {"hello-tool"};
  o.spawn.env = {"PATH=" + (dir.path() / "bin").string()};
  auto run = run_streaming(o);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(spool_text(*run->out), "from tool\n");
}

// A time-out kills the whole process group: nothing of it stays in the process table.
TEST(ShellRun, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  // Orphans of the killed shell become this process's children, so they can be reaped here
  // whatever the container's first process does with orphans.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  FakeClock clock(std::chrono::milliseconds(500));
  // $$ is the shell's pid, which the test reads back as the group id; both sleeps are in that
  // group and wait keeps the shell alive until the kill.
  auto o = shell_options("sleep 100 & sleep 100 & echo $$ > pgid; wait", dir.path());
  o.clock = &clock;
  o.time_limit = std::chrono::seconds(1);  // two clock readings; the first waits for the shell
  const fs::path pgid_file = dir.path() / "pgid";
  // is_cancelled blocks until the pid file exists and never cancels, so only the time limit can
  // end the run.
  o.is_cancelled = [&] {
    wait_for_line(pgid_file);  // both sleeps are running once the shell wrote this
    return false;
  };
  auto run = run_streaming(o);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code, ErrorCode::kTimeout);

  const int pgid = std::stoi(wait_for_line(pgid_file));
  int status = 0;
  // Reaps every group member handed to this process, retrying after EINTR, until waitpid finds no
  // more; unreaped zombies would still show in /proc.
  while (::waitpid(-pgid, &status, 0) > 0 || errno == EINTR) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Any /proc entry left with this group means a process survived the kill.
  EXPECT_TRUE(group_members(pgid).empty());
}

TEST(ShellRun, CancellationStopsTheRun) {
  TempDir dir;
  auto o = shell_options("sleep 100", dir.path());
  // Cancelled from the first check, so the run ends with kCancelled long before sleep 100 would
  // finish.
  o.is_cancelled = [] { return true; };
  auto run = run_streaming(o);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code, ErrorCode::kCancelled);
}

TEST(ShellRun, ProgressShowsTheInterleavedTail) {
  TempDir dir;
  FakeClock clock(std::chrono::milliseconds(300));
  // Each stream waits for the test to see the previous one, so the arrival order is fixed.
  auto o = shell_options(
      "i=0; while [ $i -lt 1000 ]; do echo \"line $i\"; i=$((i+1)); done; "
      "while [ ! -e gate1 ]; do sleep 0.02; done; echo END >&2; "
      "while [ ! -e gate2 ]; do sleep 0.02; done",
      dir.path());
  o.clock = &clock;
  // A limit so far off that the run ends only when the command does.
  o.time_limit = std::chrono::hours(1000);
  std::vector<std::string> reports;
  // Each report is the recent tail of both streams in arrival order; the gates are opened from
  // here once a report shows the previous stream's last output.
  o.on_progress = [&](const std::string& tail) {
    reports.push_back(tail);
    if (tail.find("line 999\n") != std::string::npos) {
      testing_support::write_text(dir.path() / "gate1", "");
    }
    if (tail.find("END") != std::string::npos)
      testing_support::write_text(dir.path() / "gate2", "");
  };
  auto run = run_streaming(o);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_FALSE(reports.empty());
  const std::string& last = reports.back();
  EXPECT_LE(last.size(), kProgressMaxBytes);
  EXPECT_EQ(last.substr(last.size() - 13), "line 999\nEND\n");
  EXPECT_EQ(spool_text(*run->err), "END\n");
}

// What the command leaves in its group dies with it; a process that left the group and keeps a
// pipe open costs at most the readers' grace period.
TEST(ShellRun, LeftoversAreKilledAndEscapeesAreGivenUp) {
  TempDir dir;
  FakeClock clock(std::chrono::milliseconds(500));
  // The backgrounded sleep still holds the output pipe after the shell exits, yet the run must end
  // with the shell's output.
  auto o = shell_options("sleep 100 & echo started", dir.path());
  o.clock = &clock;
  auto run = run_streaming(o);
  ASSERT_TRUE(run);
  EXPECT_EQ(spool_text(*run->out), "started\n");

  // setsid puts sleep in a new session outside the group, so the group kill misses it and its open
  // pipe is given up on; $! prints its pid.
  auto escaped = shell_options("setsid sleep 30 & echo $!", dir.path());
  escaped.clock = &clock;
  auto run2 = run_streaming(escaped);
  ASSERT_TRUE(run2);
  std::string pid_text = spool_text(*run2->out);
  // The escapee is killed below so it does not outlive the test; std::stoi stops at the trailing
  // newline.
  ASSERT_FALSE(pid_text.empty());
  ::kill(std::stoi(pid_text), SIGKILL);
}

// ---- Output assembly ----

std::unique_ptr<OutputSpool> spool_of(const std::string& bytes) {
  // Builds a spool holding exactly bytes, to feed assemble_output without running anything.
  auto spool = OutputSpool::create();
  EXPECT_TRUE(spool);
  (*spool)->append(bytes);
  return std::move(*spool);
}

std::string numbered(int count, bool final_lf) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + (i < count || final_lf ? "\n" : "");
  return text;
}

TEST(CommandOutput, ShortOutputIsUntouched) {
  TempDir logs;
  auto out = spool_of("hello\n");
  auto err = spool_of("warn\n");
  // true returns stdout alone; false joins stdout, a newline and stderr. Nothing is cut, so no log
  // is written.
  auto only = assemble_output(*out, *err, true, {}, logs.path());
  ASSERT_TRUE(only);
  EXPECT_EQ(only->text, "hello\n");
  EXPECT_FALSE(only->truncation);
  auto both = assemble_output(*out, *err, false, {}, logs.path());
  EXPECT_EQ(both->text, "hello\n\nwarn\n");
  auto empty = spool_of("");
  // Both empty gives the "(no output)" placeholder, but empty stdout with stderr still keeps the
  // joining newline.
  EXPECT_EQ(assemble_output(*empty, *empty, false, {}, logs.path())->text, "(no output)");
  EXPECT_EQ(assemble_output(*empty, *err, false, {}, logs.path())->text, "\nwarn\n");
  EXPECT_TRUE(testing_support::dir_entries(logs.path()).empty());
}

TEST(CommandOutput, LineCutNamesTheLinesAndKeepsTheWholeOutput) {
  struct Case {
    bool final_lf;
    const char* notice;
  } cases[] = {{false, "[Showing lines 2-2001 of 2001. Full output: "},
               {true, "[Showing lines 3-2002 of 2002. Full output: "}};
  for (const auto& c : cases) {
    TempDir logs;
    std::string whole = numbered(2001, c.final_lf);
    auto out = spool_of(whole);
    auto empty = spool_of("");
    auto r = assemble_output(*out, *empty, true, {}, logs.path());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->truncation);
    EXPECT_EQ(r->truncation->truncated_by, "lines");
    std::string expected_start = c.final_lf ? "3\n" : "2\n";
    EXPECT_EQ(r->text.substr(0, expected_start.size()), expected_start);
    EXPECT_NE(r->text.find("\n\n" + std::string(c.notice) + r->full_output_path + "]"),
              std::string::npos)
        << r->text.substr(r->text.size() - 200);
    // The log holds the whole uncut output, with mode 0600, in the folder given.
    EXPECT_EQ(read_text(r->full_output_path), whole);
    EXPECT_EQ(testing_support::mode_of(r->full_output_path), 0600u);
    EXPECT_EQ(fs::path(r->full_output_path).parent_path(), logs.path());
  }
}

TEST(CommandOutput, ByteCutAndPartialLastLine) {
  TempDir logs;
  auto empty = spool_of("");
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += std::string(99, 'x') + "\n";
  auto out = spool_of(lines);
  auto r = assemble_output(*out, *empty, true, {}, logs.path());
  ASSERT_TRUE(r && r->truncation);
  EXPECT_EQ(r->truncation->truncated_by, "bytes");
  EXPECT_NE(r->text.find("[Showing lines 489-1001 of 1001 (50.0KB limit). Full output: "),
            std::string::npos);

  // One 60000-byte line has no break to cut at: 60000 / 1024 = 58.6KB, and only its last 50.0KB is
  // shown.
  auto long_line = spool_of("head\n" + std::string(60000, 'y'));
  auto p = assemble_output(*long_line, *empty, true, {}, logs.path());
  ASSERT_TRUE(p && p->truncation);
  EXPECT_TRUE(p->truncation->last_line_partial);
  EXPECT_NE(p->text.find("\n\n[Showing last 50.0KB of line 2 (line is 58.6KB). Full output: " +
                         p->full_output_path + "]"),
            std::string::npos);
}

TEST(CommandOutput, InvalidUtf8IsReplaced) {
  TempDir logs;
  // \xFF and \xFE each become a replacement character, and the incomplete two-byte ending becomes
  // one more.
  auto out = spool_of("ok \xFF\xFE end\xE4\xB8");
  auto empty = spool_of("");
  auto r = assemble_output(*out, *empty, true, {}, logs.path());
  EXPECT_EQ(r->text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end\xEF\xBF\xBD");
}

TEST(CommandOutput, BlankAndHead) {
  EXPECT_TRUE(is_blank(*spool_of("")));
  EXPECT_TRUE(is_blank(*spool_of(" \n\t\xE3\x80\x80")));  // ideographic space
  EXPECT_FALSE(is_blank(*spool_of(" x ")));
  EXPECT_FALSE(is_blank(*spool_of("\xFF")));
  // The count is in characters, not bytes: 2 gives the first two three-byte characters, six bytes.
  EXPECT_EQ(stream_head_text(*spool_of("\xE4\xB8\xAD\xE6\x96\x87xyz"), 2),
            "\xE4\xB8\xAD\xE6\x96\x87");
}

// The log of a cut output is redacted as the result is, a value split across the 64 KiB pieces
// of the spool included.
TEST(CommandOutput, RedactedWithTheResultsValues) {
  TempDir logs;
  const std::string secret = "sk-live-0123456789";
  // Padding ends the text 5 bytes before 65536, so the second secret's 18 bytes straddle the first
  // 64 KiB piece, 5 before and 13 after; the 2001 lines then force a cut and with it a log.
  std::string whole = "start " + secret + " password = p4ss\n";
  whole += std::string(65536 - whole.size() - 5, 'x') + secret + "\n";
  whole += numbered(2001, true);
  auto out = spool_of(whole);
  auto empty = spool_of("");
  auto r = assemble_output(*out, *empty, true, {secret}, logs.path());
  ASSERT_TRUE(r && r->truncation);
  const std::string log = read_text(r->full_output_path);
  EXPECT_EQ(log, redact_output(whole, {secret}));
  EXPECT_EQ(log.find(secret), std::string::npos);
  // The password assignment is redacted as well and its spacing normalized, matching redact_output
  // on the whole text.
  EXPECT_EQ(log.rfind("start [REDACTED] password=[REDACTED]\n", 0), 0u);
  EXPECT_EQ(r->text.find(secret), std::string::npos);
}

// This user's log folder: made 0700, narrowed when wider, refused when it is not a folder of
// this user.
TEST(CommandOutput, LogFolderIsThisUsersOwn) {
  enum class Before { kMissing, kWideFolder, kLink, kFile };
  struct Case {
    const char* name;
    Before before;
    bool usable;
  } cases[] = {
      {"missing", Before::kMissing, true},
      {"wide folder", Before::kWideFolder, true},
      {"link to another folder", Before::kLink, false},
      {"a file", Before::kFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // TMPDIR points into a fresh temporary folder, so output_log_dir works on kiv-<euid> inside
    // it.
    testing_support::ScopedEnvironment env({{"TMPDIR", tmp.path().string()}});
    const fs::path folder = tmp.path() / ("kiv-" + std::to_string(::geteuid()));
    // Prepares that path as a folder with every permission bit, a symlink to another folder, or a
    // plain file.
    if (c.before == Before::kWideFolder) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::all);
    } else if (c.before == Before::kLink) {
      fs::create_directory(tmp.path() / "elsewhere");
      fs::create_directory_symlink(tmp.path() / "elsewhere", folder);
    } else if (c.before == Before::kFile) {
      tmp.write(folder.filename().string(), "");
    }
    auto dir = output_log_dir();
    EXPECT_EQ(static_cast<bool>(dir), c.usable);
    if (dir) {
      EXPECT_EQ(*dir, folder.string());
      // A usable folder ends with mode 0700 whether it was created or narrowed.
      EXPECT_EQ(testing_support::mode_of(folder), 0700u);
    }
    // A cut output whose folder is refused is answered without a log.
    auto out = spool_of(numbered(2001, true));
    auto empty = spool_of("");
    // Without a folder argument the log goes to output_log_dir; when that is refused the output is
    // still cut but full_output_path stays empty.
    auto r = assemble_output(*out, *empty, true, {});
    ASSERT_TRUE(r && r->truncation);
    EXPECT_EQ(r->full_output_path.empty(), !c.usable);
    if (c.before == Before::kLink) {
      // Nothing was written through the link into the folder it points to.
      EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
    }
  }
}

TEST(CommandOutput, PruningKeepsRecentLogsOnly) {
  TempDir logs;
  auto old_path = logs.write("bash-old.log", "x");
  auto recent = logs.write("bash-recent.log", "x");
  auto other = logs.write("other.log", "x");
  // Ten days back: bash-old.log is pruned by age, while other.log, just as old, must stay.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
  fs::last_write_time(old_path, old_time);
  fs::last_write_time(other, old_time);
  prune_output_logs(logs.path());
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other));

  // kLogMaxFiles + 5 new logs plus bash-recent.log pass the file limit; pruning must leave
  // kLogMaxFiles - 1 bash- logs.
  for (size_t i = 0; i < kLogMaxFiles + 5; ++i)
    logs.write("bash-" + std::to_string(i) + ".log", "");
  prune_output_logs(logs.path());
  size_t left = 0;
  for (const auto& name : testing_support::dir_entries(logs.path()))
    left += name.rfind("bash-", 0) == 0;
  EXPECT_EQ(left, kLogMaxFiles - 1);
}

}  // namespace
}  // namespace kiv::shell

/*
 * Exercises the bash tool end to end. Each fixture test builds a Bash bound to a temporary home,
 * credentials file, working folder and fixture-owned job registry. It sends JSON arguments through
 * execute_tool and checks either the JSON record returned (output, exit_code, details,
 * files_written, bash_id) or the exact refusal text. Free-standing tests cover the helpers the
 * tool leans on: the safety block-list, the streaming redactor and the simple-command word
 * splitter, each with a table of cases. Later tests drive background jobs through the same call
 * path, show that a value set with env_config reaches the next command, and check that the tool
 * registers as "bash".
 */
#include "agent/tools/bash/bash_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/bash/background.h"
#include "agent/tools/bash/output_redaction.h"
#include "agent/tools/builtin/builtin_tools.h"
#include "agent/tools/env_config/env_config.h"
#include "agent/tools/tool_exports.h"
#include "common/cancel_event.h"
#include "common/environment.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using testing_support::FakeClock;
using testing_support::read_text;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;
using testing_support::write_text;

// Credential value written into the credentials file by several tests; results, progress reports
// and logs must never contain it, and the redaction table uses it as a value to hide wherever it
// appears.
constexpr const char* kSecret = "sk-live-0123456789";

// Members are built in declaration order, so dir_ exists before env_ reads its path, and tool_ is
// destroyed before jobs_, keeping the registry pointer given to the tool valid for the tool's
// whole life.
class BashToolTest : public ::testing::Test {
 protected:
  // Replaces the process environment with a small one: PATH limited to system folders, HOME and
  // TMPDIR inside the temporary folder, and CLOUD_CLIENT_ID set so ChildEnvironment can show it is
  // not passed to the command (cid=unset).
  BashToolTest()
      : env_(Environment::Map{{"PATH", "/usr/bin:/bin"},
                              {"HOME", dir_.path().string()},
                              {"TMPDIR", (dir_.path() / "tmp").string()},
                              {"CLOUD_CLIENT_ID", "client-1"}}) {
    // TMPDIR must exist before the tool makes its per-user log folder under it, as checked in
    // LongOutputIsCutWithTheLogNamed.
    fs::create_directories(dir_.path() / "tmp");
    // The credentials file is only named here; tests that need one write it before their call.
    credentials_ = dir_.path() / ".env";
    tool_.set_credentials_file(credentials_);
    tool_.set_cwd((dir_.path() / "work").string());
    // The fixture owns the registry so tests can list jobs directly instead of going through the
    // tool.
    tool_.set_job_registry_for_test(&jobs_);
  }

  ToolResult call(const Json& args) { return tool_.execute_tool(args); }
  // Parses as ordered JSON so field order can be asserted; a non-JSON result fails the test and
  // yields null, whose subscripts read as null instead of throwing.
  static OrderedJson record(const ToolResult& r) {
    EXPECT_TRUE(r.result_is_json) << r.result;
    return r.result_is_json ? OrderedJson::parse(r.result) : OrderedJson();
  }
  // With ordered_json the iteration order is insertion order, so this gives the record's field
  // order as the tool wrote it.
  static std::vector<std::string> keys(const OrderedJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  std::string work() const { return (dir_.path() / "work").string(); }

  TempDir dir_;
  ScopedEnvironment env_;
  fs::path credentials_;
  shell::JobRegistry jobs_;
  Bash tool_;
};

// A successful command answers output, exit_code and details in that order, with null details and
// no display text; a command that prints nothing gets the placeholder "(no output)".
TEST_F(BashToolTest, EchoAnswersItsOutputAndStatus) {
  auto r = call({{"command", "echo hi"}});
  ASSERT_TRUE(r.ok()) << r.result;
  auto rec = record(r);
  EXPECT_EQ(keys(rec), (std::vector<std::string>{"output", "exit_code", "details"}));
  EXPECT_EQ(rec["output"], "hi\n");
  EXPECT_EQ(rec["exit_code"], 0);
  EXPECT_TRUE(rec["details"].is_null());
  EXPECT_FALSE(r.display.has_value());

  auto silent = record(call({{"command", "true"}}));
  EXPECT_EQ(silent["output"], "(no output)");
}

// Shows how streams and status combine: on success stderr is dropped while stdout has visible
// text, but is appended after a blank line when stdout is only whitespace; on a non-zero status
// stderr is kept and a "Command exited with code N" line follows. grep's status 1 as the last
// command of a ';' list counts as success with a no-matches note, but after && it is a failure.
// The invalid byte 0xFF becomes the UTF-8 replacement character.
TEST_F(BashToolTest, StreamsAndStatusesMakeTheOutput) {
  struct Case {
    const char* command;
    bool ok;
    const char* output;
    int exit_code;
  } cases[] = {
      {"echo out; echo err >&2", true, "out\n", 0},
      {"echo ' '; echo err >&2", true, " \n\nerr\n", 0},
      {"echo out; echo err >&2; exit 4", false, "out\n\nerr\n\n\nCommand exited with code 4", 4},
      {"touch f; grep foo f", true, "(no output)\n\n[Exit code 1: No matches found]", 1},
      {"touch f && grep foo f", false, "(no output)\n\nCommand exited with code 1", 1},
      {"printf 'a\\377b'", true,
       "a\xEF\xBF\xBD"
       "b",
       0},
  };
  for (const auto& c : cases) {
    auto r = call({{"command", c.command}});
    EXPECT_EQ(r.ok(), c.ok) << c.command;
    auto rec = record(r);
    EXPECT_EQ(rec["output"], c.output) << c.command;
    EXPECT_EQ(rec["exit_code"], c.exit_code) << c.command;
  }
}

// Each refusal returns its exact text without running anything: a missing or blank command, a
// timeout of zero, below zero or above 600 (background mode does not lift the limit), a command
// naming the credentials file in POSIX or Windows form, and a block-listed command, whose warning
// is followed by a request to ask the user first.
TEST_F(BashToolTest, ArgumentRefusals) {
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {Json::object(), "Error: command parameter is required"},
      {{{"command", "   "}}, "Error: command parameter is required"},
      {{{"command", "echo x"}, {"timeout", 0}}, "Error: timeout must be a positive integer"},
      {{{"command", "echo x"}, {"timeout", 601}},
       "Error: timeout above 600s is not allowed. Use run_in_background=true for a command that "
       "runs this long."},
      {{{"command", "echo x"}, {"timeout", 601}, {"run_in_background", true}},
       "Error: timeout above 600s is not allowed. Use run_in_background=true for a command that "
       "runs this long."},
      {{{"command", "echo x"}, {"timeout", -5}, {"run_in_background", true}},
       "Error: timeout must be a positive integer"},
      {{{"command", "cat ~/.kiv/.env"}},
       "Error: Access denied. API keys and credentials must be accessed through the env_config "
       "tool only."},
      {{{"command", "type C:\\Users\\me\\.kiv\\.env"}},
       "Error: Access denied. API keys and credentials must be accessed through the env_config "
       "tool only."},
      {{{"command", "sudo rm -fr /"}},
       "Safety Warning: This command will delete the entire filesystem\n\nIf you believe this "
       "command is safe and necessary, please ask the user for confirmation first, explaining "
       "what the command does and why it's needed."},
  };
  for (const auto& c : cases) {
    auto r = call(c.args);
    EXPECT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.result, c.error) << c.args.dump();
  }
  // Refused calls, including those asking for run_in_background, must never register a job.
  EXPECT_TRUE(jobs_.ids().empty());

  // The credentials check holds without safety mode; the block-list does not.
  tool_.set_safety_mode(false);
  // rfind with position 0 returning 0 means the result starts with the refusal text.
  EXPECT_EQ(call({{"command", "cat ~/.kiv/.env"}}).result.rfind("Error: Access denied.", 0), 0u);
  // With safety mode off a command carrying a shutdown-style word runs; BlockList shows REBOOT is
  // warned about when safety mode is on.
  EXPECT_TRUE(call({{"command", "echo reboot"}}).ok());
}

// A configured timeout that is not an integer is refused with its own message (with a colon), but
// only when the call gives no timeout; the call's own non-integer value is refused earlier by
// argument coercion, whose message has no colon.
TEST_F(BashToolTest, TimeoutSettingMustBeWhole) {
  tool_.set_config(Json{{"timeout", "slow"}});
  EXPECT_EQ(call({{"command", "echo x"}}).result, "Error: timeout must be an integer, got: 'slow'");
  // The call's value wins; an explicit null means "not given".
  EXPECT_TRUE(call({{"command", "echo x"}, {"timeout", 5}}).ok());
  tool_.set_config(Json::object());
  // With the bad configuration cleared, an explicit null timeout falls back to the default and the
  // command runs.
  EXPECT_TRUE(call({{"command", "echo x"}, {"timeout", nullptr}}).ok());
  EXPECT_EQ(call({{"command", "echo x"}, {"timeout", "abc"}}).result,
            "Error: timeout must be an integer, got 'abc'");  // the framework's coercion
}

TEST(BashSafety, BlockList) {
  struct Case {
    const char* command;
    const char* warning;
  } cases[] = {
      {"rm -rf /", "This command will delete the entire filesystem"},
      {"sudo rm -fr /", "This command will delete the entire filesystem"},
      {"rm -r -f /", "This command will delete the entire filesystem"},
      {"rm -rf -- /", "This command will delete the entire filesystem"},
      {"RM -R --force /*", "This command will delete the entire filesystem"},
      {"echo x; rm --recursive --force /", "This command will delete the entire filesystem"},
      {"rm -r /", ""},
      {"rm -rf /tmp/x", ""},
      {"rm -rf /tmp /", ""},
      {"dd if=/dev/zero of=/dev/sda", "This command can destroy disk data"},
      {"sudo shutdown -h now", "This command will shut down or restart the system"},
      {"echo x && REBOOT", "This command will shut down or restart the system"},
      {"systemctl poweroff", "This command will shut down or restart the system"},
      {"cat halting.txt", ""},
      {"echo shutdown_flag", ""},
  };
  for (const auto& c : cases) {
    // An empty string means the command is allowed.
    EXPECT_EQ(bash_tool::safety_warning(c.command), c.warning) << c.command;
  }
}

// Each text redacted whole, and as a stream cut anywhere (the full-output log is written piece by
// piece): both give the same.
TEST(BashRedaction, NamesAndValues) {
  // Literal values hidden wherever they occur, in addition to the NAME=value rule.
  const std::vector<std::string> values = {kSecret, "second-secret"};
  // A sensitive name at a word boundary followed by "=" has its value word replaced, and spaces or
  // newlines around "=" collapse ("token\n=\nv1" becomes "token=[REDACTED]"). xtoken and
  // OPENAI_API_KEY are not matched, and an empty or blank value is left as it is. Listed values
  // are replaced even back to back, but one character short of a value is kept.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"TOKEN=abc", "TOKEN=[REDACTED]"},
      {"my api_key = s3cr3t rest", "my api_key=[REDACTED] rest"},
      {"Authorization=Bearer x", "Authorization=[REDACTED] x"},
      {"OPENAI_API_KEY=abc", "OPENAI_API_KEY=abc"},  // no word boundary before API_KEY
      {"PASSWORD=", "PASSWORD="},
      {"key sk-live-0123456789 and sk-live-0123456789", "key [REDACTED] and [REDACTED]"},
      {"short abc", "short abc"},
      {"PASSWORD=  \n", "PASSWORD=  \n"},
      {"token\n=\nv1 token", "token=[REDACTED] token"},
      {"tok", "tok"},
      {"xtoken=1 token=2", "xtoken=1 token=[REDACTED]"},
      {"sk-live-012345678", "sk-live-012345678"},
      {"second-secretsk-live-0123456789", "[REDACTED][REDACTED]"},
      {"TOKEN=sk-live-0123456789x y", "TOKEN=[REDACTED] y"},
      {"\xE4\xB8\xADtoken=1", "\xE4\xB8\xADtoken=1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string in = c.in;
    SCOPED_TRACE(in);
    EXPECT_EQ(bash_tool::redact(in, values), c.out);
    // Every split point from 0 to size inclusive, so empty first and last pieces are covered; the
    // redactor must hold back a partial name or value across feeds and release it in finish.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      shell::OutputRedactor redactor(values);
      std::string out = redactor.feed(std::string_view(in).substr(0, cut));
      out += redactor.feed(std::string_view(in).substr(cut));
      out += redactor.finish();
      EXPECT_EQ(out, c.out) << "cut at " << cut;
    }
    // Feeding one byte at a time forces every partial match to be carried across calls, including
    // the multi-byte character before "token".
    shell::OutputRedactor by_char(values);
    std::string out;
    for (char ch : in) out += by_char.feed(std::string_view(&ch, 1));
    out += by_char.finish();
    EXPECT_EQ(out, c.out) << "one character at a time";
  }
}

// Words come back only for a command with no operators, redirection, expansion, command
// substitution, globbing, tilde, assignment prefix, comment or newline. Single quotes, double
// quotes and backslash escapes are removed; an unclosed quote gives nullopt, while an empty
// command gives an empty list rather than nullopt.
TEST(BashRetry, SimpleCommandWords) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* command;
    std::optional<Words> words;
  } cases[] = {
      {"prog a b", Words{"prog", "a", "b"}},
      {"prog 'a b' \"c d\" e\\ f", Words{"prog", "a b", "c d", "e f"}},
      {"prog \"say \\\"hi\\\"\"", Words{"prog", "say \"hi\""}},
      {"a; b", std::nullopt},
      {"a && b", std::nullopt},
      {"a | b", std::nullopt},
      {"a > f", std::nullopt},
      {"a $HOME", std::nullopt},
      {"a \"$HOME\"", std::nullopt},
      {"a `x`", std::nullopt},
      {"a *.txt", std::nullopt},
      {"a ~/x", std::nullopt},
      {"A=1 prog", std::nullopt},
      {"prog 'unclosed", std::nullopt},
      {"a # comment", std::nullopt},
      {"a\nb", std::nullopt},
      {"", Words{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_tool::simple_command_words(c.command), c.words) << c.command;
  }
}

TEST_F(BashToolTest, ChildEnvironment) {
  // The credentials file holds the secret, an entry overriding HOME, and a line without "=" that
  // sets nothing.
  write_text(credentials_, "OPENAI_API_KEY=" + std::string(kSecret) + "\nHOME=/e/x\nNOVALUE\n");
  // The expected line shows AGENT_WORKSPACE set to the working folder, HOME taken from the
  // credentials file over the fixture's value, CLOUD_CLIENT_ID removed and KIV_CLIENT_SOURCE set
  // to open-source. The key keeps its real value inside the shell, so the comparison prints
  // key-ok; only the output is redacted.
  auto r = call({{"command",
                  "echo \"ws=$AGENT_WORKSPACE home=$HOME cid=${CLOUD_CLIENT_ID-unset} "
                  "src=$KIV_CLIENT_SOURCE\"; [ \"$OPENAI_API_KEY\" = sk-live-0123456789 ] && "
                  "echo key-ok; echo \"nv=${NOVALUE-unset}\""}});
  ASSERT_TRUE(r.ok()) << r.result;
  EXPECT_EQ(record(r)["output"],
            "ws=" + work() + " home=/e/x cid=unset src=open-source\nkey-ok\nnv=unset\n");
}

// Redaction applies to failing results too: the printed value and the TOKEN pair are hidden, and
// the raw result text is searched so the secret is not hiding elsewhere in the JSON.
TEST_F(BashToolTest, CredentialValuesAreRedactedFromResults) {
  write_text(credentials_, "OPENAI_API_KEY=" + std::string(kSecret) + "\n");
  auto r = call({{"command", "echo \"$OPENAI_API_KEY\"; echo TOKEN=abc; exit 3"}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(record(r)["output"], "[REDACTED]\nTOKEN=[REDACTED]\n\n\nCommand exited with code 3");
  EXPECT_EQ(r.result.find(kSecret), std::string::npos);
}

// The command loops until a gate file exists, and the callback creates it only on seeing redacted
// text, so the call can only finish after a progress report arrived while the command was still
// running.
TEST_F(BashToolTest, ProgressIsTheRedactedTail) {
  write_text(credentials_, "OPENAI_API_KEY=" + std::string(kSecret) + "\n");
  FakeClock clock(std::chrono::milliseconds(300));
  tool_.set_clock_for_test(&clock);
  std::vector<std::string> progress;
  tool_.set_progress_callback([&](const std::string& text) {
    progress.push_back(text);
    // The gate goes in the working folder, which is where the command's relative "gate" test
    // looks.
    if (text.find("[REDACTED]") != std::string::npos) write_text(fs::path(work()) / "gate", "");
  });
  auto r = call({{"command",
                  "echo \"key $OPENAI_API_KEY\"; while [ ! -e gate ]; do sleep 0.02; done; "
                  "echo done"}});
  ASSERT_TRUE(r.ok()) << r.result;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "key [REDACTED]\n");
  for (const auto& p : progress) EXPECT_EQ(p.find(kSecret), std::string::npos);
  // A report is sent only when the text changed.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_NE(progress[i], progress[i - 1]);
}

// What a command printed on standard error stays out of the log when it is not forwarded: only
// its size is logged.
TEST_F(BashToolTest, UnforwardedStderrIsLoggedBySizeOnly) {
  write_text(fs::path(work()) / "notes.txt", "private-file-content\n");
  std::string log;
  ToolResult r;
  // The call runs inside captured_log so the log lines it writes can be searched.
  log = testing_support::captured_log([&] {
    r = call({{"command", "echo ok; cat notes.txt >&2"}});
  });
  ASSERT_TRUE(r.ok()) << r.result;
  EXPECT_EQ(record(r)["output"], "ok\n");
  EXPECT_EQ(log.find("private-file-content"), std::string::npos) << log;
  // 21 bytes is "private-file-content" (20 characters) plus its newline.
  EXPECT_NE(log.find("[Bash] stderr (not forwarded): 21 bytes"), std::string::npos) << log;
}

// The one-second timeout must expire with the fake clock in place. The cancel event is set before
// the call, so the second command is stopped with the user-cancel message rather than an error.
TEST_F(BashToolTest, TimeoutAndCancellation) {
  FakeClock clock(std::chrono::milliseconds(600));
  tool_.set_clock_for_test(&clock);
  auto timed_out = call({{"command", "sleep 100"}, {"timeout", 1}});
  EXPECT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.result, "Error: Command timed out after 1 seconds");

  auto event = std::make_shared<CancelEvent>();
  event->set();
  tool_.set_cancel_event(event);
  auto cancelled = call({{"command", "sleep 100"}});
  EXPECT_EQ(cancelled.result, "Command was stopped because the user cancelled the run.");
}

TEST_F(BashToolTest, LongOutputIsCutWithTheLogNamed) {
  // seq prints 2001 lines, counted as 2002 including the empty piece after the final newline. The
  // tail of 2000 lines is 3 to 2002, so the output starts at "3" and ends with the notice naming
  // the full log. The log holds the whole output with mode 0600.
  auto r = call({{"command", "seq 1 2001"}});
  ASSERT_TRUE(r.ok());
  auto rec = record(r);
  const std::string path = rec["details"]["full_output_path"];
  // This user's own folder of the temporary folder, closed to others.
  const fs::path folder = dir_.path() / "tmp" / ("kiv-" + std::to_string(::geteuid()));
  EXPECT_EQ(fs::path(path).parent_path(), folder);
  EXPECT_EQ(testing_support::mode_of(folder), 0700u);
  const std::string output = rec["output"];
  EXPECT_EQ(output.substr(0, 2), "3\n");
  const std::string end = "2001\n\n\n[Showing lines 3-2002 of 2002. Full output: " + path + "]";
  ASSERT_GT(output.size(), end.size());
  EXPECT_EQ(output.substr(output.size() - end.size()), end);
  auto truncation = rec["details"]["truncation"];
  EXPECT_EQ(truncation["truncated_by"], "lines");
  EXPECT_EQ(truncation["total_lines"], 2002);
  std::string whole;
  for (int i = 1; i <= 2001; ++i) whole += std::to_string(i) + "\n";
  EXPECT_EQ(read_text(path), whole);
  EXPECT_EQ(testing_support::mode_of(path), 0600u);
}

// The log of a cut output holds what the result shows: credential values and NAME=value pairs
// hidden, also where they straddle the cut.
TEST_F(BashToolTest, FullOutputLogIsRedactedLikeTheResult) {
  // The secret is printed once before and once after a 2100-line run that forces a cut, so the log
  // holds both copies and the shown tail holds the second; both must appear redacted.
  write_text(credentials_, "OPENAI_API_KEY=" + std::string(kSecret) + "\n");
  auto r = call({{"command",
                  "echo \"key $OPENAI_API_KEY\"; echo TOKEN=t0ken-value; seq 1 2100; "
                  "printf 'tail %s\\n' \"$OPENAI_API_KEY\""}});
  ASSERT_TRUE(r.ok()) << r.result;
  auto rec = record(r);
  const std::string path = rec["details"]["full_output_path"];
  const std::string log = read_text(path);
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find("t0ken-value"), std::string::npos);
  // The log must start with the two redacted header lines followed directly by seq's first lines,
  // so redaction keeps line breaks intact.
  EXPECT_EQ(log.rfind("key [REDACTED]\nTOKEN=[REDACTED]\n1\n2\n", 0), 0u) << log.substr(0, 80);
  EXPECT_NE(log.find("\n2100\ntail [REDACTED]\n"), std::string::npos);
  EXPECT_EQ(r.result.find(kSecret), std::string::npos);
  EXPECT_NE(rec["output"].get<std::string>().find("tail [REDACTED]\n"), std::string::npos);
  EXPECT_EQ(testing_support::mode_of(path), 0600u);
}

// A file created by redirection is reported first, as its canonical absolute path.
TEST_F(BashToolTest, FilesWrittenComeFirst) {
  auto r = call({{"command", "echo '# Report' > report.md"}});
  ASSERT_TRUE(r.ok()) << r.result;
  auto rec = record(r);
  EXPECT_EQ(keys(rec),
            (std::vector<std::string>{"files_written", "output", "exit_code", "details"}));
  EXPECT_EQ(rec["files_written"],
            Json::array({fs::canonical(fs::path(work()) / "report.md").string()}));
}

TEST_F(BashToolTest, Exit126WithoutOutputIsRetriedWithoutTheShell) {
  // A program named "exit" proves that the retry ran the words directly.
  dir_.write("bin/exit", "#!/bin/sh\necho rescued \"$1\"\n");
  fs::permissions(dir_.path() / "bin/exit", fs::perms::owner_all);
  // The bin folder comes first in PATH so running the words directly finds the "exit" script
  // instead of a system program.
  process_env().set("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
  // "exit 126" produces status 126 with no output and splits into simple words, so it is rerun as
  // program "exit" with argument 126, which prints "rescued 126".
  auto rescued = call({{"command", "exit 126"}});
  ASSERT_TRUE(rescued.ok()) << rescued.result;
  EXPECT_EQ(record(rescued)["output"], "rescued 126\n");

  // Shell operators: the failure is reported as it is.
  auto compound = call({{"command", "true; exit 126"}});
  EXPECT_FALSE(compound.ok());
  EXPECT_EQ(record(compound)["output"], "(no output)\n\nCommand exited with code 126");

  // The trailing comment makes the words non-simple, so there is no retry; instead the output
  // becomes a fixed JSON error text and the status is reported as 1, not 126.
  auto vision = call({{"command", "exit 126 # vision.sh"}});
  EXPECT_FALSE(vision.ok());
  EXPECT_EQ(
      record(vision)["output"],
      "{\"error\": \"图片无法解析\", \"reason\": \"该图片格式可能不受支持，或图片文件存在问题\", "
      "\"suggestion\": \"请尝试其他图片\"}\n\nCommand exited with code 1");
}

// The description starts with a fixed sentence, states the 2000-line or 50KB limit and names the
// working folder in the destructive-command rule.
TEST_F(BashToolTest, DescriptionNamesTheWorkingDirectory) {
  std::string d = tool_.description();
  EXPECT_EQ(d.rfind("Execute a bash command in the current working directory.", 0), 0u);
  EXPECT_NE(d.find("truncated to last 2000 lines or 50KB"), std::string::npos);
  EXPECT_NE(d.find("- For destructive commands out of workspace (" + work() + "), explain"),
            std::string::npos);
  // An empty working folder is ignored: the description still names the previous one.
  tool_.set_cwd("");
  EXPECT_NE(tool_.description().find(work()), std::string::npos);
  // Setting a folder that does not exist creates it, and the description follows it.
  tool_.set_cwd((dir_.path() / "project").string());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "project"));
  EXPECT_NE(tool_.description().find((dir_.path() / "project").string()), std::string::npos);

  process_env().set("KIV_DESKTOP", "1");
  // Built after KIV_DESKTOP is set, this instance uses the desktop wording of the
  // destructive-command rule.
  Bash desktop;
  EXPECT_NE(desktop.description().find("- For delete or destructive operations on files out of "
                                       "workspace ("),
            std::string::npos);
}

// ---- Background jobs through the tool ----

TEST_F(BashToolTest, BackgroundStartReadKillAndList) {
  auto started = call(
      {{"command", "echo ready; while true; do sleep 0.05; done"}, {"run_in_background", true}});
  ASSERT_TRUE(started.ok()) << started.result;
  auto rec = record(started);
  const std::string id = rec["bash_id"];
  // Thirteen characters is the same length as "bash_00000000" used in BackgroundUnknownIds.
  EXPECT_EQ(id.size(), 13u);
  EXPECT_EQ(rec["output"], "Started in background (bash_id: " + id +
                               "). Read its output with bash(bash_id=\"" + id +
                               "\"), stop it with bash(bash_id=\"" + id + "\", kill=true).");

  // The first output arrives at some point; read until it has.
  std::string seen;
  // Each read returns only output not yet read, so the reads are joined; polling stops at "ready"
  // or after 2000 tries of 5 ms each. While running, every read reports running true and a null
  // exit code.
  for (int i = 0; i < 2000 && seen.find("ready") == std::string::npos; ++i) {
    auto read = record(call({{"bash_id", id}}));
    seen += read["output"].get<std::string>();
    EXPECT_EQ(read["running"], true);
    EXPECT_TRUE(read["exit_code"].is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A read taken while the job runs ends with a blank line and a "[Still running, " status note.
  EXPECT_NE(seen.find("ready\n\n\n[Still running, "), std::string::npos);

  auto listed = jobs_.list_jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_TRUE(listed[0].running);

  // After the kill the next read fails and reports exit code -9, running false and "(no new
  // output)", since "ready" was already read. The job stays listed but is no longer running.
  auto killed = call({{"bash_id", id}, {"kill", true}});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(record(killed)["output"], "Killed background command " + id + ".");
  auto after = call({{"bash_id", id}});
  EXPECT_FALSE(after.ok());
  auto final_read = record(after);
  EXPECT_EQ(final_read["exit_code"], -9);
  EXPECT_EQ(final_read["running"], false);
  EXPECT_EQ(final_read["output"].get<std::string>().rfind(
                "(no new output)\n\n[Finished with exit code -9 after ", 0),
            0u);
  EXPECT_FALSE(jobs_.list_jobs()[0].running);
}

// With nothing tracked the error says so; once a job exists (even one that exited), the error
// lists the tracked ids.
TEST_F(BashToolTest, BackgroundUnknownIds) {
  EXPECT_EQ(call({{"bash_id", "bash_00000000"}}).result,
            "Error: no background command with id bash_00000000 (none are being tracked).");
  auto started = record(call({{"command", "exit 1"}, {"run_in_background", true}}));
  const std::string id = started["bash_id"];
  EXPECT_EQ(call({{"bash_id", "bash_x"}, {"kill", true}}).result,
            "Error: no background command with id bash_x. Currently tracked: " + id + ".");
}

// ---- With env_config ----

TEST(BashWithEnvConfig, ASetVariableReachesTheNextCommand) {
  // This Bash gets no credentials file of its own; values stored by env_config under the same data
  // root reach the command's environment.
  testing_support::TempDataRoot root;
  EnvConfig env_config;
  Bash bash;
  bash.set_cwd((root.root() / "work").string());
  ASSERT_TRUE(
      env_config.execute_tool({{"action", "set"}, {"key", "MY_TOOL_KEY"}, {"value", "k1y"}}).ok());
  ASSERT_TRUE(
      env_config
          .execute_tool(
              {{"action", "set"}, {"key", "OPENAI_API_KEY"}, {"value", "sk-abcdefghijklmnopq"}})
          .ok());
  auto r = bash.execute_tool(
      {{"command",
        "echo \"$MY_TOOL_KEY\"; [ \"$OPENAI_API_KEY\" = sk-abcdefghijklmnopq ] && "
        "echo same; echo \"$OPENAI_API_KEY\""}});
  ASSERT_TRUE(r.ok()) << r.result;
  // Both values reach the shell, since the comparison prints "same", but only the API key's value
  // is redacted in the output.
  EXPECT_EQ(OrderedJson::parse(r.result)["output"], "k1y\nsame\n[REDACTED]\n");
}

TEST(BashExports, RegisteredAsBash) {
  // The export list is saved and restored so registering the built-in tools does not change it for
  // other tests.
  std::vector<ToolClass> saved = tool_exports();
  register_builtin_tools();
  std::string name;
  for (const ToolClass& cls : tool_exports()) {
    if (cls.class_name != "Bash") continue;
    auto tool = cls.create();
    ASSERT_TRUE(tool.has_value());
    name = (*tool)->name();
  }
  set_tool_exports(std::move(saved));
  EXPECT_EQ(name, "bash");
}

}  // namespace
}  // namespace kiv

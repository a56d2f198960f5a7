/*
 * Tests for the system-prompt builder, in two parts. The first compares whole prompts against
 * golden files: each entry of a table of cases fills a fresh temporary world in English and in
 * Chinese, builds the prompt, masks the temporary path and compares it with, or rewrites, the
 * stored file. The second part tests one section function at a time, such as tooling, skills,
 * memory, knowledge, workspace, permissions, runtime, team, context files and response language.
 * Those tests check the edge cases by exact lines or substrings. Failing sources, whether an error
 * result or a thrown exception, are run under captured_log so their log text can be checked.
 */
#include "agent/prompt/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/registry.h"
#include "common/utf8.h"
#include "config/config.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::prompt {
namespace {

namespace fs = std::filesystem;
using testing_support::captured_log;
using testing_support::read_text;
using testing_support::TempDataRoot;
using testing_support::write_text;

// ---- Golden prompts ----
//
// The prompts of the cases below are kept in golden/<case>.<language>.md beside this file and
// compared byte for byte, after the test's temporary folder has been replaced by "$ROOT". After an
// intended change of the prompt texts, rewrite them by running the test with the environment
// variable KIV_UPDATE_GOLDEN=1, then review the diff of the golden files before committing.

const fs::path kGoldenDir = fs::path(__FILE__).parent_path() / "golden";

// Only the exact value "1" turns on rewriting; "true", "yes" or an empty value leave the test in
// compare mode.
bool updating_golden() {
  const char* v = std::getenv("KIV_UPDATE_GOLDEN");
  return v != nullptr && std::string(v) == "1";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // matched again. For example, replacing "a" by "aa" in "aa" gives "aaaa" after two steps.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// In update mode the file is written and nothing is compared, so that run passes with whatever the
// builder produced. Otherwise a missing file ends this helper at the ASSERT, and a mismatch prints
// only the actual text, not a diff.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path file = kGoldenDir / name;
  if (updating_golden()) {
    write_text(file, actual);
    return;
  }
  ASSERT_TRUE(fs::exists(file)) << file << " is missing (KIV_UPDATE_GOLDEN=1 writes it)";
  const std::string expected = read_text(file);
  EXPECT_TRUE(expected == actual) << name << " differs from the golden file; actual:\n" << actual;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  // Lines are joined with "\n" and no newline is added at the end. An empty vector gives "", and
  // {"a", ""} gives "a\n", so a section's closing blank line shows as a trailing newline.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Stands in for an agent's skill manager.
class FakeSkills : public SkillsPromptSource {
 public:
  // The answer function runs on every build_skills_prompt call. Its result, its error or its
  // exception all pass straight through, which lets tests drive each failure path of the skills
  // section.
  explicit FakeSkills(std::function<Result<std::string>()> answer) : answer_(std::move(answer)) {}
  Result<std::string> build_skills_prompt() const override { return answer_(); }

 private:
  std::function<Result<std::string>()> answer_;
};

// The skills text starts and ends with a newline. "$SKILLS" is plain text here: nothing in this
// test expands it, so it reaches the golden files unchanged.
const char kSkillsText[] =
    "\n<available_skills>\n<skill>\n<name>pdf</name>\n<description>Read and fill PDF "
    "forms</description>\n<location>$SKILLS/pdf/SKILL.md</location>\n<base_dir>$SKILLS/pdf"
    "</base_dir>\n</skill>\n</available_skills>\n";

// Stands in for the permission policy: echoes what it was asked.
PermissionLinesFn echo_permissions() {
  // "full-access" returns no lines, and the builder then leaves the permission section out. Every
  // other mode returns a heading, a blank line, one line echoing mode, language and cwd, and a
  // blank line, so tests can see exactly which arguments were passed.
  return [](std::string_view mode, std::string_view language,
            const std::string& cwd) -> Result<std::vector<std::string>> {
    if (mode == "full-access") return std::vector<std::string>{};
    return std::vector<std::string>{
        "## 🔐 Permissions", "",
        "mode=" + std::string(mode) + " language=" + std::string(language) + " cwd=`" + cwd + "`",
        ""};
  };
}

// The file names are the same in both languages; only the contents switch with `en`.
std::vector<ContextFile> sample_context(bool en) {
  return {
      {"AGENT.md", en ? "# AGENT.md - Who am I?\n\n- **Name**: Nova\n- **Role**: research assistant"
                      : "# AGENT.md - 我是谁？\n\n- **名字**: 诺娃\n- **角色**: 研究助理"},
      {"USER.md", en ? "# USER.md\n\n- **Name**: Lee" : "# USER.md\n\n- **姓名**: 李雷"},
      {"MEMORY.md", en ? "- prefers short answers" : "- 喜欢简短的回答"},
  };
}

// Every getter returns fixed values, so the golden prompts do not depend on the real clock or
// model.
RuntimeInfo sample_runtime(const fs::path& ws, bool en) {
  RuntimeInfo info;
  info.get_current_time = [en]() -> Result<CurrentTime> {
    return CurrentTime{"2026-03-15", en ? "Sunday" : "星期日", "UTC+08"};
  };
  info.get_model = []() -> Result<std::string> { return std::string("deepseek-flash"); };
  info.workspace = ws.string();
  info.channel = "feishu, web";
  info.agent_id = "nova";
  info.agent_name = en ? "Nova" : "诺娃";
  // The nameless "Ghost" entry has no id, and "editor" has an id but no name or description. These
  // are the roster cases TeamSection.RosterEdgeCases checks one by one.
  info.get_teammates = [en]() -> Result<std::vector<Teammate>> {
    return std::vector<Teammate>{{"scout", "Scout", en ? "finds sources" : "负责找资料"},
                                 {"", "Ghost", "has no id"},
                                 {"editor", "", ""}};
  };
  return info;
}

// A knowledge index of exactly `chars` characters (mixed ASCII and Chinese) with headings,
// entries and a prose line.
std::string make_index(size_t chars) {
  // The loop stops at the first heading or entry that would leave fewer than 40 characters free.
  // Each piece that was added therefore kept the text at most chars − 40. The closing "\n-
  // [Last](last.md) — " takes 21 characters, so at least 19 'x' characters pad the text to exactly
  // `chars`. This holds for sizes that leave room for the header, such as 8000 and 8001.
  std::string text = "# Knowledge index\n\nPages of the team, newest last.\n\n## Sources";
  for (int i = 0;; ++i) {
    // Every 25th iteration (i = 24, 49, …) first adds a "## 分类 n" heading, numbered 1, 2, …, so
    // the index has sections as well as entries.
    if (i % 25 == 24) {
      std::string heading = "\n## 分类 " + std::to_string(i / 25 + 1);
      if (utf8::length(text) + utf8::length(heading) + 40 > chars) break;
      text += heading;
    }
    std::string entry = "\n- [页面 " + std::to_string(i) + " Title](sources/page-" +
                        std::to_string(i) + ".md) — summary of page " + std::to_string(i);
    if (utf8::length(text) + utf8::length(entry) + 40 > chars) break;
    text += entry;
  }
  std::string last = "\n- [Last](last.md) — ";
  text += last;
  // The padding is counted in characters as utf8::length counts them, so the multi-byte Chinese
  // and "—" text earlier does not throw off the total.
  text += std::string(chars - utf8::length(text), 'x');
  return text;
}

// Members are initialised in declaration order. `root` must come first because `ws` and
// `workspace_dir` are derived from it.
struct GoldenWorld {
  TempDataRoot root;
  fs::path ws = root.workspace();
  PromptInputs inputs;
  std::string workspace_dir = ws.string();
};

struct GoldenCase {
  const char* name;
  std::function<void(GoldenWorld&, bool en)> setup;
};

// Each name becomes the golden file <name>.<language>.md. The compaction test below shows that
// make_index(8001) is compacted with nothing dropped; index_8000 is one character shorter.
const GoldenCase kGoldenCases[] = {
    {"empty", [](GoldenWorld&, bool) {}},
    {"project_symlink",
     [](GoldenWorld& w, bool en) {
       // An ASSERT failure inside the lambda only returns from the lambda. The test loop detects
       // it afterwards with HasFatalFailure.
       ASSERT_TRUE(ensure_workspace(w.workspace_dir, /*create_templates=*/false));
       write_text(w.ws / "knowledge" / "index.md",
                  "## Concepts\n- [RAG](concepts/rag.md) — retrieval");
       // project_dir names the workspace itself through a symlink, with a trailing slash.
       // WorkspaceSection.ProjectModeFollowsTheRealPath shows that such a path does not count as
       // project mode.
       fs::create_directory_symlink(w.ws, w.root.root() / "ws-link");
       w.inputs.tools = {"read", "memory_search", "memory_get"};
       w.inputs.has_memory_manager = true;
       w.inputs.project_dir = (w.root.root() / "ws-link").string() + "/";
       w.inputs.context_files = sample_context(en);
     }},
    {"project_dir",
     [](GoldenWorld& w, bool en) {
       ASSERT_TRUE(ensure_workspace(w.workspace_dir, /*create_templates=*/false));
       fs::create_directories(w.root.root() / "project");
       w.inputs.tools = {"read", "memory_get"};
       w.inputs.has_memory_manager = true;
       w.inputs.project_dir = (w.root.root() / "project").string();
       w.inputs.context_files = sample_context(en);
       w.inputs.permission_mode = "workspace-write";
       w.inputs.describe_mode = echo_permissions();
     }},
    {"index_8000",
     [](GoldenWorld& w, bool) { write_text(w.ws / "knowledge" / "index.md", make_index(8000)); }},
    {"index_8001",
     [](GoldenWorld& w, bool) { write_text(w.ws / "knowledge" / "index.md", make_index(8001)); }},
    {"teammates",
     [](GoldenWorld& w, bool en) { w.inputs.runtime_info = sample_runtime(w.ws, en); }},
    {"all_sections",
     [](GoldenWorld& w, bool en) {
       ASSERT_TRUE(ensure_workspace(w.workspace_dir, /*create_templates=*/false));
       write_text(w.ws / "knowledge" / "index.md", "- [Kiv](entities/kiv.md) — our product");
       // The list mixes known tools, unknown ones, a case variant ("Zeta" next to "zeta_lookup")
       // and a duplicate "bash". This exercises the ordering and deduplication shown in
       // ToolingSection.
       w.inputs.tools = {"zeta_lookup", "bash",          "Zeta", "read",      "subagent",
                         "alpha",       "memory_search", "bash", "web_fetch", "edit"};
       // `static` keeps the object alive after setup returns, because inputs keeps only its
       // address until build runs. Both languages use this one object.
       static FakeSkills skills([]() -> Result<std::string> { return std::string(kSkillsText); });
       w.inputs.skill_manager = &skills;
       w.inputs.has_memory_manager = true;
       w.inputs.permission_mode = "read-only";
       w.inputs.describe_mode = echo_permissions();
       // The website callback gets the workspace path and returns lines ending in a blank one. In
       // the prompt they are inserted after the workspace section.
       w.inputs.website_prompt = [](const std::string& ws) -> Result<std::vector<std::string>> {
         return std::vector<std::string>{"**网站发布**: `" + ws + "/websites/` 对外公开", ""};
       };
       w.inputs.context_files = sample_context(en);
       w.inputs.runtime_info = sample_runtime(w.ws, en);
     }},
};

// Every case and language gets a new GoldenWorld, and so its own temporary data root, so no files
// carry over between runs.
TEST(GoldenPrompt, MatchesTheGoldenFiles) {
  for (const auto& c : kGoldenCases) {
    for (const char* language : {"en", "zh"}) {
      SCOPED_TRACE(std::string(c.name) + "." + language);
      GoldenWorld world;
      world.inputs.today = "2026-03-15";
      c.setup(world, std::string(language) == "en");
      // A fatal failure in setup ends the whole test here, so the remaining cases and languages
      // are not run.
      if (::testing::Test::HasFatalFailure()) return;
      auto prompt = PromptBuilder(world.workspace_dir, language).build(world.inputs);
      ASSERT_TRUE(prompt) << prompt.error().message;
      // The temporary folder differs on every run. Replacing it with "$ROOT" makes the prompt,
      // including paths reached through the symlink, comparable byte for byte.
      expect_golden(std::string(c.name) + "." + language + ".md",
                    replace_all(*prompt, world.root.root().string(), "$ROOT"));
    }
  }
}

TEST(GoldenPrompt, IndexSizesAreExact) {
  // The golden index cases depend on these exact sizes, so make_index is checked on its own.
  EXPECT_EQ(utf8::length(make_index(8000)), 8000u);
  EXPECT_EQ(utf8::length(make_index(8001)), 8001u);
}

// ---- Time ----

std::string utc_date(const Clock& clock) {
  // The date is taken from the given clock's wall time and formatted in UTC by gmtime_r, not in
  // local time. "YYYY-MM-DD" plus its terminator needs 11 of the 16 bytes.
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

TEST(PromptBuilder, ByteIdenticalThroughoutOneDay) {
  using namespace std::chrono;
  TempDataRoot root;
  testing_support::FakeClock clock;
  // This advance puts the fake clock at 00:00:01 UTC on 2026-03-15, given that it starts at the
  // epoch, as the local-date test below also assumes.
  clock.advance(duration_cast<Clock::Duration>(sys_days{year{2026} / 3 / 15}.time_since_epoch() +
                                               seconds(1)));

  PromptInputs inputs;
  inputs.tools = {"read", "memory_get", "time"};
  inputs.has_memory_manager = true;
  inputs.runtime_info.get_current_time = [&]() -> Result<CurrentTime> {
    return CurrentTime{utc_date(clock), "Sunday", "UTC"};
  };
  inputs.runtime_info.model = "m";
  // `today` is refreshed from the clock before each build. A failed build returns its error
  // message, so the comparisons below still show what went wrong.
  auto build = [&] {
    inputs.today = utc_date(clock);
    auto p = build_agent_system_prompt(root.workspace().string(), "en", inputs);
    return p ? *p : p.error().message;
  };

  const std::string morning = build();
  // The builds run at 00:00:01, 12:00:01 and, after a further 11:59:58, at 23:59:59. All three
  // must produce the same bytes.
  clock.advance(hours(12));
  const std::string noon = build();
  clock.advance(hours(11) + minutes(59) + seconds(58));  // 23:59:59
  const std::string night = build();
  EXPECT_EQ(morning, noon);
  EXPECT_EQ(morning, night);
  EXPECT_TRUE(has(morning, "Current date: 2026-03-15 Sunday (UTC)"));
  EXPECT_TRUE(has(morning, "today is `memory/2026-03-15.md`"));

  // Two more seconds give 00:00:01 on 2026-03-16.
  clock.advance(seconds(2));  // the next day
  const std::string tomorrow = build();
  EXPECT_NE(tomorrow, morning);
  // Mapping the new date back to the old one reproduces the morning prompt, so the date is the
  // only thing that changed. The weekday stays "Sunday" because the getter hard-codes it.
  EXPECT_EQ(replace_all(tomorrow, "2026-03-16", "2026-03-15"), morning);
}

TEST(PromptBuilder, LocalDateFormat) {
  testing_support::FakeClock clock;
  // 365 days after a start at the epoch is 1971-01-01 00:00 UTC. local_date uses the machine's
  // time zone, so the accepted answers span the dates around that instant.
  clock.advance(std::chrono::hours(24 * 365));
  const std::string d = local_date(clock);
  ASSERT_EQ(d.size(), 10u);
  EXPECT_TRUE(d == "1970-12-31" || d == "1971-01-01" || d == "1971-01-02") << d;
}

// ---- Sections ----

TEST(ToolingSection, KnownToolsFirstThenTheRestInCodePointOrder) {
  const auto lines =
      build_tooling_section({"zeta_lookup", "Zeta", "alpha", "bash", "read", "Zeta"}, "en");
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[2], "Available tools (names are case-sensitive, call exactly as listed):");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 9),
            (std::vector<std::string>{"- read: read file content", "- bash: run shell commands",
                                      "- Zeta", "- alpha", "- zeta_lookup", ""}));
  EXPECT_TRUE(build_tooling_section({}, "en").empty());
}

TEST(ToolingSection, SubagentRuleExactlyWithTheSubagentTool) {
  struct Case {
    std::vector<std::string> tools;
    const char* language;
    const char* rule;
    bool present;
  };
  // The rule depends on the exact, case-sensitive tool name "subagent". "Subagent" does not
  // trigger it, in either language.
  const Case cases[] = {
      {{"read", "subagent"}, "en", "- Hand a self-contained task that needs deep research", true},
      {{"read"}, "en", "- Hand a self-contained task", false},
      {{"subagent"}, "zh", "- 需要深度调研或大范围信息采集的独立任务，交给 `subagent`", true},
      {{"Subagent"}, "zh", "- 需要深度调研", false},
  };
  for (const auto& c : cases) {
    const auto lines = build_tooling_section(c.tools, c.language);
    // The last tool name labels a failing case; it is enough to tell the four cases apart.
    EXPECT_EQ(has(join(lines), c.rule), c.present) << c.tools.back() << " " << c.language;
    EXPECT_EQ(lines.back(), "");
  }
}

TEST(SkillsSection, EndsAtTheListLineWhenThereIsNoSkillsText) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> answer;
    const char* log;
  };
  // Whitespace-only text counts as empty. An error result and a thrown exception are both logged
  // and swallowed. In all three cases the section still ends at the "Available skills:" line.
  const Case cases[] = {
      {"empty", [] { return Result<std::string>(" \n "); },
       "[PromptBuilder] No skills prompt generated - skills_prompt is empty"},
      {"error", [] { return Result<std::string>(fail(ErrorCode::kIo, "disk gone")); },
       "Failed to build skills prompt: disk gone"},
      {"throws", []() -> Result<std::string> { throw std::runtime_error("boom"); },
       "Failed to build skills prompt: boom"},
  };
  for (const auto& c : cases) {
    FakeSkills skills(c.answer);
    std::vector<std::string> lines;
    const std::string log =
        captured_log([&] { lines = build_skills_section(&skills, {"Read"}, "en"); });
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "Available skills:") << c.name;
    EXPECT_TRUE(has(log, c.log)) << c.name << ": " << log;
    // The instruction names the read tool as it was passed ("Read"), not in a normalised spelling.
    EXPECT_TRUE(has(join(lines), "read its SKILL.md with `Read`")) << "the tool's own spelling";
  }
  // With no skill manager there is no skills section at all.
  EXPECT_TRUE(build_skills_section(nullptr, {"read"}, "en").empty());
}

TEST(MemorySection, NeedsAManagerAndAMemoryTool) {
  // The section needs both the manager flag and a memory tool such as memory_get. Plain "read" and
  // "write" do not count.
  EXPECT_TRUE(build_memory_section(true, {"read", "write"}, "en", "/ws", "", "2026-03-15").empty());
  EXPECT_TRUE(build_memory_section(false, {"memory_get"}, "en", "/ws", "", "2026-03-15").empty());
  EXPECT_FALSE(build_memory_section(true, {"memory_get"}, "zh", "/ws", "", "2026-03-15").empty());
}

TEST(KnowledgeSection, IndexPresenceDecides) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  const std::string w = ws.string();
  // A missing index.md gives no section. An index with only whitespace gives the section with its
  // query instructions but no index listing.
  EXPECT_TRUE(build_knowledge_section(w, "en", "").empty()) << "no index.md";

  write_text(ws / "knowledge" / "index.md", "  \n");
  std::string text = join(build_knowledge_section(w, "en", ""));
  EXPECT_TRUE(has(text, "## 📚 Knowledge"));
  EXPECT_FALSE(has(text, "Current knowledge index"));
  EXPECT_TRUE(has(text, "**How to query**"));

  // The byte 0xFF never occurs in valid UTF-8, so the section is dropped instead of quoting the
  // file.
  write_text(ws / "knowledge" / "index.md", "- [A](a.md) \xff");
  EXPECT_TRUE(build_knowledge_section(w, "en", "").empty()) << "not UTF-8";

  write_text(ws / "knowledge" / "index.md", "- [A](a.md)");
  EXPECT_FALSE(build_knowledge_section(w, "en", "").empty());
  // The global "knowledge" setting overrides the presence of a valid index.
  conf().set("knowledge", false);
  EXPECT_TRUE(build_knowledge_section(w, "en", "").empty()) << "knowledge switched off";
}

// The index's text and its compacted form are kept between builds: every change of the file shows
// in the next build.
TEST(KnowledgeSection, AChangedIndexShowsInTheNextBuild) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  const fs::path file = ws / "knowledge" / "index.md";
  // Large enough to be compacted; `tag` names every entry.
  auto index_of = [](char tag) {
    std::string text = "# Index";
    for (int i = 0; i < 1200; ++i) {
      char entry[64];
      std::snprintf(entry, sizeof(entry), "\n- [%c %04d](e.md) — a summary", tag, i);
      text += entry;
    }
    return text;
  };
  // Ageing sets the file's write time one hour back, so the following same-size rewrite carries a
  // clearly different write time.
  auto age = [&] {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  auto section = [&] { return join(build_knowledge_section(ws.string(), "en", "")); };

  write_text(file, index_of('A'));
  age();
  EXPECT_TRUE(has(section(), "- [A 0000](e.md)"));
  EXPECT_TRUE(has(section(), "- [A 0000](e.md)"));
  write_text(file, index_of('B'));  // the same size
  EXPECT_TRUE(has(section(), "- [B 0000](e.md)"));
  // Ageing B puts its write time near the time A had been given. The section must still show B,
  // not the text kept from A.
  age();
  EXPECT_TRUE(has(section(), "- [B 0000](e.md)"));
  EXPECT_FALSE(has(section(), "- [A 0000](e.md)"));
  write_text(file, "- [C](c.md)");
  EXPECT_TRUE(has(section(), "- [C](c.md)"));
  EXPECT_FALSE(has(section(), "Entry"));
  fs::remove(file);
  // After the file is removed, no text kept from an earlier build may be shown.
  EXPECT_TRUE(section().empty());
}

TEST(KnowledgeSection, AgentWithoutOwnKnowledgeIsPointedAtTheSharedFolder) {
  TempDataRoot root;
  const fs::path shared = root.workspace();
  const fs::path alpha = root.root() / "elsewhere" / "alpha";
  // Agent alpha's workspace lies outside the shared default workspace. Until alpha has its own
  // knowledge folder, paths point at the shared one with an absolute path.
  auto reg = AgentRegistry::create({AgentProfile{.id = "default", .workspace = shared},
                                    AgentProfile{.id = "alpha", .workspace = alpha}},
                                   "default", shared);
  ASSERT_TRUE(reg) << reg.error().message;
  // The registry is set globally, so knowledge_base_path and the section builders below resolve
  // alpha through it.
  set_agent_registry(*reg);
  fs::create_directories(alpha);
  write_text(shared / "knowledge" / "index.md", "- [A](a.md)");

  const std::string kb = (shared / "knowledge").string();
  EXPECT_EQ(knowledge_base_path(alpha.string(), ""), kb);
  EXPECT_TRUE(
      has(join(build_knowledge_section(alpha.string(), "en", "")), "knowledge base `" + kb + "/`"));
  EXPECT_TRUE(
      has(join(build_memory_section(true, {"memory_get"}, "en", alpha.string(), "", "2026-03-15")),
          "- `" + kb + "/`: structured knowledge base"));
  // Its own knowledge folder, once made, is named relatively again.
  fs::create_directories(alpha / "knowledge");
  // Once alpha/knowledge exists, the relative "knowledge" is returned, as it always is for the
  // default agent.
  EXPECT_EQ(knowledge_base_path(alpha.string(), ""), "knowledge");
  EXPECT_EQ(knowledge_base_path(shared.string(), ""), "knowledge");
}

TEST(KnowledgeIndex, EntryLines) {
  struct Case {
    const char* line;
    const char* match;
  };
  // An entry is one bullet, "-" or "*", followed by a space or tab, then "[title](path)" with
  // neither part empty and nothing between "]" and "(". Leading whitespace and any text after ")"
  // are cut off. Anything else gives an empty match.
  const Case cases[] = {
      {"- [Title](path.md) — summary", "- [Title](path.md)"},
      {"   * [页面](a/b.md)", "* [页面](a/b.md)"},
      {"\t-\t[T](p)x", "-\t[T](p)"},
      {"-[T](p)", ""},
      {"- [](p)", ""},
      {"- [T]()", ""},
      {"- [T] (p)", ""},
      {"- [T](p", ""},
      {"+ [T](p)", ""},
      {"## [T](p)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(match_index_entry(c.line), c.match) << c.line;
}

TEST(KnowledgeIndex, CompactionKeepsHeadingsAndLinksWithinTheBudget) {
  const std::string small = "- [A](a.md) — x";
  // An index under the compaction threshold is returned unchanged, with `compacted` false.
  EXPECT_EQ(compact_knowledge_index(small).text, small);
  EXPECT_FALSE(compact_knowledge_index(small).compacted);

  // Past the budget: each entry costs 21 characters ("- [Entry 0000](e.md)" + 1).
  std::string big = "# Index\nsome prose that is dropped";
  for (int i = 0; i < 1200; ++i) {
    char entry[64];
    std::snprintf(entry, sizeof(entry), "\n- [Entry %04d](e.md) — a summary to drop", i);
    big += entry;
    // The heading comes after entry 999, beyond the cut at 952, so it must not appear.
    if (i == 999) big += "\n## Late heading";
  }
  const CompactedIndex c = compact_knowledge_index(big);
  EXPECT_TRUE(c.compacted);
  // Entry descriptions and prose lines are stripped: only headings and "- [title](path)" lines are
  // kept.
  EXPECT_EQ(c.text.rfind("# Index\n- [Entry 0000](e.md)\n- [Entry 0001](e.md)", 0), 0u);
  EXPECT_FALSE(has(c.text, "summary"));
  EXPECT_FALSE(has(c.text, "prose"));
  // Adding 1 on both sides leaves this equivalent to length ≤ INDEX_MAX_CHARS.
  EXPECT_LE(utf8::length(c.text) + 1, INDEX_MAX_CHARS + 1);
  // 8 characters for "# Index", then 952 entries fit in the remaining 19992.
  const size_t kept = 952;
  EXPECT_TRUE(has(c.text, "- [Entry 0951](e.md)"));
  EXPECT_FALSE(has(c.text, "- [Entry 0952](e.md)"));
  EXPECT_FALSE(has(c.text, "Late heading"));
  EXPECT_EQ(c.omitted, 1200 - kept) << "headings are not counted";

  // Compacted but nothing dropped: no "more entries" clause.
  TempDataRoot root;
  const fs::path ws = root.workspace();
  // make_index(8001) is compacted, yet all its titles fit, so the note carries no count. The big
  // index reports its 248 omitted entries in both languages.
  write_text(ws / "knowledge" / "index.md", make_index(8001));
  const std::string en = join(build_knowledge_section(ws.string(), "en", ""));
  EXPECT_TRUE(has(en, "only titles are listed here. `read` `knowledge/index.md`"));
  write_text(ws / "knowledge" / "index.md", big);
  EXPECT_TRUE(has(join(build_knowledge_section(ws.string(), "en", "")),
                  "only titles are listed here, 248 more entries are not listed."));
  EXPECT_TRUE(has(join(build_knowledge_section(ws.string(), "zh", "")),
                  "此处只列出标题，另有 248 条未列出。"));
}

TEST(WorkspaceSection, ProjectModeFollowsTheRealPath) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  fs::create_directories(ws);
  fs::create_directory_symlink(ws, root.root() / "link");
  const std::string w = ws.string();
  // Project mode needs a project_dir whose real path differs from the workspace. An empty value, a
  // symlink to the workspace and "w/./" all resolve to the workspace. The "project" path is never
  // created and still counts as a different directory.
  EXPECT_FALSE(is_project_mode(w, ""));
  EXPECT_FALSE(is_project_mode(w, (root.root() / "link").string()));
  EXPECT_FALSE(is_project_mode(w + "/", w + "/./"));
  EXPECT_TRUE(is_project_mode(w, (root.root() / "project").string()));
  // In project mode the prefix is the workspace with a single trailing slash ("w//" becomes "w/").
  // Otherwise it is empty.
  EXPECT_EQ(state_path_prefix(w + "//", (root.root() / "project").string()), w + "/");
  EXPECT_EQ(state_path_prefix(w, (root.root() / "link").string()), "");

  // With the boolean argument false, the section has no auto-loaded-files line and no
  // communication norms, as the assertion messages say.
  const std::string plain = join(build_workspace_section(w, "en", false, ""));
  EXPECT_TRUE(has(plain, "Your working directory is: `" + w + "`"));
  EXPECT_FALSE(has(plain, "files already auto-loaded")) << "a sub-agent loads no context files";
  EXPECT_FALSE(has(plain, "Communication norms"));
  const std::string project =
      join(build_workspace_section(w, "en", false, (root.root() / "project").string()));
  EXPECT_TRUE(has(project, "**project directory**"));
  EXPECT_FALSE(has(project, "Files already auto-loaded"));
}

TEST(PermissionSection, AskedWithTheSessionDirectoryAndFailsQuietly) {
  TempDataRoot root;
  const std::string w = root.workspace().string();
  PromptInputs inputs;
  inputs.permission_mode = "workspace-write";
  inputs.describe_mode = echo_permissions();
  // The permission callback receives the language exactly as given ("zh-Hant"), while the builder
  // picks the Chinese skeleton for it.
  auto p = build_agent_system_prompt(w, "zh-Hant", inputs);
  ASSERT_TRUE(p);
  EXPECT_TRUE(has(*p, "mode=workspace-write language=zh-Hant cwd=`" + w + "`"));
  EXPECT_TRUE(has(*p, "## 🌐 回复语言")) << "zh-Hant selects the Chinese skeleton";

  inputs.project_dir = "/srv/project";
  // A project directory replaces the workspace as the cwd passed to the permission callback.
  EXPECT_TRUE(has(*build_agent_system_prompt(w, "en", inputs), "cwd=`/srv/project`"));

  inputs.permission_mode = "full-access";
  EXPECT_FALSE(has(*build_agent_system_prompt(w, "en", inputs), "Permissions"));

  inputs.permission_mode = "read-only";
  inputs.describe_mode = [](std::string_view, std::string_view,
                            const std::string&) -> Result<std::vector<std::string>> {
    throw std::runtime_error("policy unavailable");
  };
  // The result is filled inside the capture lambda so the exception's log output stays out of the
  // test output.
  std::optional<Result<std::string>> built;
  captured_log([&] { built = build_agent_system_prompt(w, "en", inputs); });
  // A throwing permission callback only drops its section; the rest of the prompt is still built.
  ASSERT_TRUE(*built);
  EXPECT_FALSE(has(**built, "Permissions"));
  EXPECT_TRUE(has(**built, "## 🌐 Response language"));
}

TEST(CloudWebsiteLines, FollowTheWorkspaceSectionOrNothing) {
  TempDataRoot root;
  const std::string w = root.workspace().string();
  PromptInputs inputs;
  inputs.website_prompt = [](const std::string& ws) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"site of " + ws, ""};
  };
  auto p = build_agent_system_prompt(w, "en", inputs);
  ASSERT_TRUE(p);
  // The website lines must follow the workspace section's last line directly and come just before
  // the response-language heading.
  EXPECT_TRUE(has(*p, "`ls .` first\n\nsite of " + w + "\n\n## 🌐 Response language"));
  inputs.website_prompt = [](const std::string&) -> Result<std::vector<std::string>> {
    return fail(ErrorCode::kNetwork, "no domain");
  };
  // A failing website callback leaves no website lines at all.
  EXPECT_FALSE(has(*build_agent_system_prompt(w, "en", inputs), "site of"));
}

TEST(RuntimeSection, Entries) {
  struct Case {
    const char* name;
    std::function<void(RuntimeInfo&)> set;
    std::vector<std::string> expected;
  };
  // The heading appears once any field is set, even one that does not produce a line, such as
  // agent_id. A channel equal to the console channel is hidden, but a list of channels is shown
  // whole, web included. A getter result wins over the static model, and a throwing getter falls
  // back to it. A failing time getter leaves out the date.
  const Case cases[] = {
      {"nothing usable still gives the heading",
       [](RuntimeInfo& r) { r.agent_id = "nova"; },
       {"## ⚙️ Runtime info", ""}},
      {"web alone is not shown",
       [](RuntimeInfo& r) {
         r.model = "m1";
         r.channel = "web";
         r.console_channel = "web";
       },
       {"## ⚙️ Runtime info", "", "Runtime: model=m1", ""}},
      {"several channels are shown whole",
       [](RuntimeInfo& r) {
         r.channel = "web, feishu";
         r.console_channel = "web";
         r.workspace = "/ws";
       },
       {"## ⚙️ Runtime info", "", "Runtime: workspace=/ws | channel=web, feishu", ""}},
      {"a failing model getter falls back to the model",
       [](RuntimeInfo& r) {
         r.model = "fallback";
         r.get_model = []() -> Result<std::string> { throw std::runtime_error("gone"); };
       },
       {"## ⚙️ Runtime info", "", "Runtime: model=fallback", ""}},
      {"the getter wins",
       [](RuntimeInfo& r) {
         r.model = "static";
         r.get_model = []() -> Result<std::string> { return std::string("live"); };
       },
       {"## ⚙️ Runtime info", "", "Runtime: model=live", ""}},
      {"a failing time getter leaves the date out",
       [](RuntimeInfo& r) {
         r.get_current_time = []() -> Result<CurrentTime> {
           return fail(ErrorCode::kInternal, "no clock");
         };
       },
       {"## ⚙️ Runtime info", ""}},
  };
  for (const auto& c : cases) {
    RuntimeInfo info;
    c.set(info);
    std::vector<std::string> lines;
    captured_log([&] { lines = build_runtime_section(info, "en"); });
    EXPECT_EQ(lines, c.expected) << c.name;
  }
  // An entirely default RuntimeInfo gives no section at all, not even the heading.
  EXPECT_TRUE(build_runtime_section(RuntimeInfo{}, "en").empty());
  RuntimeInfo zh;
  zh.model = "m";
  zh.workspace = "/ws";
  zh.channel = "qq";
  // The Chinese line keeps the same order of fields: model, workspace, channel.
  EXPECT_EQ(build_runtime_section(zh, "zh")[2], "运行时: 模型=m | 工作空间=/ws | 渠道=qq");
}

TEST(TeamSection, RosterEdgeCases) {
  auto roster = [](std::vector<Teammate> mates) {
    return [mates]() -> Result<std::vector<Teammate>> { return mates; };
  };
  RuntimeInfo info;
  info.agent_name = "Nova";
  // Entries without an id are dropped. When none remain, the section is empty.
  info.get_teammates = roster({{"", "Ghost", "no id"}});
  EXPECT_TRUE(build_team_section(info, "en").empty()) << "no entry with an id";

  info.get_teammates = roster({{"editor", "", ""}, {"scout", "Scout", "finds sources"}});
  auto lines = build_team_section(info, "en");
  // The agent is named by its name alone when it has no id. With an id and no name, the id stands
  // in for the name, as in "nova(@nova)".
  EXPECT_EQ(lines[2], "You are Nova. Also in this conversation:") << "no id: the name alone";
  // A teammate without a name is shown by its id. A description is added with " — " in English and
  // "：" in Chinese.
  EXPECT_EQ(lines[4], "- editor(@editor)");
  EXPECT_EQ(lines[5], "- Scout(@scout) — finds sources");
  info.agent_id = "nova";
  info.agent_name = "";
  lines = build_team_section(info, "zh");
  EXPECT_EQ(lines[2], "你是 nova(@nova)。同在这个会话里的还有：");
  EXPECT_EQ(lines[5], "- Scout(@scout)：finds sources");

  info.get_teammates = []() -> Result<std::vector<Teammate>> {
    return fail(ErrorCode::kNotFound, "no session");
  };
  // A failing roster is logged and yields no section.
  const std::string log =
      captured_log([&] { EXPECT_TRUE(build_team_section(info, "en").empty()); });
  EXPECT_TRUE(has(log, "[PromptBuilder] Failed to resolve teammates: no session"));
}

TEST(ContextFilesSection, SoulLinesOnlyWithAnAgentFile) {
  // The soul lines follow an agent file found by file name regardless of case and folder
  // ("sub/Agent.md"). Without one, the section is just the heading, the intro and each file under
  // its own "## name" heading.
  const auto with = build_context_files_section({{"sub/Agent.md", "x"}}, "en");
  EXPECT_TRUE(has(join(with), "**`AGENT.md` is your soul file** 🪞"));
  const auto without = build_context_files_section({{"USER.md", "u"}}, "en");
  EXPECT_EQ(without, (std::vector<std::string>{"# 📋 Project context", "",
                                               "The following project context files have been "
                                               "loaded:",
                                               "", "## USER.md", "", "u", ""}));
  EXPECT_TRUE(build_context_files_section({}, "en").empty());
}

TEST(ResponseLanguage, AlwaysLastInEitherSkeleton) {
  TempDataRoot root;
  // "fr" also checks that a language without its own skeleton still ends with the
  // response-language section.
  for (const char* language : {"en", "zh", "fr"}) {
    auto p = build_agent_system_prompt(root.workspace().string(), language, PromptInputs{});
    ASSERT_TRUE(p);
    const auto last = build_response_language_section(language);
    // The size check comes first: without it, the subtraction would wrap around and compare would
    // throw for a prompt shorter than the section.
    EXPECT_TRUE(p->size() >= join(last).size() &&
                p->compare(p->size() - join(last).size(), std::string::npos, join(last)) == 0)
        << language;
  }
  EXPECT_EQ(build_response_language_section("zh")[2],
            "默认使用与用户输入相同的语言回复，除非用户明确要求使用其他语言。");
}

}  // namespace
}  // namespace kiv::prompt

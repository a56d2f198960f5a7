// Sub-agent settings, templates, task collection and the reports of spawns and delegations.
#include "agent/tools/subagent/subagent_templates.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/protocol/team_reports.h"
#include "agent/tools/subagent/subagent_runner.h"
#include "agent/tools/subagent/subagent_settings.h"
#include "agent/tools/subagent/subagent_tool.h"
#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using json = nlohmann::json;
using testing_support::captured_log;
using testing_support::TempDataRoot;

// One row of the settings table: the section stored under "subagent", the settings expected back,
// and a fragment the captured log must contain. An empty log_part means no "[SubAgent]" line may
// appear at all.
struct SettingsCase {
  const char* name;
  json section;
  SubagentSettings expected;
  const char* log_part;  // "" = no warning expected
};

// Each bad key falls back on its own while valid keys beside it survive. For example,
// max_concurrent=11 with max_depth=3 gives {true, 3, 3, 300}: the depth is kept and only
// concurrency reverts to 3.
TEST(SubagentSettingsTest, ReadsBoundedKeysAndFallsBackPerKey) {
  const SettingsCase cases[] = {
      {"absent", json(nullptr), {}, ""},
      {"false", json(false), {}, ""},
      {"list", json::array({1}), {}, "[SubAgent] 'subagent' config must be an object; ignoring"},
      {"values",
       json{{"enabled", false}, {"max_depth", 2}, {"max_concurrent", 5}, {"timeout_seconds", 12.5}},
       {false, 2, 5, 12.5},
       ""},
      {"concurrency 0",
       json{{"max_concurrent", 0}},
       {},
       "[SubAgent] max_concurrent=0 out of range [1, 10]; using 3"},
      {"concurrency 11",
       json{{"max_concurrent", 11}, {"max_depth", 3}},
       {true, 3, 3, 300},
       "[SubAgent] max_concurrent=11 out of range [1, 10]; using 3"},
      {"timeout 5",
       json{{"timeout_seconds", 5}},
       {},
       "[SubAgent] timeout_seconds=5 out of range [10.0, 3600.0]; using 300.0"},
      {"depth two", json{{"max_depth", "two"}}, {}, "[SubAgent] Invalid 'max_depth'; using 1"},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data root per row stops a section stored by an earlier row from reaching the next
    // one.
    TempDataRoot root;
    // A null section leaves the key unset, which is the "absent" row. false and the array are
    // stored as they are.
    if (!c.section.is_null()) conf().set("subagent", c.section);
    SubagentSettings settings;
    // from_config runs inside captured_log, so its warnings can be checked below.
    const std::string log = captured_log([&] { settings = SubagentSettings::from_config(); });
    EXPECT_EQ(settings.enabled, c.expected.enabled);
    EXPECT_EQ(settings.max_depth, c.expected.max_depth);
    EXPECT_EQ(settings.max_concurrent, c.expected.max_concurrent);
    EXPECT_DOUBLE_EQ(settings.timeout_seconds, c.expected.timeout_seconds);
    // *c.log_part is zero only for the empty string, which selects the branch that demands
    // silence.
    if (*c.log_part) {
      EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("[SubAgent]"), std::string::npos) << log;
    }
  }
}

TEST(SubagentTemplatesTest, ParsesFrontMatterAndRefusesIncompleteFiles) {
  // The third argument becomes the source. The second is used as the name only when the front
  // matter has none, as the "listed" case shows.
  auto parsed = parse_template(
      "---\nname: reviewer\ndescription: Reviews diffs\ntools: read, ls\n---\n\n  Review it.\n",
      "file", "/x/reviewer.md");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "reviewer");
  EXPECT_EQ(parsed->description, "Reviews diffs");
  // The blank line and the leading and trailing spaces around the body are stripped before it is
  // stored as the prompt.
  EXPECT_EQ(parsed->prompt, "Review it.");
  EXPECT_EQ(parsed->tools, (std::vector<std::string>{"read", "ls"}));
  EXPECT_EQ(parsed->source, "/x/reviewer.md");
  EXPECT_FALSE(parsed->inherits_skills());

  auto listed =
      parse_template("---\ndescription: d\ntools:\n  - read\n  - time\n---\nBody", "fallback", "f");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->name, "fallback");
  EXPECT_EQ(listed->tools, (std::vector<std::string>{"read", "time"}));

  // A tools value that is neither a list nor a string, here the number 7, is accepted and makes
  // the template allow every tool.
  auto all = parse_template("---\ndescription: d\ntools: 7\n---\nBody", "n", "f");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->allows_all_tools());

  // A line YAML cannot read still gives its plain "key: value".
  auto plain = parse_template("---\ndescription: a: b: c\n---\nBody", "n", "f");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->description, "a: b: c");

  // Both are refused: the first has no "---" front matter, and the second has a description but a
  // body of only whitespace.
  EXPECT_FALSE(parse_template("Just a body without front matter", "n", "f"));
  EXPECT_FALSE(parse_template("---\ndescription: d\n---\n   \n", "n", "f"));
}

TEST(SubagentTemplatesTest, LoadsWorkspaceFilesOverTheBuiltIns) {
  TempDataRoot root;
  // The folder holds an override of the built-in "explore", README files in two spellings, a file
  // with no front matter, a non-.md file, and two files that declare the same name.
  const std::filesystem::path folder = root.workspace() / "subagents";
  testing_support::write_text(folder / "explore.md", "---\ndescription: Mine\n---\nLook around.");
  testing_support::write_text(folder / "README.md", "---\ndescription: guide\n---\nNever read.");
  testing_support::write_text(folder / "Readme.MD", "x");
  testing_support::write_text(folder / "broken.md", "no front matter");
  testing_support::write_text(folder / "notes.txt", "---\ndescription: t\n---\nx");
  testing_support::write_text(folder / "a.md", "---\nname: twin\ndescription: first\n---\nA");
  // Both a.md and b.md declare "twin". The expectation below is that b.md's description wins.
  testing_support::write_text(folder / "b.md", "---\nname: twin\ndescription: second\n---\nB");

  std::string log;
  SubagentTemplateMap templates;
  log = captured_log([&] { templates = load_templates(root.workspace().string()); });
  std::vector<std::string> names;
  for (const auto& entry : templates) names.push_back(entry.first);
  // Only explore, the built-in general-purpose and twin come back, in key order. broken.md, the
  // README files and notes.txt add nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"explore", "general-purpose", "twin"}));
  EXPECT_EQ(templates["explore"].description, "Mine");
  EXPECT_EQ(templates["explore"].source, (folder / "explore.md").string());
  EXPECT_EQ(templates["twin"].description, "second");
  // Built-ins carry the literal source "builtin", while workspace templates carry their full file
  // path.
  EXPECT_EQ(templates["general-purpose"].source, "builtin");
  EXPECT_NE(log.find("[SubAgent] Ignoring " + (folder / "broken.md").string() +
                     ": a template needs a 'description' in its frontmatter and a non-empty body"),
            std::string::npos)
      << log;
  // README files, in any letter case, are skipped without a log line, unlike broken.md, which is
  // reported.
  EXPECT_EQ(log.find("README"), std::string::npos);
  EXPECT_EQ(log.find("Readme"), std::string::npos);

  // A type the map lacks runs with the default.
  EXPECT_EQ(choose_template(templates, std::string("nope")).name, "general-purpose");
  EXPECT_EQ(choose_template(templates, std::nullopt).name, "general-purpose");
  EXPECT_EQ(choose_template(templates, std::string("twin")).name, "twin");
}

class NamedTool : public ClonableTool<NamedTool> {
 public:
  explicit NamedTool(std::string name) { set_name(std::move(name)); }
};

// Lists the tools' names in their given order, for comparison with expected vectors.
std::vector<std::string> names_of(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const ToolPtr& tool : tools) out.push_back(tool->name());
  return out;
}

// The expectations show that send, subagent, scheduler, env_config and evolution_undo never reach
// a sub-agent, even when named explicitly, while agent_delegate does.
TEST(SubagentTemplatesTest, SelectsToolsWithoutTheBlockedOnes) {
  std::vector<ToolPtr> parent;
  for (const char* name : {"send", "ls", "bash", "subagent", "read", "scheduler", "env_config",
                           "evolution_undo", "agent_delegate"})
    parent.push_back(std::make_shared<NamedTool>(name));
  SubagentTemplate narrow;
  narrow.tools = {"read", "ls", "missing"};
  // The result keeps the parent's order, not the template's, so "ls" comes before "read", and the
  // unknown "missing" is dropped without error.
  EXPECT_EQ(names_of(narrow.select_tools(parent)), (std::vector<std::string>{"ls", "read"}));
  SubagentTemplate only_send;
  only_send.tools = {"send"};
  EXPECT_TRUE(only_send.select_tools(parent).empty());
  // A default template names no tools, which means every parent tool except the blocked ones.
  SubagentTemplate all;
  EXPECT_EQ(names_of(all.select_tools(parent)),
            (std::vector<std::string>{"ls", "bash", "read", "agent_delegate"}));
}

TEST(SubagentRunnerTest, BriefAndWrapUpMoment) {
  SubagentTemplate tmpl;
  tmpl.prompt = "Prompt.";
  // The brief is the template prompt, then "YOUR TASK:" with the trimmed goal, then "CONTEXT:"
  // with the trimmed context. Sections are separated by blank lines.
  EXPECT_EQ(build_subagent_brief(tmpl, {"  find it \n", "  in /tmp  ", std::nullopt}),
            "Prompt.\n\nYOUR TASK:\nfind it\n\nCONTEXT:\nin /tmp");
  // A context of only whitespace leaves out the whole CONTEXT section.
  EXPECT_EQ(build_subagent_brief(tmpl, {"go", " \n", std::nullopt}), "Prompt.\n\nYOUR TASK:\ngo");
  // The three points match the larger of 80% of the budget and the budget minus 60 seconds: 10
  // gives 8, 300 gives 240, and 3600 gives 3540 rather than 2880.
  EXPECT_DOUBLE_EQ(wrap_up_after(10).count(), 8);
  EXPECT_DOUBLE_EQ(wrap_up_after(3600).count(), 3540);
  EXPECT_DOUBLE_EQ(wrap_up_after(300).count(), 240);
}

TEST(SubagentToolTest, CollectsTasks) {
  // Each row pairs tool arguments with the goals expected from collect_subagent_tasks, after
  // trimming and with blank goals dropped.
  struct Case {
    const char* name;
    json args;
    std::vector<std::string> goals;
  } cases[] = {
      {"tasks win over goal",
       json{{"goal", "top"},
            {"tasks", {{{"goal", " a "}}, {{"goal", "b"}, {"subagent_type", " "}}}}},
       {"a", "b"}},
      {"empty tasks fall back to goal", json{{"goal", " top "}, {"tasks", json::array()}}, {"top"}},
      {"tasks without goals give none",
       json{{"goal", "top"}, {"tasks", {{{"context", "c"}}, "text", {{"goal", "  "}}}}},
       {}},
      {"blank goal", json{{"goal", "   "}}, {}},
  };
  // No task carries a subagent_type, so the blank " " in the first row counts as absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> goals;
    for (const SubagentTask& task : collect_subagent_tasks(c.args)) {
      goals.push_back(task.goal);
      EXPECT_FALSE(task.subagent_type);
    }
    EXPECT_EQ(goals, c.goals);
  }
  SubagentTool tool;
  // A single goal leaves the cards to the caller, while a tasks array (two tasks here) makes the
  // tool render its own.
  EXPECT_FALSE(tool.renders_own_cards(json{{"goal", "one"}}));
  EXPECT_TRUE(tool.renders_own_cards(json{{"tasks", {{{"goal", "a"}}, {{"goal", "b"}}}}}));
}

TEST(SubagentToolTest, DescriptionListsTheTypesAndTheLimit) {
  TempDataRoot root;
  // 4 lies within [1, 10], so it is used as it is and shows up as "(up to 4)".
  conf().set("subagent", json{{"max_concurrent", 4}});
  testing_support::write_text(root.workspace() / "subagents" / "critic.md",
                              "---\ndescription: Finds faults\n---\nBe critical.");
  SubagentTool tool;
  tool.set_cwd(root.workspace().string());
  const std::string text = tool.description();
  EXPECT_EQ(text.rfind("Hand a self-contained task to a sub agent that runs in its own context", 0),
            0u);
  EXPECT_NE(text.find("(up to 4) which run in parallel"), std::string::npos);
  // The workspace "critic" comes before the built-in "explore", so types are listed in name order
  // whatever their source.
  EXPECT_NE(text.find("\n\nAvailable sub agent types:\n- critic: Finds faults\n- explore: "
                      "Read-only investigation"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n- general-purpose: Multi-step work"), std::string::npos);
  EXPECT_TRUE(tool.is_available());
  // The next is_available call already sees the new setting, with no reload of the tool.
  conf().set("subagent", json{{"enabled", false}});
  EXPECT_FALSE(tool.is_available());
}

TEST(TeamReportsTest, FormatsSpawnResults) {
  // task_index 0 becomes the heading "1.". A completed entry shows only its summary, while any
  // other status is bolded before its error.
  const json two = json::array({{{"task_index", 0},
                                 {"subagent_type", "explore"},
                                 {"status", "completed"},
                                 {"summary", "Found it."},
                                 {"duration_seconds", 42.0}},
                                {{"task_index", 1},
                                 {"subagent_type", "general-purpose"},
                                 {"status", "timeout"},
                                 {"error", "Exceeded the 300s sub agent budget."}}});
  EXPECT_EQ(format_results(two),
            "### 1. explore · 42s\n\nFound it.\n\n---\n\n### 2. general-purpose\n\n**timeout** — "
            "Exceeded the 300s sub agent budget.");
  // Without task_index, no number is printed and the type falls back to "subagent". 0.3 seconds
  // rounds to "0s".
  EXPECT_EQ(format_results(json::array({{{"status", "failed"}, {"duration_seconds", 0.3}}})),
            "### subagent · 0s\n\n**failed** — (no output)");
  EXPECT_EQ(format_results(json::array({json::object()})),
            "### subagent\n\n**unknown** — (no output)");
  // 125 seconds splits into 2 minutes and 5 seconds.
  EXPECT_EQ(format_results(json::array(
                {{{"subagent_type", "x"}, {"status", "completed"}, {"duration_seconds", 125}}})),
            "### x · 2m 5s\n\n(no output)");
  // Input that is not an array gives an empty string.
  EXPECT_EQ(format_results(json("text")), "");
}

TEST(TeamReportsTest, FormatsDelegations) {
  // The heading reads "from → to". Duration and status appear only when they are passed.
  EXPECT_EQ(format_delegate_result("Lead", "Ops", "Restarted the service."),
            "### Lead → Ops\n\nRestarted the service.");
  EXPECT_EQ(format_delegate_result("Lead", "Ops", "", "failed", 61.4),
            "### Lead → Ops · 1m 1s\n\n**failed** — (no output)");
  // Rounding comes before the minute split: 59.5 becomes 60 and so "1m 0s", just as 61.4 gave 61,
  // which is "1m 1s".
  EXPECT_EQ(format_report_duration(59.5), "1m 0s");
  EXPECT_EQ(format_report_duration(2.5), "2s");  // half to even
}

}  // namespace
}  // namespace kiv

/*
 * Checks that a KeptPrompt answers exactly the text a fresh build_agent_system_prompt call gives,
 * and reuses its kept text only while none of its inputs changed. KeptWorld holds one agent's
 * inputs inside a temporary workspace and hands out a new PromptInputs on each call, so a case can
 * edit a field between builds. build_both runs the fresh build and the kept build on the same
 * inputs and compares them. Each case then reads reuses_for_test to tell whether a build came from
 * the kept text or was built anew.
 */
#include "agent/prompt/kept_prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/test_env.h"

namespace kiv::prompt {
namespace {

namespace fs = std::filesystem;
using testing_support::captured_log;
using testing_support::TempDataRoot;
using testing_support::write_text;

// A skills source whose answer a case sets directly, either to other text or to a failure, so the
// skills part of the prompt can change or fail between builds.
class KeptSkillsText : public SkillsPromptSource {
 public:
  // Returns a copy of the current field on each call, so a change made after one build shows in
  // the next.
  Result<std::string> build_skills_prompt() const override { return text; }
  Result<std::string> text = std::string("<available_skills>pdf</available_skills>");
};

// One agent's inputs, each of which a case below changes.
struct KeptWorld {
  // Starts each world with a one-entry knowledge index whose time is moved back an hour, so the
  // first build sees an index that was not just written. The "knowledge index" cases then rewrite
  // it both with and without moving the time back.
  explicit KeptWorld(const fs::path& workspace) : ws(workspace) {
    fs::create_directories(ws / "knowledge");
    index_file = ws / "knowledge" / "index.md";
    write_text(index_file, "- [A](a.md)");
    settle(index_file);
  }
  // Sets the file's modification time to one hour before now.
  static void settle(const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // The lambdas capture this and read the fields when the prompt is built, not when inputs() is
  // called. A field changed after inputs() still shows, and the world must outlive every build
  // that uses the returned inputs.
  PromptInputs inputs() const {
    PromptInputs in;
    in.tools = tools;
    in.context_files = context_files;
    in.skill_manager = &skills;
    in.has_memory_manager = true;
    in.runtime_info.get_current_time = [this]() -> Result<CurrentTime> { return time; };
    in.runtime_info.get_model = [this]() -> Result<std::string> { return model; };
    in.runtime_info.workspace = ws.string();
    in.runtime_info.channel = "feishu";
    in.runtime_info.agent_id = "nova";
    in.runtime_info.agent_name = "Nova";
    in.runtime_info.get_teammates = [this]() -> Result<std::vector<Teammate>> { return mates; };
    in.permission_mode = "default";
    // Returns four lines whose third joins the permission field with the mode. With the defaults,
    // "mode=" and "default" give "mode=default"; the "permission lines" case changes this to
    // "mode:default".
    in.describe_mode = [this](std::string_view mode, std::string_view,
                              const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"## Permissions", "", permission + std::string(mode), ""};
    };
    in.project_dir = project;
    in.today = "2026-03-15";
    return in;
  }

  fs::path ws;
  fs::path index_file;
  std::vector<std::string> tools{"read", "memory_search", "bash"};
  std::vector<ContextFile> context_files{{"AGENT.md", "- **Name**: Nova"}};
  KeptSkillsText skills;
  // Result fields, so a case can put a failure in place of the time, the model or the teammates.
  Result<CurrentTime> time = CurrentTime{"2026-03-15", "Sunday", "UTC+08"};
  Result<std::string> model = std::string("model-a");
  Result<std::vector<Teammate>> mates = std::vector<Teammate>{{"scout", "Scout", "finds sources"}};
  std::string permission = "mode=";
  // Empty until a project case sets it to a folder it creates.
  std::string project;
};

// Builds with the kept prompt and without; both must answer the same text.
std::string build_both(KeptPrompt& kept, const KeptWorld& w, std::string_view language = "en") {
  // The fresh build and the kept build use the same world, so any difference between them is the
  // kept prompt's doing.
  auto fresh = build_agent_system_prompt(w.ws.string(), language, w.inputs());
  auto answered = kept.build(w.ws.string(), language, w.inputs());
  EXPECT_TRUE(fresh.has_value());
  EXPECT_TRUE(answered.has_value());
  // Answers "" when either build failed; the EXPECTs above have already recorded the failure.
  if (!fresh || !answered) return "";
  EXPECT_EQ(*answered, *fresh);
  return *answered;
}

// The first build has nothing to reuse, so the count stays 0. The two builds after it each reuse
// the kept text, which makes 2.
TEST(KeptPrompt, AnswersTheKeptPromptWhileNothingChanged) {
  TempDataRoot root;
  KeptWorld w(root.workspace());
  KeptPrompt kept;
  const std::string first = build_both(kept, w);
  EXPECT_EQ(kept.reuses_for_test(), 0u);
  EXPECT_EQ(build_both(kept, w), first);
  EXPECT_EQ(build_both(kept, w), first);
  EXPECT_EQ(kept.reuses_for_test(), 2u);
}

// Two conversations of one agent keep one copy of their equal prompt; a change in one leaves the
// other's prompt as it was.
TEST(KeptPrompt, ConversationsWithEqualPromptsStayApart) {
  // `one` and `other` each count their own reuses. The first build through `other` is not counted,
  // even though `one` already built an equal prompt, so after two builds `other` shows 1.
  TempDataRoot root;
  KeptWorld w(root.workspace());
  KeptPrompt one;
  KeptPrompt other;
  const std::string first = build_both(one, w);
  EXPECT_EQ(build_both(other, w), first);
  EXPECT_EQ(build_both(other, w), first);
  EXPECT_EQ(other.reuses_for_test(), 1u);
  // Only `one` builds with model-b. `other`'s next build, back on model-a, still reuses its own
  // kept text (the count goes to 2), and `one` then builds the first prompt again.
  w.model = std::string("model-b");
  const std::string changed = build_both(one, w);
  EXPECT_NE(changed, first);
  w.model = std::string("model-a");
  EXPECT_EQ(other.build(w.ws.string(), "en", w.inputs()).value(), first);
  EXPECT_EQ(other.reuses_for_test(), 2u);
  EXPECT_EQ(build_both(one, w), first);
}

// Every input, changed after a kept build, shows in the next prompt.
TEST(KeptPrompt, EveryChangedInputShowsInTheNextBuild) {
  // One input to change: `shows` has to appear after the change, and a non-empty `gone` has to be
  // in the first prompt but not in the later one.
  struct Case {
    const char* name;
    std::function<void(KeptWorld&)> change;
    std::string shows;      // a text only the changed prompt holds
    std::string gone = "";  // a text only the first prompt held
  };
  const std::vector<Case> cases = {
      {"tool set", [](KeptWorld& w) { w.tools.push_back("web_fetch"); }, "- web_fetch"},
      {"context file", [](KeptWorld& w) { w.context_files[0].content = "- **Name**: Vega"; },
       "Vega"},
      {"skills text",
       [](KeptWorld& w) { w.skills.text = std::string("<available_skills>xlsx</available_skills>"); },
       "xlsx"},
      {"date", [](KeptWorld& w) { w.time = CurrentTime{"2026-03-16", "Monday", "UTC+08"}; },
       "2026-03-16 Monday"},
      {"model", [](KeptWorld& w) { w.model = std::string("model-b"); }, "model=model-b"},
      {"teammates",
       [](KeptWorld& w) {
         w.mates = std::vector<Teammate>{{"scout", "Scout", "finds sources"}, {"ed", "Ed", ""}};
       },
       "Ed(@ed)"},
      {"permission lines", [](KeptWorld& w) { w.permission = "mode:"; }, "mode:default"},
      {"knowledge index",
       [](KeptWorld& w) {
         write_text(w.index_file, "- [B](b.md)");
         KeptWorld::settle(w.index_file);
       },
       "- [B](b.md)"},
      {"knowledge index just written", [](KeptWorld& w) { write_text(w.index_file, "- [C](c.md)"); },
       "- [C](c.md)"},
      {"knowledge index removed", [](KeptWorld& w) { fs::remove(w.index_file); }, "",
       "## 📚 Knowledge"},
      {"knowledge switched off", [](KeptWorld&) { conf().set("knowledge", false); }, "",
       "## 📚 Knowledge"},
      {"project folder",
       [](KeptWorld& w) {
         // The project folder sits beside the workspace, under the same parent, and is created so
         // it exists when the next build runs.
         w.project = (w.ws.parent_path() / "project").string();
         fs::create_directories(w.project);
       },
       "Project directory"},
  };
  // Each case gets its own root, world and KeptPrompt. Two builds confirm one reuse; after the
  // change the count has to stay at 1, which shows the third build was made anew rather than
  // reused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataRoot root;
    KeptWorld w(root.workspace());
    KeptPrompt kept;
    const std::string before = build_both(kept, w);
    build_both(kept, w);
    ASSERT_EQ(kept.reuses_for_test(), 1u);
    c.change(w);
    const std::string after = build_both(kept, w);
    EXPECT_NE(after, before);
    EXPECT_NE(after.find(c.shows), std::string::npos) << after;
    // Cases that only add text leave `gone` empty and skip this check.
    if (!c.gone.empty()) {
      EXPECT_NE(before.find(c.gone), std::string::npos);
      EXPECT_EQ(after.find(c.gone), std::string::npos);
    }
    EXPECT_EQ(kept.reuses_for_test(), 1u);
  }
  // The language is an input too.
  TempDataRoot root;
  // Same world and same KeptPrompt with only the language switched: the "zh" build differs and is
  // not a reuse, so the count stays 0.
  KeptWorld w(root.workspace());
  KeptPrompt kept;
  const std::string en = build_both(kept, w, "en");
  EXPECT_NE(build_both(kept, w, "zh"), en);
  EXPECT_EQ(kept.reuses_for_test(), 0u);
}

// A build whose source failed is never kept, so its warning is logged by every build.
TEST(KeptPrompt, FailingSourcesAreAskedAndLoggedEveryTime) {
  // The time and skills sources both fail. A build that used a failed source is not kept, so both
  // iterations build anew and log again.
  TempDataRoot root;
  KeptWorld w(root.workspace());
  w.time = fail(ErrorCode::kInternal, "clock gone");
  w.skills.text = fail(ErrorCode::kInternal, "skills gone");
  KeptPrompt kept;
  for (int i = 0; i < 2; ++i) {
    const std::string log = captured_log([&] { build_both(kept, w); });
    // Once by the fresh build, once by the kept prompt's.
    size_t count = 0;
    // Searches from one past each hit, counting every occurrence of the time warning in this
    // iteration's log; one comes from each of the two builds in build_both.
    for (size_t at = log.find("Failed to get dynamic time: clock gone"); at != std::string::npos;
         at = log.find("Failed to get dynamic time: clock gone", at + 1))
      ++count;
    EXPECT_EQ(count, 2u) << log;
    // Only the presence of the skills warning is checked, not how many times it appears.
    EXPECT_NE(log.find("Failed to build skills prompt: skills gone"), std::string::npos) << log;
  }
  EXPECT_EQ(kept.reuses_for_test(), 0u);
}

// A project folder is compared with the workspace through its links: such a prompt is built anew.
TEST(KeptPrompt, ProjectModeIsNeverKept) {
  // Even with nothing changed, two builds with a project folder give zero reuses.
  TempDataRoot root;
  KeptWorld w(root.workspace());
  w.project = (root.root() / "project").string();
  fs::create_directories(w.project);
  KeptPrompt kept;
  build_both(kept, w);
  build_both(kept, w);
  EXPECT_EQ(kept.reuses_for_test(), 0u);
}

}  // namespace
}  // namespace kiv::prompt

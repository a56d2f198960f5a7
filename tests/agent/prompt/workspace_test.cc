/*
 * Checks ensure_workspace and load_context_files. ensure_workspace makes a workspace's folders and
 * writes each template file, in the current interface language, only where that file is missing.
 * load_context_files reads the context files in a fixed order, trimmed, and skips placeholders,
 * empty files and files it cannot read. It caps MEMORY.md and deletes BOOTSTRAP.md once onboarding
 * is done. LanguageScope switches the i18n language for one scope, and TempDataRoot gives each
 * test its own data root. Other tests pin fixed lines of the shipped templates and the line and
 * byte limits of truncate_memory_content.
 */
#include "agent/prompt/workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/prompt/templates.h"
#include "agent/registry.h"
#include "common/i18n.h"
#include "common/text_util.h"
#include "config/config.h"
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

// Sets the interface language for the scope.
class LanguageScope {
 public:
  // Saves the current language before switching; the destructor resolves the saved one back, so
  // later tests are not left in this scope's language.
  explicit LanguageScope(const std::string& language) : saved_(i18n::get_language()) {
    i18n::resolve_language(language);
  }
  ~LanguageScope() { i18n::resolve_language(saved_); }

 private:
  std::string saved_;
};

// Keeps the loaded order, which several tests compare as a whole list.
std::vector<std::string> paths_of(const std::vector<ContextFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// An AGENT.md whose name line was written (by the model, or by the console on creation).
constexpr char kNamedAgent[] =
    "# AGENT.md - Who am I?\n\n- **Name**: Nova\n- **Role**: *(AI assistant, smart housekeeper, "
    "technical advisor, etc.)*\n";

// "en" takes the English templates, while "zh" and "zh-Hant" both take the non-English ones. Each
// language gets a fresh root, so nothing is left over from an earlier case.
TEST(EnsureWorkspace, EmptyFolderGetsTheTemplatesOfTheInterfaceLanguage) {
  struct Case {
    const char* language;
    bool english;
  };
  const Case cases[] = {{"en", true}, {"zh", false}, {"zh-Hant", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    TempDataRoot root;
    LanguageScope lang(c.language);
    const fs::path ws = root.workspace();

    // The returned paths are the workspace joined with each fixed name; memory_dir is the folder,
    // not MEMORY.md.
    auto files = ensure_workspace(ws.string());
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(files->agent_path, (ws / "AGENT.md").string());
    EXPECT_EQ(files->user_path, (ws / "USER.md").string());
    EXPECT_EQ(files->rule_path, (ws / "RULE.md").string());
    EXPECT_EQ(files->memory_path, (ws / "MEMORY.md").string());
    EXPECT_EQ(files->memory_dir, (ws / "memory").string());

    const std::pair<const char*, TemplateFile> templates[] = {
        {"AGENT.md", TemplateFile::kAgent},         {"USER.md", TemplateFile::kUser},
        {"RULE.md", TemplateFile::kRule},           {"MEMORY.md", TemplateFile::kMemory},
        {"BOOTSTRAP.md", TemplateFile::kBootstrap},
    };
    // A new workspace gets all five templates, BOOTSTRAP.md included, each byte for byte.
    for (const auto& [name, which] : templates) {
      EXPECT_EQ(read_text(ws / name), workspace_template(which, c.english)) << name;
    }
    // rfind with position 0 only matches at the start, so this checks that AGENT.md begins with
    // the heading of the chosen language.
    EXPECT_EQ(read_text(ws / "AGENT.md")
                  .rfind(c.english ? "# AGENT.md - Who am I?\n" : "# AGENT.md - 我是谁？\n", 0),
              0u);
    for (const char* dir : {"memory", "skills", "websites", "knowledge"}) {
      EXPECT_TRUE(fs::is_directory(ws / dir)) << dir;
    }
    // index.md and log.md are created as zero-byte files inside the knowledge folder.
    EXPECT_TRUE(fs::exists(ws / "knowledge" / "index.md"));
    EXPECT_EQ(fs::file_size(ws / "knowledge" / "index.md"), 0u);
    EXPECT_EQ(fs::file_size(ws / "knowledge" / "log.md"), 0u);
  }
}

// Index 1 of each placeholder list is looked for in the English templates and index 0 in the
// non-English ones.
TEST(EnsureWorkspace, TemplateMarkersStayInTheTemplates) {
  // The loader and the onboarding test look for these texts in the shipped templates.
  const std::pair<TemplateFile, std::string_view> needles[] = {
      {TemplateFile::kAgent, AGENT_ONBOARDING_PLACEHOLDERS[1]},
      {TemplateFile::kUser, USER_ONBOARDING_PLACEHOLDERS[1]},
  };
  for (const auto& [file, needle] : needles) {
    EXPECT_NE(workspace_template(file, true).find(needle), std::string_view::npos);
  }
  EXPECT_NE(workspace_template(TemplateFile::kAgent, false).find(AGENT_ONBOARDING_PLACEHOLDERS[0]),
            std::string_view::npos);
  EXPECT_NE(workspace_template(TemplateFile::kUser, false).find(USER_ONBOARDING_PLACEHOLDERS[0]),
            std::string_view::npos);
  // The name line of AGENT.md in each language has to stay, since the onboarding check reads it.
  EXPECT_NE(workspace_template(TemplateFile::kAgent, true).find("\n- **Name**: "),
            std::string_view::npos);
  EXPECT_NE(workspace_template(TemplateFile::kAgent, false).find("\n- **名字**: "),
            std::string_view::npos);
  EXPECT_EQ(workspace_template(TemplateFile::kMemory, true),
            "# MEMORY.md - Long-term memory\n\n*This is your long-term memory file. Record "
            "important events, decisions, preferences and lessons learned.*\n\n---\n\n");
}

TEST(EnsureWorkspace, TemplatesCarryTheirFixedLines) {
  struct Case {
    TemplateFile file;
    bool english;
    const char* line;
  };
  const Case cases[] = {
      {TemplateFile::kAgent, true, "_You are not a chatbot. You are becoming someone._\n"},
      {TemplateFile::kAgent, false, "_你不是一个聊天机器人，你正在成为某个人。_\n"},
      {TemplateFile::kUser, true, "\n**Note**: This file stores static identity info.\n"},
      {TemplateFile::kUser, false, "\n- **时区**: *(例如: Asia/Shanghai)*\n"},
      {TemplateFile::kRule, true,
       "- Index format: one `[title](path) — one-line summary` per line, grouped by category, no "
       "tables.\n"},
      {TemplateFile::kRule, true, "Keep it lean (< 200 lines) — a distilled index, not a raw log"},
      {TemplateFile::kRule, false, "\n这个文件夹是你的家。好好对待它。\n"},
      {TemplateFile::kBootstrap, true,
       "\nWhen the core fields of AGENT.md and USER.md are filled in, run `rm BOOTSTRAP.md` via "
       "bash to delete this file.\n"},
      {TemplateFile::kBootstrap, false,
       "\n当 AGENT.md 和 USER.md 的核心字段都已填写后，用 bash 执行 `rm BOOTSTRAP.md` "
       "删除此文件。\n"},
      {TemplateFile::kBootstrap, false, "整体控制在 100 字以内"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(workspace_template(c.file, c.english).find(c.line), std::string_view::npos) << c.line;
  }
}

// AGENT.md and a zero-byte RULE.md exist beforehand and are kept as they are. Only the missing
// USER.md and MEMORY.md are written. Because AGENT.md already existed, the workspace does not
// count as new and gets no BOOTSTRAP.md.
TEST(EnsureWorkspace, OnlyAddsWhatIsMissing) {
  TempDataRoot root;
  LanguageScope lang("en");
  const fs::path ws = root.workspace();
  write_text(ws / "AGENT.md", "my own persona\n");
  write_text(ws / "RULE.md", "");  // an empty file stays empty

  ASSERT_TRUE(ensure_workspace(ws.string()));
  EXPECT_EQ(read_text(ws / "AGENT.md"), "my own persona\n");
  EXPECT_EQ(read_text(ws / "RULE.md"), "");
  EXPECT_EQ(read_text(ws / "USER.md"), workspace_template(TemplateFile::kUser, true));
  EXPECT_EQ(read_text(ws / "MEMORY.md"), workspace_template(TemplateFile::kMemory, true));
  EXPECT_FALSE(fs::exists(ws / "BOOTSTRAP.md")) << "not a new workspace";

  // A later call changes nothing, whatever the language is now.
  LanguageScope zh("zh");
  // Under "zh" a second call keeps the user's MEMORY.md and the English USER.md: the language only
  // chooses a template's text when the file is first written.
  write_text(ws / "MEMORY.md", "- likes tea\n");
  ASSERT_TRUE(ensure_workspace(ws.string()));
  EXPECT_EQ(read_text(ws / "MEMORY.md"), "- likes tea\n");
  EXPECT_EQ(read_text(ws / "USER.md"), workspace_template(TemplateFile::kUser, true));
}

// Removing BOOTSTRAP.md alone does not bring it back. Removing AGENT.md makes the next call treat
// the workspace as new, so it writes both AGENT.md and BOOTSTRAP.md.
TEST(EnsureWorkspace, DeletedAgentFileMakesTheWorkspaceNewAgain) {
  TempDataRoot root;
  LanguageScope lang("en");
  const fs::path ws = root.workspace();
  ASSERT_TRUE(ensure_workspace(ws.string()));
  fs::remove(ws / "BOOTSTRAP.md");
  ASSERT_TRUE(ensure_workspace(ws.string()));
  EXPECT_FALSE(fs::exists(ws / "BOOTSTRAP.md"));

  fs::remove(ws / "AGENT.md");
  ASSERT_TRUE(ensure_workspace(ws.string()));
  EXPECT_EQ(read_text(ws / "AGENT.md"), workspace_template(TemplateFile::kAgent, true));
  EXPECT_EQ(read_text(ws / "BOOTSTRAP.md"), workspace_template(TemplateFile::kBootstrap, true));
}

// With create_templates false only the folders are made; not even the empty knowledge/index.md is
// written.
TEST(EnsureWorkspace, WithoutTemplatesOnlyFoldersAreMade) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  ASSERT_TRUE(ensure_workspace(ws.string(), /*create_templates=*/false));
  EXPECT_TRUE(fs::is_directory(ws / "memory"));
  EXPECT_TRUE(fs::is_directory(ws / "knowledge"));
  EXPECT_FALSE(fs::exists(ws / "AGENT.md"));
  EXPECT_FALSE(fs::exists(ws / "BOOTSTRAP.md"));
  EXPECT_FALSE(fs::exists(ws / "knowledge" / "index.md"));
}

// With knowledge switched off in the config, no knowledge folder is made, but the templates are
// still written.
TEST(EnsureWorkspace, KnowledgeOffMakesNoKnowledgeFolder) {
  TempDataRoot root;
  conf().set("knowledge", false);
  const fs::path ws = root.workspace();
  ASSERT_TRUE(ensure_workspace(ws.string()));
  EXPECT_FALSE(fs::exists(ws / "knowledge"));
  EXPECT_TRUE(fs::exists(ws / "AGENT.md"));
}

// The registry puts "default" at the shared root and "alpha" under shared/agents/alpha, and
// set_agent_registry makes it the registry ensure_workspace consults.
TEST(EnsureWorkspace, SecondAgentDrawsOnTheSharedSkillsAndKnowledge) {
  TempDataRoot root;
  const fs::path shared = root.workspace();
  const fs::path alpha = shared / "agents" / "alpha";
  auto reg = AgentRegistry::create({AgentProfile{.id = "default", .workspace = shared},
                                    AgentProfile{.id = "alpha", .workspace = alpha}},
                                   "default", shared);
  ASSERT_TRUE(reg) << reg.error().message;
  set_agent_registry(*reg);

  // Alpha gets its own memory and websites folders but no skills or knowledge folder; those are
  // made in the shared workspace. Alpha is still new, so it gets a BOOTSTRAP.md.
  ASSERT_TRUE(ensure_workspace(alpha.string()));
  EXPECT_TRUE(fs::is_directory(alpha / "memory"));
  EXPECT_TRUE(fs::is_directory(alpha / "websites")) << "websites are always per agent";
  EXPECT_FALSE(fs::exists(alpha / "skills"));
  EXPECT_FALSE(fs::exists(alpha / "knowledge"));
  EXPECT_TRUE(fs::is_directory(shared / "skills"));
  EXPECT_TRUE(fs::exists(shared / "knowledge" / "index.md"));
  EXPECT_TRUE(fs::exists(alpha / "BOOTSTRAP.md"));
}

// A regular file named "blocked" stands where a folder is needed, so blocked/ws cannot be created
// and the error message names the path.
TEST(EnsureWorkspace, FolderThatCannotBeMadeIsTheError) {
  TempDataRoot root;
  write_text(root.root() / "blocked", "a file in the way");
  auto files = ensure_workspace((root.root() / "blocked" / "ws").string());
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message.find("blocked"), std::string::npos);
}

// Eight threads call ensure_workspace at once on the same empty workspace. Every call has to
// succeed and each template has to end up as exactly one copy of the zh text.
TEST(EnsureWorkspace, ConcurrentCallersWriteEachTemplateOnce) {
  TempDataRoot root;
  LanguageScope lang("zh");
  const fs::path ws = root.workspace();
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);  // not vector<bool>: its bits share words
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&, i] { ok[i] = ensure_workspace(ws.string()).has_value(); });
  }
  for (auto& t : threads) t.join();
  for (int b : ok) EXPECT_EQ(b, 1);
  EXPECT_EQ(read_text(ws / "AGENT.md"), workspace_template(TemplateFile::kAgent, false));
  EXPECT_EQ(read_text(ws / "BOOTSTRAP.md"), workspace_template(TemplateFile::kBootstrap, false));
}

// The load order is AGENT, USER, RULE, MEMORY, then BOOTSTRAP last. Onboarding is not done in a
// fresh workspace, so BOOTSTRAP.md is loaded and left on disk.
TEST(LoadContextFiles, FreshWorkspaceLoadsEveryTemplateWithBootstrapLast) {
  TempDataRoot root;
  LanguageScope lang("en");
  const fs::path ws = root.workspace();
  ASSERT_TRUE(ensure_workspace(ws.string()));
  auto files = load_context_files(ws.string());
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{"AGENT.md", "USER.md", "RULE.md",
                                                       "MEMORY.md", "BOOTSTRAP.md"}));
  // Content is trimmed.
  EXPECT_EQ(files[1].content,
            std::string(trim_ascii(workspace_template(TemplateFile::kUser, true))));
  EXPECT_TRUE(fs::exists(ws / "BOOTSTRAP.md"));
}

// `agent` "" keeps the template, "<empty>" means a zero-byte AGENT.md, and anything else replaces
// the template. `user` "" keeps the USER.md template.
TEST(LoadContextFiles, OnboardingDoneDeletesBootstrap) {
  struct Case {
    const char* name;
    std::string agent;  // "" = leave the template
    std::string user;
    bool done;
  };
  const std::string user_filled = "# USER.md\n\n- **Name**: Lee\n- **Preferred name**: Lee\n";
  // Onboarding counts as done when AGENT.md has a name written or USER.md is filled. A zero-byte
  // AGENT.md or a blank USER.md does not count as done by itself.
  const Case cases[] = {
      {"templates untouched", "", "", false},
      {"agent named by the console", kNamedAgent, "", true},
      {"user filled, agent still a placeholder", "", user_filled, true},
      {"zero-byte agent decides nothing", "<empty>", "", false},
      {"zero-byte agent, user filled", "<empty>", user_filled, true},
      {"blank user decides nothing", "", "  \n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataRoot root;
    LanguageScope lang("en");
    const fs::path ws = root.workspace();
    // Written before ensure_workspace so that call finds the file and keeps it at zero bytes.
    if (c.agent == "<empty>") write_text(ws / "AGENT.md", "");
    ASSERT_TRUE(ensure_workspace(ws.string()));
    // Other agent texts are written after ensure_workspace, replacing the template it put there.
    if (!c.agent.empty() && c.agent != "<empty>") write_text(ws / "AGENT.md", c.agent);
    if (!c.user.empty()) write_text(ws / "USER.md", c.user);
    // A zero-byte AGENT.md makes the workspace count as not new: write the script by hand.
    if (!fs::exists(ws / "BOOTSTRAP.md"))
      write_text(ws / "BOOTSTRAP.md",
                 std::string(workspace_template(TemplateFile::kBootstrap, true)));

    // When onboarding is done, the load deletes BOOTSTRAP.md, leaves it out of the result and logs
    // the removal; otherwise it loads the file and keeps it.
    EXPECT_EQ(is_onboarding_done(ws.string()), c.done);
    std::vector<ContextFile> files;
    std::string log = captured_log([&] { files = load_context_files(ws.string()); });
    const auto names = paths_of(files);
    const bool bootstrap_loaded =
        std::find(names.begin(), names.end(), "BOOTSTRAP.md") != names.end();
    EXPECT_EQ(bootstrap_loaded, !c.done);
    EXPECT_EQ(fs::exists(ws / "BOOTSTRAP.md"), !c.done);
    EXPECT_EQ(log.find("[Workspace] Auto-removed BOOTSTRAP.md (onboarding already complete)") !=
                  std::string::npos,
              c.done);
  }
}

// A zero-byte AGENT.md already present is left at zero bytes by ensure_workspace and is left out
// by the loader.
TEST(LoadContextFiles, ZeroByteAgentFileIsNeitherOverwrittenNorLoaded) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  write_text(ws / "AGENT.md", "");
  ASSERT_TRUE(ensure_workspace(ws.string()));
  EXPECT_EQ(fs::file_size(ws / "AGENT.md"), 0u);
  const auto names = paths_of(load_context_files(ws.string()));
  EXPECT_EQ(std::find(names.begin(), names.end(), "AGENT.md"), names.end());
}

TEST(LoadContextFiles, PlaceholderTest) {
  struct Case {
    const char* content;
    bool placeholder;
  };
  // A file whose name line still holds the placeholder text counts as a placeholder in both
  // languages. The same line after three other list items does not count, nor does text with no
  // placeholder, an empty string, or a placeholder marker inside a heading.
  const Case cases[] = {
      {"# USER.md\n\n- **Name**: *(ask during the first conversation)*\n- **Job**: x\n- y", true},
      {"- **名字**: *(在首次对话时填写)*", true},
      {"- a\n- b\n- c\n- **Name**: *(ask during the first conversation)*", false},
      {"# Title\n## Sub\n- plain text", false},
      {"", false},
      {"# only *(optional)* in a heading", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_template_placeholder(c.content), c.placeholder) << c.content;
  }
  // The shipped USER.md templates do not count as placeholders by this check.
  EXPECT_FALSE(is_template_placeholder(workspace_template(TemplateFile::kUser, true)));
  EXPECT_FALSE(is_template_placeholder(workspace_template(TemplateFile::kUser, false)));

  // No ensure_workspace here: USER.md holds a placeholder and RULE.md only whitespace, so both are
  // skipped and nothing at all is loaded.
  TempDataRoot root;
  const fs::path ws = root.workspace();
  write_text(ws / "USER.md",
             "# USER\n\n- **Name**: *(ask during the first conversation)*\n- a\n"
             "- b\n");
  write_text(ws / "RULE.md", "   \n\t\n");
  EXPECT_TRUE(load_context_files(ws.string()).empty());
}

TEST(LoadContextFiles, MemoryIsCappedToItsNewestLines) {
  // Makes `count` lines, each starting "entry i " and padded or cut to `width` bytes with 'x',
  // joined by '\n' with no trailing newline.
  auto lines_of = [](size_t count, size_t width) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      std::string line = "entry " + std::to_string(i) + " ";
      line.resize(width, 'x');
      out += (i ? "\n" : "") + line;
    }
    return out;
  };
  const std::string note(MEMORY_TRUNCATION_NOTE);

  // 201 short lines: the first one goes.
  const std::string lines201 = lines_of(201, 20);
  EXPECT_EQ(truncate_memory_content(lines201),
            note + "\n\n" + lines201.substr(lines201.find('\n') + 1));

  // 150 lines of 200 bytes: the oldest go until at most 25000 bytes remain (124 lines).
  const std::string wide = lines_of(150, 200);
  const std::string capped = truncate_memory_content(wide);
  const std::string kept = capped.substr(note.size() + 2);
  EXPECT_EQ(capped.substr(0, note.size() + 2), note + "\n\n");
  EXPECT_LE(kept.size(), MEMORY_MAX_BYTES);
  EXPECT_EQ(kept, lines_of(150, 200).substr(26 * 201));
  EXPECT_EQ(kept.rfind("entry 26 ", 0), 0u);

  // A last line alone above the cap leaves the note alone.
  EXPECT_EQ(truncate_memory_content("old\n" + std::string(MEMORY_MAX_BYTES + 1, 'z')), note);

  // Within both caps nothing changes (200 lines exactly, multi-byte text).
  const std::string exact = lines_of(200, 10) + "\n记住";
  // 200 lines stay as they are. Adding "记住" as a 201st line goes over the line cap, so that text
  // is changed.
  EXPECT_EQ(truncate_memory_content(lines_of(200, 10)), lines_of(200, 10));
  EXPECT_NE(truncate_memory_content(exact), exact);

  // Through the loader: trimmed first, then capped.
  TempDataRoot root;
  const fs::path ws = root.workspace();
  // The two trailing newlines are trimmed before capping, so the loaded text equals the capped
  // lines201.
  write_text(ws / "MEMORY.md", lines201 + "\n\n");
  auto files = load_context_files(ws.string(), std::vector<std::string>{"MEMORY.md"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content, truncate_memory_content(lines201));
}

// A name with a folder part is loaded and reported as given, a missing file is skipped, and the
// result follows the order of the list, with the content trimmed.
TEST(LoadContextFiles, NamesAreRelativeToTheWorkspace) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  write_text(ws / "docs" / "guide.md", "\n  Use the staging server.  \n");
  write_text(ws / "AGENT.md", kNamedAgent);
  auto files = load_context_files(
      ws.string(), std::vector<std::string>{"docs/guide.md", "missing.md", "AGENT.md"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (ContextFile{"docs/guide.md", "Use the staging server."}));
  EXPECT_EQ(files[1].path, "AGENT.md");
}

// USER.md holds bytes that are not valid text and fails with a logged message, RULE.md is a folder
// and is left out, and AGENT.md and MEMORY.md still load.
TEST(LoadContextFiles, UnreadableFileIsSkippedAndTheOthersLoad) {
  TempDataRoot root;
  const fs::path ws = root.workspace();
  write_text(ws / "AGENT.md", kNamedAgent);
  write_text(ws / "USER.md", "- **Name**: \xff\xfe broken\n- a\n- b\n- c\n");
  fs::create_directories(ws / "RULE.md");  // a folder where a file should be
  write_text(ws / "MEMORY.md", "- likes tea");
  std::vector<ContextFile> files;
  std::string log = captured_log([&] { files = load_context_files(ws.string()); });
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{"AGENT.md", "MEMORY.md"}));
  EXPECT_NE(log.find("[Workspace] Failed to load USER.md: "), std::string::npos) << log;
}

// The workspace files' texts are kept between prompts: whatever happened to a file between two
// loads shows on the second, however soon after the first it came and even when the change left
// the file's size and modification time as they were.
TEST(LoadContextFiles, EveryChangeBetweenTwoLoadsShows) {
  // `after` differs from `before` by one letter only, so a size check alone cannot tell them
  // apart.
  const std::string before = "# RULE.md\n\n- answer in one line\n";
  const std::string after = "# RULE.md\n\n- answer in two line\n";  // the same size
  ASSERT_EQ(before.size(), after.size());
  using Clock = fs::file_time_type::clock;
  // Five minutes back, so a file dated there counts as settled rather than just written.
  const fs::file_time_type long_ago = Clock::now() - std::chrono::minutes(5);
  // Replaces the file's text and gives it back the modification time it had.
  auto rewrite_keeping_time = [](const fs::path& file, const std::string& text) {
    const auto time = fs::last_write_time(file);
    write_text(file, text);
    fs::last_write_time(file, time);
  };
  struct Case {
    const char* name;
    bool exists_before;
    bool settled_before;  // last modified long before the first load
    std::function<void(const fs::path& rule)> change;
    std::optional<std::string> loaded_after;  // RULE.md's content on the second load
  };
  const Case cases[] = {
      {"edited, same size", true, true, [&](const fs::path& f) { write_text(f, after); },
       std::string(trim_ascii(after))},
      {"edited, same size and time, just written before the first load", true, false,
       [&](const fs::path& f) { rewrite_keeping_time(f, after); }, std::string(trim_ascii(after))},
      {"edited, other size, old time put back", true, true,
       [&](const fs::path& f) { rewrite_keeping_time(f, after + "- and cite\n"); },
       std::string(trim_ascii(after + "- and cite\n"))},
      {"replaced by a rename, same size and time", true, true,
       [&](const fs::path& f) {
         const fs::path next = f.string() + ".next";
         write_text(next, after);
         fs::last_write_time(next, fs::last_write_time(f));
         fs::rename(next, f);
       },
       std::string(trim_ascii(after))},
      {"removed", true, true, [](const fs::path& f) { fs::remove(f); }, std::nullopt},
      {"emptied", true, true, [](const fs::path& f) { write_text(f, ""); }, std::nullopt},
      {"created", false, true, [&](const fs::path& f) { write_text(f, after); },
       std::string(trim_ascii(after))},
      {"left alone", true, true, [](const fs::path&) {}, std::string(trim_ascii(before))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataRoot root;
    const fs::path ws = root.workspace();
    const fs::path rule = ws / "RULE.md";
    write_text(ws / "AGENT.md", kNamedAgent);
    // A named AGENT.md with an old time makes every load steady, so RULE.md is the only file that
    // changes between loads.
    fs::last_write_time(ws / "AGENT.md", long_ago);
    if (c.exists_before) {
      write_text(rule, before);
      if (c.settled_before) fs::last_write_time(rule, long_ago);
    }
    auto rule_content = [&]() -> std::optional<std::string> {
      for (const auto& file : load_context_files(ws.string()))
        if (file.path == "RULE.md") return file.content;
      return std::nullopt;
    };
    // The first load happens before the change, so the second load has kept text it could wrongly
    // reuse.
    const auto first = rule_content();
    EXPECT_EQ(first,
              c.exists_before ? std::optional(std::string(trim_ascii(before))) : std::nullopt);
    // "removed" and "emptied" expect RULE.md to be gone from the second load; an empty file is not
    // loaded.
    c.change(rule);
    EXPECT_EQ(rule_content(), c.loaded_after);
    // The third load checks that what was kept after the change is the new content, not the first
    // load's.
    EXPECT_EQ(rule_content(), c.loaded_after);  // and again, from what was kept
  }
}

}  // namespace
}  // namespace kiv::prompt

// The system prompt is rebuilt at the start of every turn: the workspace files are loaded again
// (read only when their stamp changed) and every section is assembled anew. Both must stay a small
// fraction of a model call, also for a workspace with 50 skills and a 20,000-character knowledge
// index.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/prompt/builder.h"
#include "agent/prompt/kept_prompt.h"
#include "agent/prompt/workspace.h"
#include "agent/registry.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;
using kiv::prompt::ContextFile;
using kiv::prompt::PromptInputs;

// Binary, truncating writes put the text byte for byte and replace any earlier content, including
// files that ensure_workspace created.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a skill manager answers for 50 installed skills.
class FiftySkills : public kiv::prompt::SkillsPromptSource {
 public:
  // The whole listing is built once here. Each build_skills_prompt call returns a copy of the
  // stored text and touches no file, so the paths under skills_dir only need to look right.
  explicit FiftySkills(const fs::path& skills_dir) {
    text_ = "\n<available_skills>";
    for (int i = 0; i < 50; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      const fs::path dir = skills_dir / name;
      text_ += "\n<skill>\n<name>" + name + "</name>\n<description>Does task number " +
               std::to_string(i) + " for the user: reads inputs, runs the steps and reports back " +
               "the result with links.</description>\n<location>" + (dir / "SKILL.md").string() +
               "</location>\n<base_dir>" + dir.string() + "</base_dir>\n</skill>";
    }
    text_ += "\n</available_skills>\n";
  }
  kiv::Result<std::string> build_skills_prompt() const override { return text_; }

 private:
  std::string text_;
};

// A workspace laid out once for the whole process.
struct World {
  fs::path root;
  fs::path ws;
  std::unique_ptr<FiftySkills> skills;
  // These inputs are shared by the benchmarks. BM_BuildPrompt stores context files into them, and
  // the turn benchmarks copy them and then replace context_files with a fresh load.
  PromptInputs inputs;

  // The data directory, logging, configuration and agent registry are process-wide. They are set
  // here before ensure_workspace and before any build runs against them.
  World() {
    std::string pattern = (fs::temp_directory_path() / "kiv-prompt-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    ws = root / "workspace";
    kiv::process_env().set("KIV_DATA_DIR", root.string());
    kiv::log::reset_outputs();
    kiv::install_config(
        std::make_unique<kiv::Config>(nlohmann::json{{"agent_workspace", ws.string()}}));
    kiv::install_agent_registry();
    if (!kiv::prompt::ensure_workspace(ws.string())) std::abort();

    // Onboarding done, a long memory file, a 20,000-character knowledge index.
    write_file(ws / "AGENT.md", "# AGENT.md\n\n- **Name**: Nova\n- **Role**: research assistant\n");
    std::string memory;
    // 180 dated lines, with the day cycling 1 to 28, make MEMORY.md long.
    for (int i = 0; i < 180; ++i) {
      memory += "- 2026-03-" + std::to_string(1 + i % 28) + ": decided item " + std::to_string(i) +
                " with the user, keep it in mind for later work\n";
    }
    write_file(ws / "MEMORY.md", memory);
    std::string index = "# Knowledge index\n";
    // The length is counted in UTF-8 characters, not bytes, because each line carries a multi-byte
    // dash. The loop stops once the count reaches 20,000, and the last line usually overshoots, so
    // prefix then cuts the index to exactly 20,000 characters.
    for (int i = 0; kiv::utf8::length(index) < 20000; ++i) {
      // A category heading comes before every 40 entries: i = 0 opens Category 0, and i = 40 opens
      // Category 1.
      if (i % 40 == 0) index += "\n## Category " + std::to_string(i / 40) + "\n";
      index += "- [Page " + std::to_string(i) + "](sources/page-" + std::to_string(i) +
               ".md) — a one-line summary of page " + std::to_string(i) + "\n";
    }
    index = std::string(kiv::utf8::prefix(index, 20000));
    write_file(ws / "knowledge" / "index.md", index);
    // Workspace files in use were written long before the turn (a file changed in the last
    // seconds is read again on every turn).
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // This runs after every write, over the whole tree, so files that ensure_workspace created are
    // back-dated as well.
    for (const auto& entry : fs::recursive_directory_iterator(ws)) {
      if (entry.is_regular_file()) fs::last_write_time(entry.path(), long_ago);
    }

    skills = std::make_unique<FiftySkills>(ws / "skills");
    inputs.tools = {"read",
                    "write",
                    "edit",
                    "ls",
                    "search_files",
                    "bash",
                    "web_search",
                    "web_fetch",
                    "browser",
                    "memory_search",
                    "memory_get",
                    "env_config",
                    "time",
                    "scheduler",
                    "send",
                    "vision",
                    "subagent",
                    "github_create_issue",
                    "github_list_issues",
                    "notion_search"};
    // skill_manager is a raw pointer to the FiftySkills owned by this World. It stays valid
    // because World lives in a static for the whole process.
    inputs.skill_manager = skills.get();
    inputs.has_memory_manager = true;
    inputs.permission_mode = "workspace-write";
    // The stub ignores mode and language and returns four fixed lines built around the working
    // directory.
    inputs.describe_mode = [](std::string_view, std::string_view,
                              const std::string& cwd) -> kiv::Result<std::vector<std::string>> {
      return std::vector<std::string>{"## 🔐 Permissions", "",
                                      "This session is **workspace-write**: `" + cwd + "`.", ""};
    };
    // Time, model and teammates are fixed, so every build sees identical inputs. This is what lets
    // BM_KeptTurnPrompt keep its prompt from one iteration to the next.
    inputs.runtime_info.get_current_time = []() -> kiv::Result<kiv::prompt::CurrentTime> {
      return kiv::prompt::CurrentTime{"2026-03-15", "Sunday", "UTC+08"};
    };
    inputs.runtime_info.get_model = []() -> kiv::Result<std::string> {
      return std::string("deepseek-flash");
    };
    inputs.runtime_info.workspace = ws.string();
    inputs.runtime_info.channel = "feishu";
    inputs.runtime_info.agent_id = "nova";
    inputs.runtime_info.agent_name = "Nova";
    inputs.runtime_info.get_teammates = []() -> kiv::Result<std::vector<kiv::prompt::Teammate>> {
      return std::vector<kiv::prompt::Teammate>{{"scout", "Scout", "finds sources"}};
    };
    inputs.today = "2026-03-15";
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The World is built once, on the first benchmark that calls this, and its destructor removes the
// temporary root at exit.
World& world() {
  static World w;
  return w;
}

void BM_LoadContextFiles(benchmark::State& state) {
  World& w = world();
  // Only the loading is timed. The files keep their old stamps, so this measures the stamp checks
  // and the handling of already-known content.
  for (auto _ : state) benchmark::DoNotOptimize(kiv::prompt::load_context_files(w.ws.string()));
}
BENCHMARK(BM_LoadContextFiles)->Unit(benchmark::kMicrosecond);

void BM_BuildPrompt(benchmark::State& state) {
  World& w = world();
  // Context files are loaded once before the loop, so only assembly is timed. They are stored into
  // the shared inputs that later benchmarks copy.
  w.inputs.context_files = kiv::prompt::load_context_files(w.ws.string());
  size_t size = 0;
  for (auto _ : state) {
    auto prompt = kiv::prompt::build_agent_system_prompt(w.ws.string(), "en", w.inputs);
    // prompt-> reads the built string inside the result. The size of the last build is reported as
    // prompt_bytes.
    size = prompt->size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BuildPrompt)->Unit(benchmark::kMicrosecond);

// What an agent does at the start of every turn: load the files, then build.
void BM_TurnPrompt(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // The shared inputs are copied on each iteration, because load_context_files replaces
    // context_files. The copy's cost is part of the timed turn.
    PromptInputs inputs = w.inputs;
    inputs.context_files = kiv::prompt::load_context_files(w.ws.string());
    benchmark::DoNotOptimize(kiv::prompt::PromptBuilder(w.ws.string(), "zh").build(inputs));
  }
}
BENCHMARK(BM_TurnPrompt)->Unit(benchmark::kMicrosecond);

// The same turn as an agent runs it now: the prompt is kept while its inputs are the same.
void BM_KeptTurnPrompt(benchmark::State& state) {
  World& w = world();
  // One KeptPrompt lives across all iterations, so only the first build assembles the prompt.
  // Later ones, fed identical inputs, can return what it kept.
  kiv::prompt::KeptPrompt kept;
  for (auto _ : state) {
    PromptInputs inputs = w.inputs;
    inputs.context_files = kiv::prompt::load_context_files(w.ws.string());
    benchmark::DoNotOptimize(kept.build(w.ws.string(), "zh", std::move(inputs)));
  }
}
BENCHMARK(BM_KeptTurnPrompt)->Unit(benchmark::kMicrosecond);

void BM_CompactIndex(benchmark::State& state) {
  World& w = world();
  // The index is read from disk once, outside the loop, so each iteration times
  // compact_knowledge_index alone.
  std::ifstream in(w.ws / "knowledge" / "index.md", std::ios::binary);
  const std::string index((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) benchmark::DoNotOptimize(kiv::prompt::compact_knowledge_index(index));
}
BENCHMARK(BM_CompactIndex)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

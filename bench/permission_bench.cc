// The permission check runs before every tool call of a restricted session, so it must cost
// microseconds, not milliseconds: path rules resolve a few paths (one lstat per component) and
// shell calls are parsed and judged command by command.
//
// The workspace is laid out as an agent's: 50 skills, a 20,000-character knowledge index, the
// usual protected files. Each benchmark reports the time of one check in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/permission/policy.h"

namespace {

namespace fs = std::filesystem;
using kiv::permission::check_tool_call;
using kiv::permission::CheckContext;
using Json = nlohmann::json;

// Parent directories are created first, so a nested path such as a skill's SKILL.md can be written
// in one call. The temporary stream opens in truncating mode, so an empty text leaves an empty
// file.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A temporary data root with one agent workspace, removed at exit.
class Workspace {
 public:
  Workspace() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. canonical
    // then resolves any symlink in the temporary directory's path, so every path stored in the
    // context below has no link left to resolve.
    char tmpl[] = "/tmp/kiv-permission-bench-XXXXXX";
    root_ = fs::canonical(mkdtemp(tmpl));
    fs::path ws = root_ / "workspace";
    // Fifty skill directories, each with a SKILL.md carrying name and description front matter,
    // give the skills tree its usual size.
    for (int i = 0; i < 50; ++i) {
      std::string name = "skill-" + std::to_string(i);
      write_file(ws / "skills" / name / "SKILL.md", "---\nname: " + name +
                                                        "\ndescription: Skill number " +
                                                        std::to_string(i) + "\n---\n\nSteps.\n");
    }
    write_file(ws / "knowledge" / "index.md", std::string(20000, 'k'));
    write_file(ws / "mcp.json", "{}");
    write_file(ws / ".env", "");
    write_file(root_ / "config.json", "{}");
    context_.cwd = ws.string();
    context_.write_roots = {ws.string()};
    // Several of these protected paths are never created (session_prefs.json, projects.json, and
    // the root's mcp.json and .env), so the list mixes existing and absent files, as a fresh data
    // root would.
    context_.protected_paths = {(root_ / "config.json").string(),
                                (root_ / "session_prefs.json").string(),
                                (root_ / "projects.json").string(),
                                (ws / "mcp.json").string(),
                                (ws / ".env").string(),
                                (root_ / "mcp.json").string(),
                                (root_ / ".env").string()};
    // The credentials file is the same .env that is already listed as protected.
    context_.credentials_file = (ws / ".env").string();
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const CheckContext& context() const { return context_; }

 private:
  fs::path root_;
  CheckContext context_;
};

// The function-local static is built on the first call, which run_check makes before its timed
// loop, so laying out the tree is never timed. It is destroyed at exit, which removes the tree.
const Workspace& workspace() {
  static Workspace ws;
  return ws;
}

// Each iteration is one check with identical inputs. DoNotOptimize keeps the decision alive so the
// call is not dropped.
void run_check(benchmark::State& state, const char* mode, const char* tool, const Json& args) {
  const CheckContext& context = workspace().context();
  for (auto _ : state) {
    auto decision = check_tool_call(mode, tool, args, context);
    benchmark::DoNotOptimize(decision);
  }
}

void BM_FullAccess(benchmark::State& state) {
  run_check(state, "full-access", "bash", Json{{"command", "rm -rf build"}});
}

void BM_ReadOnlyWriteTool(benchmark::State& state) {
  run_check(state, "read-only", "write", Json{{"path", "notes/today.md"}});
}

void BM_ReadOnlyMcpTool(benchmark::State& state) {
  run_check(state, "read-only", "github_create_issue", Json{{"title", "x"}});
}

void BM_WorkspaceWriteFileTool(benchmark::State& state) {
  run_check(state, "workspace-write", "write", Json{{"path", "notes/today.md"}});
}

// edit of mcp.json, relative to the working directory, names a protected file inside the write
// root.
void BM_WorkspaceWriteProtectedFile(benchmark::State& state) {
  run_check(state, "workspace-write", "edit", Json{{"path", "mcp.json"}});
}

void BM_ReadOnlyBashPipeline(benchmark::State& state) {
  run_check(state, "read-only", "bash",
            Json{{"command", "git status --short && ls -la skills | grep -v test | wc -l"}});
}

void BM_ReadOnlyBashLong(benchmark::State& state) {
  run_check(state, "read-only", "bash",
            Json{{"command",
                  "find . -name '*.md' -not -path './node_modules/*' | xargs grep -n 'TODO' | "
                  "sed -e 's/:.*//' | sort | uniq -c | sort -rn | head -20; git log --oneline "
                  "-n 20 -- skills; awk -F: '{print $1}' knowledge/index.md | head"}});
}

void BM_WorkspaceWriteBash(benchmark::State& state) {
  run_check(state, "workspace-write", "bash",
            Json{{"command",
                  "mkdir -p build && cd build && cmake .. -G Ninja > configure.log 2>&1 && "
                  "ninja -j4 && cp app ../dist/ && rm -rf obj"}});
}

// A newline goes at index 80 and every 81 characters after it, so the 20,000-character body
// becomes 246 lines of 80 x's. The parser must walk a large heredoc whose text is not a command.
void BM_WorkspaceWriteBashHeredoc(benchmark::State& state) {
  std::string body(20000, 'x');
  for (size_t i = 80; i < body.size(); i += 81) body[i] = '\n';
  run_check(state, "workspace-write", "bash",
            Json{{"command", "cat > knowledge/notes.md <<'EOF'\n" + body + "\nEOF"}});
}

// The working directory is read once outside the loop, so each iteration times only describe_mode
// for workspace-write in English.
void BM_DescribeMode(benchmark::State& state) {
  const std::string cwd = workspace().context().cwd;
  for (auto _ : state) {
    auto lines = kiv::permission::describe_mode("workspace-write", "en", cwd);
    benchmark::DoNotOptimize(lines);
  }
}

BENCHMARK(BM_FullAccess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOnlyWriteTool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOnlyMcpTool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceWriteFileTool)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceWriteProtectedFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOnlyBashPipeline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOnlyBashLong)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceWriteBash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceWriteBashHeredoc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DescribeMode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

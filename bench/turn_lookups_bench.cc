// Look-ups every agent turn repeats several times: the conversation store of an agent's workspace
// (the whole roster's workspaces are resolved to find the owner), the conversation's preferences
// (session_prefs.json, absent until a conversation pins something) and project binding
// (projects.json), and the agent roster (agents/team.json).
//
// A roster of three agents under a temporary data root; the workspace path goes through a link
// and a few folders, as a configured "~/..." path does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "agent/workspace/project_store.h"
#include "agent/workspace/session_prefs.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

struct TurnLookupsWorld {
  fs::path root;

  TurnLookupsWorld() {
    std::string pattern = (fs::temp_directory_path() / "kiv-lookups-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    fs::create_directories(root / "real" / "home" / "user");
    fs::create_directory_symlink(root / "real" / "home", root / "home");
    const fs::path base = root / "home" / "user" / "kiv";
    fs::create_directories(base / "agents" / "helper");
    fs::create_directories(base / "agents" / "writer");
    process_env().set("KIV_DATA_DIR", (root / "data").string());
    log::reset_outputs();
    log::set_level(log::Level::kWarning);
    auto registry = AgentRegistry::from_config(
        nlohmann::json{{"agent_workspace", (base / "workspace").string()},
                       {"agents",
                        {{{"id", "main"}},
                         {{"id", "helper"}, {"workspace", (base / "agents" / "helper").string()}},
                         {{"id", "writer"}, {"workspace", (base / "agents" / "writer").string()}}}},
                       {"default_agent_id", "main"}});
    if (registry) set_agent_registry(*registry);
  }
  // Called from main, while the caches it clears still exist.
  void remove() {
    clear_conversation_store_cache();
    session_prefs::set_store_file_for_test({});
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path helper_workspace() const { return root / "home" / "user" / "kiv" / "agents" / "helper"; }
};

bool turn_lookups_world_made = false;

// Made on first use, never destroyed: main removes its files while the caches still exist.
TurnLookupsWorld& turn_lookups_world() {
  static NoDestructor<TurnLookupsWorld> world;
  turn_lookups_world_made = true;
  return *world;
}

void BM_ConversationStoreLookup(benchmark::State& state) {
  TurnLookupsWorld& world = turn_lookups_world();
  const fs::path workspace = world.helper_workspace();
  auto store = get_conversation_store(workspace);
  (void)store->load_messages("warm-up");  // creates the file, as the first turn does
  for (auto _ : state) benchmark::DoNotOptimize(get_conversation_store(workspace));
}
BENCHMARK(BM_ConversationStoreLookup)->Unit(benchmark::kMicrosecond);

void BM_SessionPrefsMissingFile(benchmark::State& state) {
  TurnLookupsWorld& world = turn_lookups_world();
  session_prefs::set_store_file_for_test(world.root / "absent" / "session_prefs.json");
  for (auto _ : state) benchmark::DoNotOptimize(session_prefs::get_prefs("session-1", "helper"));
  session_prefs::set_store_file_for_test({});
}
BENCHMARK(BM_SessionPrefsMissingFile)->Unit(benchmark::kMicrosecond);

// A file of 100 conversations, last written a while ago.
void BM_SessionPrefsFile(benchmark::State& state) {
  TurnLookupsWorld& world = turn_lookups_world();
  const fs::path file = world.root / "prefs" / "session_prefs.json";
  fs::create_directories(file.parent_path());
  nlohmann::json sessions = nlohmann::json::object();
  for (int i = 0; i < 100; ++i)
    sessions["helper::session-" + std::to_string(i)] = {
        {"model", "gpt-4o-mini"}, {"permission", "ask"}, {"members", {"main", "writer"}}};
  std::ofstream(file) << nlohmann::json{{"sessions", sessions}}.dump(2);
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  session_prefs::set_store_file_for_test(file);
  for (auto _ : state) benchmark::DoNotOptimize(session_prefs::get_prefs("session-7", "helper"));
  session_prefs::set_store_file_for_test({});
}
BENCHMARK(BM_SessionPrefsFile)->Unit(benchmark::kMicrosecond);

// A file of 100 project bindings, last written a while ago.
void BM_ProjectDirFile(benchmark::State& state) {
  TurnLookupsWorld& world = turn_lookups_world();
  const fs::path file = world.root / "projects" / "projects.json";
  const fs::path project = world.root / "projects" / "app";
  fs::create_directories(project);
  nlohmann::json sessions = nlohmann::json::object();
  for (int i = 0; i < 100; ++i)
    sessions["helper::session-" + std::to_string(i)] = {{"path", project.string()}, {"ts", 1.0}};
  std::ofstream(file) << nlohmann::json{{"sessions", sessions}}.dump(2);
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  project_store::set_store_file_for_test(file);
  for (auto _ : state)
    benchmark::DoNotOptimize(project_store::get_project_dir("session-7", "helper"));
  project_store::set_store_file_for_test({});
}
BENCHMARK(BM_ProjectDirFile)->Unit(benchmark::kMicrosecond);

// The live roster (not pinned): team.json of three agents under the configured workspace, as the
// service reads it many times per turn. Pins the world's registry again after.
void BM_AgentRegistryLookup(benchmark::State& state) {
  TurnLookupsWorld& world = turn_lookups_world();
  auto pinned = get_agent_registry();
  const fs::path base = world.root / "home" / "user" / "kiv";
  const fs::path file = base / "agents" / "team.json";
  std::ofstream(file) << R"({"agents": [{"id": "main"}, {"id": "helper"}, {"id": "writer"}],)"
                      << R"( "default_agent_id": "main"})";
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  install_config(std::make_unique<Config>(nlohmann::json{{"agent_workspace", base.string()}}));
  set_agent_registry(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(get_agent_registry());
  if (pinned) set_agent_registry(*pinned);
}
BENCHMARK(BM_AgentRegistryLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (turn_lookups_world_made) turn_lookups_world().remove();
  return 0;
}

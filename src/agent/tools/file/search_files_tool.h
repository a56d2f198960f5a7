// The `search_files` tool: regular-expression search inside files (content search, the default)
// and search for files by name, newest first (file search).
//
// Content search runs on the fastest engine the machine has: ripgrep when `rg` is on the search
// path, else GNU grep, else the built-in search (search_backends.h); a failing external engine
// falls back to the built-in one with a warning. Every engine skips the same dependency and build
// folders unless `no_ignore` is set, stops at the same time limit and answers the same result
// shapes. Paths are not confined to the workspace, but the secret files (the secret folder, the
// process-environment views, ...) are refused as a root and never answer a content row, also
// through a second name (credential_guard.h).
//
// Results (JSON): content mode {matches: [{file, line, match}], match_count}, files mode {files,
// match_count}, count mode {counts: [{file, count}], match_count}, file search {files,
// match_count}; each may end with `notice`. Row paths are relative to the search root (its folder
// when the root is a file), "/"-separated.
//
// Settings: `cwd` (default: the process working directory; set_cwd overrides it) and `timeout`
// (seconds, default 30; set_timeout overrides it). Threading: one call at a time per instance;
// calls keep no state, so clones may run in parallel.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "agent/tools/base_tool.h"

namespace kiv {

class SearchFiles : public ClonableTool<SearchFiles> {
 public:
  static constexpr int DEFAULT_MAX_RESULTS = 50;
  static constexpr int MAX_RESULTS_CAP = 500;
  static constexpr double SEARCH_TIMEOUT_SECONDS = 30;
  static constexpr int REGEX_MATCH_TIMEOUT_SECONDS = 1;

  // Which content-search engine runs; kAuto picks by what is installed.
  enum class Engine { kAuto, kRipgrep, kGrep, kBuiltin };

  SearchFiles();

  ToolResult execute(const nlohmann::json& args) override;
  bool set_timeout(double seconds) override;

  // ---- For tests ----
  // Forces one engine (an external one must be installed; its failure still falls back).
  void set_engine_for_test(Engine engine) { engine_ = engine; }
  // Replaces the secret folder (default ~/.kiv).
  void set_secret_dir_for_test(std::string dir) { secret_dir_ = std::move(dir); }
  // The label of the engine the last content search ran on ("rg", "grep", "builtin",
  // "builtin (fallback)").
  const std::string& last_engine_for_test() const { return last_engine_; }

 private:
  double timeout_seconds() const;
  std::string timeout_text() const;

  std::optional<double> timeout_;
  Engine engine_ = Engine::kAuto;
  std::string secret_dir_;  // "" = the service's secret folder
  std::string last_engine_;
};

}  // namespace kiv

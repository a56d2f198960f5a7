// A benchmark's own data root: a fresh temporary folder with a `workspace` inside, the process's
// data root and home pointed at it, warnings-only logging, a configuration naming that workspace
// and the agent registry installed. Header-only; for benchmark programs (call once, before
// threads start).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/registry.h"
#include "common/environment.h"
#include "common/log.h"
#include "config/config.h"

namespace kiv::bench {

// The new root ("<tmp>/kiv-<name>-XXXXXX"); its workspace is root / "workspace".
inline std::filesystem::path make_bench_data_root(std::string_view name) {
  namespace fs = std::filesystem;
  std::string pattern =
      (fs::temp_directory_path() / ("kiv-" + std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  const fs::path ws = root / "workspace";
  fs::create_directories(ws);
  process_env().set("KIV_DATA_DIR", root.string());
  process_env().set("HOME", root.string());
  log::reset_outputs();
  log::set_level(log::Level::kWarning);
  install_config(std::make_unique<Config>(nlohmann::json{{"agent_workspace", ws.string()}}));
  install_agent_registry();
  return root;
}

}  // namespace kiv::bench

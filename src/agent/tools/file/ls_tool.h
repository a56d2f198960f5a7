// The `ls` tool: lists one folder for the model. Entry names sorted without regard to letter
// case, folders (also through a symbolic link) marked with a trailing "/", hidden entries
// included, cut at an entry limit (500 by default) and at 50 KiB of output. It does not recurse.
//
// Relative paths resolve against the working folder (set_cwd, else the `cwd` setting, else the
// process's). The secret folder and everything below it, also through a link, is refused
// (credential_guard.h). Nothing is changed.
//
// Threading: no state of its own between calls; calls may run in parallel on clones.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/tools/base_tool.h"

namespace kiv {

class Ls : public ClonableTool<Ls> {
 public:
  static constexpr int64_t DEFAULT_LIMIT = 500;

  Ls();

  ToolResult execute(const nlohmann::json& args) override;

};

}  // namespace kiv

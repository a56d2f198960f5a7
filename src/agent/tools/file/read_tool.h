// The `read` tool: shows the model what is in a file.
//
// Text files come back as numbered lines ("12|content"), paged by offset and limit and cut to
// 2000 lines or 50 KiB per call; PDF files as the text of at most 20 pages per call; Word, Excel
// and PowerPoint files as their extracted text, paged like text. Images, video, audio,
// executables, databases and archives answer a metadata record only (with a hint to use the
// `send` tool), and so does a text file over 50 MiB: the model decides what to do with it;
// nothing is queued for delivery by a read.
//
// Relative paths resolve against the working folder (set_cwd, else the `cwd` setting, else the
// process's); a relative "knowledge/..." path missing there is looked up in the knowledge folder
// (the agent's own, else the shared one). Secret files are refused, also through a second name
// (credential_guard.h).
// Every successful text, PDF or Office read is recorded for the staleness warnings of write and
// edit (file_state.h); nothing else is changed.
//
// Threading: no state of its own between calls; calls may run in parallel on clones.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agent/tools/base_tool.h"

namespace kiv {

class Read : public ClonableTool<Read> {
 public:
  Read();

  ToolResult execute(const nlohmann::json& args) override;


  // The reading step alone, after every check of execute() passed for `resolved` (absolute) and
  // `arg` (the argument as the model wrote it): lets a test change the file in between.
  ToolResult read_checked_file_for_test(const std::string& resolved, const std::string& arg,
                                        const nlohmann::json& args) const;

 private:
  ToolResult read_checked_file(const std::string& resolved, const std::string& arg,
                               const nlohmann::json& args) const;
};

}  // namespace kiv

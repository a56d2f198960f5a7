// KeptPrompt: one agent's system prompt, assembled again only when one of its inputs changed.
//
// The prompt is built for every turn and its inputs rarely change between turns. Every build still
// asks each source (the skills text, the date, the model, the teammates, the permission lines, the
// cloud website lines) and looks at the knowledge folder and its index, so a change of any of them
// shows in the next prompt; only the assembly is skipped while all of them, and the inputs given,
// equal those of the kept prompt. A build whose sources failed, or whose paths depend on where
// symbolic links lead (project mode, a shared knowledge folder), is never kept: it runs in full
// every time, with its log lines. A kept build logs nothing, so answering it again drops no line.
//
// Thread-safety: safe for concurrent use; sources are called on the calling thread, without a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/prompt/builder.h"
#include "common/result.h"

namespace kiv::prompt {

class KeptPrompt {
 public:
  KeptPrompt();
  ~KeptPrompt();
  KeptPrompt(const KeptPrompt&) = delete;
  KeptPrompt& operator=(const KeptPrompt&) = delete;

  // What build_agent_system_prompt(workspace_dir, language, inputs) answers now.
  [[nodiscard]] Result<std::string> build(const std::string& workspace_dir,
                                          std::string_view language, PromptInputs inputs);

  // How many builds were answered with the kept prompt.
  size_t reuses_for_test() const;

 private:
  struct Key;

  mutable std::mutex mu_;
  std::unique_ptr<Key> key_;                   // null: nothing kept
  std::shared_ptr<const std::string> prompt_;  // set with key_
  size_t reuses_ = 0;
};

}  // namespace kiv::prompt

// Folds a chunk stream the way the agent's stream loop does, for tests of model bots: text and
// reasoning concatenated, tool-call pieces merged by index, the last usage and finish reason.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "agent/protocol/llm.h"

namespace kiv::testing_support {

struct AssembledStream {
  std::string content;
  std::string reasoning;
  std::map<int, ToolCallDelta> calls;
  std::string finish_reason;
  std::optional<Usage> usage;
  std::optional<LLMError> error;  // the last error chunk
  size_t chunks = 0;
  size_t errors = 0;
};

AssembledStream assemble(ChunkStream& stream);

}  // namespace kiv::testing_support

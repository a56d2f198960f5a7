/*
 * Drains the stream into one AssembledStream, concatenating text and reasoning, keeping the last
 * error, usage and non-empty finish reason, and merging tool-call pieces by index.
 */
#include "support/chunk_assembly.h"

namespace kiv::testing_support {

AssembledStream assemble(ChunkStream& stream) {
  AssembledStream out;
  StreamChunk chunk;
  while (stream.next(chunk)) {
    ++out.chunks;
    if (chunk.error) {
      out.error = chunk.error;
      ++out.errors;
    }
    if (chunk.usage) out.usage = chunk.usage;
    out.content += chunk.content;
    out.reasoning += chunk.reasoning;
    if (!chunk.finish_reason.empty()) out.finish_reason = chunk.finish_reason;
    for (const ToolCallDelta& piece : chunk.tool_calls) {
      // The first piece for an index creates its entry, and later pieces overwrite id or name only
      // when theirs is non-empty.
      ToolCallDelta& call = out.calls[piece.index];
      if (!piece.id.empty()) call.id = piece.id;
      if (!piece.name.empty()) call.name = piece.name;
      call.arguments += piece.arguments;
    }
  }
  return out;
}

}  // namespace kiv::testing_support

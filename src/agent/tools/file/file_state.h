// Read-state tracking: when the current conversation last read or wrote each file, so that a
// write over a file that changed on disk since then carries a staleness warning. It warns, it
// never blocks.
//
// One process-wide table for all agents, threads and tool instances. An observation is keyed by
// the calling thread's identity (agent, user and session of current_identity(), empty fields
// kept empty) and the file's real path (links followed), so another conversation reading the
// same file never replaces this conversation's observation. The table keeps the 512 most
// recently recorded observations; a lookup does not refresh an entry.
//
// Safe for concurrent use: one mutex guards the table and is never held while the file system is
// asked. Every operation answers instead of failing: an unresolvable path or a missing file gives
// no observation and no warning.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::file_tools {

inline constexpr size_t MAX_TRACKED = 512;

// Records the file's current modification time for the current conversation (nothing when the
// path does not resolve or the file is missing).
void note_read(std::string_view path);
// The same operation, called after a tool wrote the file, so the conversation's own write never
// counts as an outside change.
void note_write(std::string_view path);

// The warning "{name} was modified after you last read it (by the user, a scheduled task, or
// another agent). Your change was applied on top of the older content - read the file again to
// confirm the result is what you intended." when this conversation recorded the file and its
// modification time differs now; nullopt otherwise (never recorded, missing, unchanged).
// Call it before writing: it compares with the state the write replaces.
std::optional<std::string> staleness_warning(std::string_view path);

// Empties the table.
void reset_file_state_for_test();
// The number of observations held.
size_t tracked_count_for_test();

}  // namespace kiv::file_tools

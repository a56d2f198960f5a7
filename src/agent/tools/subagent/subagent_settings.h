// The settings that bound sub-agents (the `subagent` section of config.json), read afresh at every
// use so that a change takes effect on the next turn, and the nesting depth of the run in
// progress.
#pragma once

namespace kiv {

struct SubagentSettings {
  bool enabled = true;
  int max_depth = 1;             // 1 to 5: how deeply sub-agent runs may nest
  int max_concurrent = 3;        // 1 to 10: tasks per spawn, and worker threads per spawn
  double timeout_seconds = 300;  // 10 to 3600: the time budget of one spawn, all tasks together

  // The live section. Never fails: an absent, empty or false section gives the defaults; one that
  // is not a mapping logs a warning and gives them; each bounded key that cannot be read or lies
  // outside its range logs a warning and falls back alone.
  static SubagentSettings from_config();
};

// How deeply sub-agent runs nest on this thread of work: 0 in a top-level run (the run context's
// counter, which follows work handed to other threads).
int current_depth();

}  // namespace kiv

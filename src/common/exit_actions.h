// Exit actions: what must happen however the process ends (the process id file removed, the
// terminal's settings restored), and the one way to end the process from any thread.
//
// The service never unwinds its threads at exit: channel and worker threads run until the process
// ends. exit_process therefore runs the registered actions, flushes the log and standard streams
// and ends the process at once, without static destructors. Safe for concurrent use.
#pragma once

#include <functional>

namespace kiv {

// Registers an action; actions run once, in reverse order of registration. An action must not
// throw (a failure is ignored) and must not call exit_process.
void add_exit_action(std::function<void()> action);

// Runs every registered action once (later calls do nothing). Also called when main returns.
void run_exit_actions();

// Runs the exit actions, flushes the log and standard output, and ends the process with `status`.
// When several threads call it at once, the first one ends the process.
[[noreturn]] void exit_process(int status);

}  // namespace kiv

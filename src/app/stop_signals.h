// SIGINT and SIGTERM end the service with exit status 0: the handlers only note the signal (a
// byte into a pipe); a dedicated thread reads it, logs "signal N received, exiting...", runs the
// caller's wind-down step (see finish_turns_before_exit), saves the per-user data and ends the
// process through exit_process (so the exit actions run).
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace kiv::app {

// The installed handlers and the thread that waits for them. Destroying it puts the default
// handlers back, stops the thread and joins it.
class StopSignals {
 public:
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  friend std::unique_ptr<StopSignals> install_stop_signals(std::function<void()> wind_down);
  StopSignals() = default;
  std::jthread thread_;
};

// Installs the handlers and starts the thread; null (logged) when the pipe cannot be made.
// `wind_down` (may be empty) runs on that thread after a signal, before the exit; what it throws
// is logged. Call once, on the main thread, and keep the answer for as long as the signals should
// end the process.
std::unique_ptr<StopSignals> install_stop_signals(std::function<void()> wind_down = {});

// The wind-down of a stopping service: channels stop taking messages in, the turns in flight get
// the grace period of the setting `shutdown_grace_seconds` (default 2 s, below the 3 s after
// which `kiv stop` kills) to finish, then the runs still open are closed as interrupted in the
// conversation store's ledger and its write-ahead log is checkpointed, so that `index.db` alone
// holds everything.
void finish_turns_before_exit();

}  // namespace kiv::app

// SIGINT and SIGTERM end the service with exit status 0: the handlers only note the signal (a
// byte into a pipe); a dedicated thread reads it, logs "signal N received, exiting...", saves the
// per-user data and ends the process through exit_process (so the exit actions run).
#pragma once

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
  friend std::unique_ptr<StopSignals> install_stop_signals();
  StopSignals() = default;
  std::jthread thread_;
};

// Installs the handlers and starts the thread; null (logged) when the pipe cannot be made. Call
// once, on the main thread, and keep the answer for as long as the signals should end the
// process.
std::unique_ptr<StopSignals> install_stop_signals();

}  // namespace kiv::app

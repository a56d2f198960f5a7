// SIGINT and SIGTERM end the service with exit status 0: the handlers only note the signal (a
// byte into a pipe); a dedicated thread reads it, logs "signal N received, exiting...", saves the
// per-user data and ends the process through exit_process (so the exit actions run).
#pragma once

namespace kiv::app {

// Installs the handlers and starts the thread. Call once, on the main thread.
void install_stop_signals();

}  // namespace kiv::app

/*
 * The signal handler only writes the signal number as one byte into a pipe, and a thread started
 * by install_stop_signals blocks reading that pipe; on a signal byte it runs the wind-down, saves
 * the per-user data and exits with status 0. A zero byte, written by the stop callback when the
 * StopSignals object is destroyed, wakes the reader so it can return. The destructor therefore
 * restores the default handlers, stops and joins the thread, and only then closes both pipe ends.
 */
#include "app/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stop_token>
#include <thread>

#include "agent/memory/conversation_store.h"
#include "bridge/bridge.h"
#include "channel/channel.h"
#include "common/exit_actions.h"
#include "common/log.h"
#include "config/config.h"

namespace kiv::app {

namespace {

// Read end and write end of the wake pipe, shared by the handler, the loop and the destructor;
// both are -1 when nothing is installed.
int g_pipe[2] = {-1, -1};

// Does only a write(), which may be called from a handler; errno is restored so the interrupted
// code sees its own value. A failed write is ignored.
extern "C" void on_stop_signal(int signum) {
  const int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signum);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

// The byte the stop callback writes to wake the loop; signal numbers are never 0.
constexpr unsigned char kWake = 0;

void signal_loop(const std::stop_token& stop, const std::function<void()>& wind_down) {
  const int read_end = g_pipe[0];
  const int write_end = g_pipe[1];
  std::stop_callback wake(stop, [write_end] {
    unsigned char byte = kWake;
    [[maybe_unused]] ssize_t n = ::write(write_end, &byte, 1);
  });
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(read_end, &byte, 1);
    // A zero byte without a stop request is ignored, so only the destructor's stop ends the loop
    // this way.
    if (n == 1 && byte == kWake) {
      if (stop.stop_requested()) return;
      continue;
    }
    if (n == 1) {
      try {
        LOG_INFO("signal {} received, exiting...", static_cast<int>(byte));
        if (wind_down) wind_down();
      } catch (const std::exception& e) {
        LOG_ERROR("[App] Wind-down before exit failed: {}", e.what());
      } catch (...) {
        LOG_ERROR("[App] Wind-down before exit failed");
      }
      try {
        conf().save_user_datas();
      } catch (...) {
      }
      exit_process(0);
    }
    // A read cut short by a signal is retried; end of file (n == 0) or any other error ends the
    // loop.
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing more to wait for
  }
}

}  // namespace

void finish_turns_before_exit() {
  stop_accepting_messages();
  // Negative settings are clamped to zero, so -1 means no wait at all.
  const double seconds = std::max(0.0, conf().get_double("shutdown_grace_seconds", 2.0));
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  if (size_t running = live_run_count(); running > 0) {
    LOG_INFO("[App] Waiting up to {} s for {} turn(s) in flight", seconds, running);
  }
  // Polls every 20 ms; with the default 2 s that is at most about 100 checks.
  while (live_run_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Writes a store refused are offered once more before it closes; what it still refuses is
  // reported as lost. A bridge that was never built holds nothing, so none is built here.
  if (Bridge* bridge = built_bridge()) {
    if (auto agents = bridge->built_agent_bridge()) agents->save_unsaved_writes_before_exit();
  }
  close_conversation_stores_for_exit(std::string(kStoppedRunError));
}

// Default handlers go back first so a late signal no longer writes into a pipe about to close; the
// thread is stopped and joined before the descriptors are closed.
StopSignals::~StopSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

std::unique_ptr<StopSignals> install_stop_signals(std::function<void()> wind_down) {
  // O_CLOEXEC keeps the pipe from leaking into child processes.
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    LOG_ERROR("[App] stop signals not installed: pipe failed (errno {})", errno);
    return nullptr;
  }
  std::unique_ptr<StopSignals> installed(new StopSignals());
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets most interrupted system calls on other threads resume instead of failing.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A signal that arrives before this thread first reads stays buffered in the pipe and is handled
  // once it does.
  installed->thread_ = std::jthread(
      [wind_down = std::move(wind_down)](std::stop_token stop) { signal_loop(stop, wind_down); });
  return installed;
}

}  // namespace kiv::app

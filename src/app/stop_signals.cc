#include "app/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "common/exit_actions.h"
#include "common/log.h"
#include "config/config.h"

namespace kiv::app {

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signum) {
  const int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signum);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void signal_loop() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) {
      try {
        LOG_INFO("signal {} received, exiting...", static_cast<int>(byte));
        conf().save_user_datas();
      } catch (...) {
      }
      exit_process(0);
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing more to wait for
  }
}

}  // namespace

void install_stop_signals() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    LOG_ERROR("[App] stop signals not installed: pipe failed (errno {})", errno);
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Lives as long as the process (never joined: it ends the process itself).
  static std::thread* thread = new std::thread(signal_loop);
  (void)thread;
}

}  // namespace kiv::app

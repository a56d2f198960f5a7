#include "common/exit_actions.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/no_destructor.h"

namespace kiv {

namespace {

struct ExitActions {
  std::mutex mu;
  std::vector<std::function<void()>> actions;
  bool ran = false;
};

ExitActions& exit_actions() {
  static NoDestructor<ExitActions> actions;  // never destroyed: used while exiting
  return *actions;
}

std::once_flag g_exiting;

}  // namespace

void add_exit_action(std::function<void()> action) {
  ExitActions& all = exit_actions();
  std::lock_guard lock(all.mu);
  all.actions.push_back(std::move(action));
}

void run_exit_actions() {
  std::vector<std::function<void()>> actions;
  {
    ExitActions& all = exit_actions();
    std::lock_guard lock(all.mu);
    if (all.ran) return;
    all.ran = true;
    actions.swap(all.actions);
  }
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
}

void exit_process(int status) {
  std::call_once(g_exiting, [status] {
    run_exit_actions();
    log::flush();
    // Only the output streams: fflush(nullptr) would also wait for the lock of stdin, which a
    // thread blocked reading it (the terminal channel) holds until a line arrives.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  });
  // Another thread is ending the process.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace kiv

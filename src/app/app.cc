#include "app/app.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "agent/registry.h"
#include "common/environment.h"
#include "common/log.h"
#include "config/config.h"
#include "models/chatgpt/chat_gpt_bot.h"
#include "plugins/plugin_manager.h"

namespace kiv::app {
namespace {

std::atomic<int> g_stop_signal{0};

extern "C" void on_stop_signal(int signum) { g_stop_signal.store(signum); }

// The handlers only record the signal; the main loop does the saving and exiting, since neither
// logging nor file writes are safe inside a signal handler.
void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const bool desktop = process_env().get_or_empty("KIV_DESKTOP") == "1";
  const bool terminal = std::find(args.begin(), args.end(), "--cmd") != args.end();

  install_agent_registry();
  register_openai_bot_types();
  auto loaded = load_config();
  if (!loaded) {
    LOG_ERROR("App startup failed! {}", loaded.error().message);
    log::flush();
    return 1;
  }
  // No other thread exists yet: the one moment the exported values may reach the real
  // environment. Later changes stay in the in-process map.
  process_env().apply_to_process();
  install_stop_handlers();

  // Plugins load once, before any channel dispatches an event (the channel manager's first start
  // will own this call once channels exist).
  get_plugin_manager().load_plugins();

  LOG_INFO("[App] Configuration loaded (desktop mode: {}, terminal channel requested: {})",
           desktop ? "True" : "False", terminal ? "True" : "False");
  LOG_INFO("[App] No channels are available in this build yet; waiting for a stop signal");

  while (g_stop_signal.load() == 0) std::this_thread::sleep_for(std::chrono::seconds(1));

  LOG_INFO("signal {} received, exiting...", g_stop_signal.load());
  conf().save_user_datas();
  log::flush();
  return 0;
}

}  // namespace kiv::app

// A plugin library for the plugin manager's tests. Each copy of the library registers one plugin
// named after the folder it was copied into; an optional `sample.json` in that folder gives the
// registration attributes ({"priority": 10, "enabled": false, ...}).
//
// Its handlers subscribe to every event and read their instructions from the event data:
//   "trace"          std::shared_ptr<std::vector<std::string>>: the plugin appends its name
//   "action:<NAME>"  std::string "BREAK", "BREAK_PASS" or "THROW" (NAME upper-case)
// A plugin that stops a dispatch also puts std::make_shared<std::string>("reply from <name>")
// under "reply". Its own configuration {"fail_init": true} makes the constructor throw.
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/plugin.h"

namespace {

using Trace = std::vector<std::string>;

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class SamplePlugin : public kiv::Plugin {
 public:
  SamplePlugin(const kiv::PluginInfo& info, kiv::PluginHost& host) : Plugin(info, host) {
    nlohmann::json config;
    if (load_config(config) && config.is_object() && config.value("fail_init", false)) {
      throw std::runtime_error("sample plugin refuses to start");
    }
    for (kiv::Event event : {kiv::Event::ON_RECEIVE_MESSAGE, kiv::Event::ON_HANDLE_CONTEXT,
                             kiv::Event::ON_DECORATE_REPLY, kiv::Event::ON_SEND_REPLY}) {
      handlers[event] = [this](kiv::EventContext& context) { on_event(context); };
    }
  }

  std::string get_help_text() const override { return "sample plugin " + info().name; }

 private:
  void on_event(kiv::EventContext& context) const {
    if (auto* trace = context.get<std::shared_ptr<Trace>>("trace"); trace && *trace) {
      (*trace)->push_back(info().name);
    }
    const std::string* action = context.get<std::string>("action:" + upper(info().name));
    if (action == nullptr) return;
    if (*action == "THROW") throw std::runtime_error("sample handler failed");
    if (*action == "BREAK") context.action = kiv::EventAction::BREAK;
    if (*action == "BREAK_PASS") context.action = kiv::EventAction::BREAK_PASS;
    if (context.is_break())
      context["reply"] = std::make_shared<std::string>("reply from " + info().name);
  }
};

std::unique_ptr<kiv::Plugin> create(const kiv::PluginInfo& info, kiv::PluginHost& host) {
  return std::make_unique<SamplePlugin>(info, host);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void kiv_plugin_register(
    kiv::PluginRegistrar& registrar) {
  const std::string folder = registrar.plugin_path();
  kiv::PluginInfo info;
  info.name = folder.substr(folder.find_last_of('/') + 1);
  info.desc = "a plugin for tests";
  info.author = "tests";
  std::ifstream in(folder + "/sample.json");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto attrs = nlohmann::json::parse(text.str());
    info.priority = attrs.value("priority", 0);
    info.enabled = attrs.value("enabled", true);
    info.version = attrs.value("version", info.version);
  }
  registrar.register_plugin(info, &create);
}

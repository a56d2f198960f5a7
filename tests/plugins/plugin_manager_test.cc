/*
 * Tests `PluginManager` end to end on temporary plugin folders holding copies of a sample plugin
 * library. The tests cover discovery and priority ordering, event dispatch, repair of damaged
 * plugins.json files, isolation of failing plugins, desktop mode, management operations,
 * configuration files, and git-based installation with the package helpers. The sample plugin is
 * steered through the event context: a shared "trace" vector it appends its name to, and
 * "action:NAME" entries choosing how it ends the dispatch. `PluginFolder` owns the temporary tree
 * and builds managers over it, and `loaded()` captures the log of `load_plugins` so tests can
 * check the messages.
 */
#include "plugins/plugin_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "plugins/package_installer.h"
#include "support/test_env.h"

namespace kiv {
namespace {

using testing_support::captured_log;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing_support::read_text;
using testing_support::ScopedEnvironment;
using testing_support::TempDir;
using testing_support::write_text;
using Trace = std::vector<std::string>;

// A temporary plugins folder filled with copies of the test plugin libraries.
class PluginFolder {
 public:
  // `dir_` is built from `tmp_`, which works because `tmp_` is declared first and so constructed
  // first; swapping the two declarations would read an unbuilt `TempDir`.
  PluginFolder() : dir_(tmp_.path() / "plugins") { fs::create_directories(dir_); }

  const fs::path& dir() const { return dir_; }
  const fs::path& root() const { return tmp_.path(); }

  // A copy of the sample plugin registered as `name`; `attrs` is its sample.json, `config` its
  // own config.json (both left out when empty).
  fs::path add(const std::string& name, const std::string& attrs = "",
               const std::string& config = "") const {
    // Each plugin is its own subfolder holding the library under `kPluginLibraryName`, and the
    // manager lists it under the folder's name.
    fs::path folder = dir_ / name;
    fs::create_directories(folder);
    fs::copy_file(KIV_SAMPLE_PLUGIN_PATH, folder / kPluginLibraryName);
    // An empty string means the file is left out, so these helpers cannot create an empty
    // sample.json or config.json.
    if (!attrs.empty()) write_text(folder / "sample.json", attrs);
    if (!config.empty()) write_text(folder / "config.json", config);
    return folder;
  }
  // For libraries other than the sample, such as one without the registration function.
  void add_library(const std::string& name, const fs::path& library) const {
    fs::create_directories(dir_ / name);
    fs::copy_file(library, dir_ / name / kPluginLibraryName);
  }
  void write(const std::string& relative, const std::string& text) const {
    write_text(dir_ / relative, text);
  }
  std::string read(const std::string& relative) const { return read_text(dir_ / relative); }
  ojson plugins_json() const { return ojson::parse(read("plugins.json")); }

  // A manager over this folder with empty special-name lists.
  std::unique_ptr<PluginManager> manager(PluginManagerOptions options = {}) const {
    // `data_dir` is replaced only if the caller left it at its default, judged against a
    // default-built options object, so a test can point it at another folder.
    options.source_dir = dir_;
    if (options.data_dir == PluginManagerOptions{}.data_dir) options.data_dir = dir_;
    return std::make_unique<PluginManager>(std::move(options));
  }
  // Clears both name lists so none of the test folders is treated as desktop-disabled or builtin.
  static PluginManagerOptions plain_options() {
    PluginManagerOptions o;
    o.desktop_disabled.clear();
    o.builtin.clear();
    return o;
  }
  std::unique_ptr<PluginManager> loaded(std::string* log = nullptr) const {
    auto m = manager(plain_options());
    std::string out = captured_log([&] { m->load_plugins(); });
    if (log != nullptr) *log = out;
    return m;
  }

 private:
  TempDir tmp_;
  fs::path dir_;
};

std::vector<std::string> names_of(const std::vector<PluginInfo>& infos) {
  std::vector<std::string> names;
  for (const auto& info : infos) names.push_back(info.name);
  return names;
}

// Entry names in file order; `ordered_json` keeps insertion order, which the order checks below
// depend on.
std::vector<std::string> entry_names(const ojson& doc) {
  std::vector<std::string> names;
  for (auto it = doc["plugins"].begin(); it != doc["plugins"].end(); ++it) {
    names.push_back(it.key());
  }
  return names;
}

// What a dispatch of ON_HANDLE_CONTEXT did.
struct Dispatch {
  Result<void> result;
  Trace trace;
  // Every dispatch uses a fresh ON_HANDLE_CONTEXT context.
  EventContext context{Event::ON_HANDLE_CONTEXT};
};

// The trace is a `shared_ptr` stored in the context, so plugins append to the same vector the test
// copies after `emit_event`. Action keys use the uppercase names the listener lists show, for
// example "action:FIRST".
Dispatch dispatch(const PluginManager& m,
                  const std::vector<std::pair<std::string, std::string>>& actions = {}) {
  Dispatch d;
  auto trace = std::make_shared<Trace>();
  d.context["trace"] = trace;
  for (const auto& [name, action] : actions) d.context["action:" + name] = action;
  d.result = m.emit_event(d.context);
  d.trace = *trace;
  return d;
}

// `kBreakedBy` holds the name of the plugin that stopped the dispatch; an empty string stands for
// "nobody" so tests can compare against literals.
std::string breaked_by(const EventContext& context) {
  const std::string* name = context.get<std::string>(kBreakedBy);
  return name == nullptr ? "" : *name;
}

// The folder without a library is not listed. `list_plugins` orders by priority, highest first.
// The disabled Gamma is listed but never built, so it has no instance and no listener entries.
// `find_instance` ignores case.
TEST(PluginManager, DiscoversLibrariesAndOrdersThemByPriority) {
  PluginFolder f;
  f.add("Alpha", R"({"priority": 10})");
  f.add("beta");
  f.add("Gamma", R"({"priority": 5, "enabled": false})");
  f.add("delta");
  fs::create_directories(f.dir() / "no_library");
  std::string log;
  auto m = f.loaded(&log);

  auto infos = m->list_plugins();
  EXPECT_THAT(names_of(infos), ElementsAre("Alpha", "Gamma", "delta", "beta"));
  EXPECT_EQ(infos[0].path, (f.dir() / "Alpha").string());
  EXPECT_EQ(infos[0].namecn, "Alpha");
  EXPECT_EQ(infos[0].version, "1.0");
  EXPECT_FALSE(infos[1].enabled);
  // A plugin absent from plugins.json is logged and added with the values from its sample.json.
  EXPECT_THAT(log, HasSubstr("Plugin Alpha not found in pconfig, adding to pconfig..."));

  // Enabled plugins are built and subscribed; equal priorities in reverse alphabetical order.
  EXPECT_NE(m->find_instance("alpha"), nullptr);
  EXPECT_EQ(m->find_instance("GAMMA"), nullptr);
  EXPECT_EQ(m->find_instance("alpha")->get_help_text(), "sample plugin Alpha");
  for (Event e : {Event::ON_RECEIVE_MESSAGE, Event::ON_HANDLE_CONTEXT, Event::ON_DECORATE_REPLY,
                  Event::ON_SEND_REPLY}) {
    // Listener lists hold uppercase names, and Gamma is missing because it was never built.
    EXPECT_THAT(m->listening_plugins(e), ElementsAre("ALPHA", "DELTA", "BETA"));
  }

  // plugins.json: the added entries, highest priority first, indented by 4.
  EXPECT_EQ(f.read("plugins.json"), R"({
    "plugins": {
        "Alpha": {
            "enabled": true,
            "priority": 10
        },
        "Gamma": {
            "enabled": false,
            "priority": 5
        },
        "delta": {
            "enabled": true,
            "priority": 0
        },
        "beta": {
            "enabled": true,
            "priority": 0
        }
    }
})");
}

// Rows run in turn on one manager, and a row that disables a plugin re-enables it afterwards, so
// every row starts with both enabled. BREAK and BREAK_PASS both stop the dispatch at the plugin
// that asked, so Second never runs after First stops. `is_pass` holds only for BREAK_PASS,
// `is_break` for either. The stopping plugin leaves a `shared_ptr<string>` reply, and a disabled
// plugin's requested action has no effect.
TEST(PluginManager, DispatchFollowsPriorityAndActions) {
  PluginFolder f;
  f.add("First", R"({"priority": 10})");
  f.add("Second");
  auto m = f.loaded();

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> actions;
    const char* disabled;
    Trace trace;
    EventAction action;
    const char* breaked_by;
    const char* reply;
  };
  const Case cases[] = {
      {"nobody stops", {}, nullptr, {"First", "Second"}, EventAction::CONTINUE, "", nullptr},
      {"first passes",
       {{"FIRST", "BREAK_PASS"}},
       nullptr,
       {"First"},
       EventAction::BREAK_PASS,
       "FIRST",
       "reply from First"},
      {"first breaks",
       {{"FIRST", "BREAK"}},
       nullptr,
       {"First"},
       EventAction::BREAK,
       "FIRST",
       "reply from First"},
      {"second passes",
       {{"SECOND", "BREAK_PASS"}},
       nullptr,
       {"First", "Second"},
       EventAction::BREAK_PASS,
       "SECOND",
       "reply from Second"},
      {"first disabled",
       {{"FIRST", "BREAK_PASS"}},
       "first",
       {"Second"},
       EventAction::CONTINUE,
       "",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.disabled != nullptr) {
      // Lowercase names work here too; the management calls ignore case.
      ASSERT_TRUE(m->disable_plugin(c.disabled));
    }
    Dispatch d = dispatch(*m, c.actions);
    ASSERT_TRUE(d.result) << d.result.error().message;
    EXPECT_EQ(d.trace, c.trace);
    EXPECT_EQ(d.context.action, c.action);
    EXPECT_EQ(d.context.is_pass(), c.action == EventAction::BREAK_PASS);
    EXPECT_EQ(d.context.is_break(), c.action != EventAction::CONTINUE);
    EXPECT_EQ(breaked_by(d.context), c.breaked_by);
    auto* reply = d.context.get<std::shared_ptr<std::string>>("reply");
    if (c.reply == nullptr) {
      EXPECT_EQ(reply, nullptr);
    } else {
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(**reply, c.reply);
    }
    if (c.disabled != nullptr) {
      EXPECT_TRUE(m->enable_plugin(c.disabled).ok);
    }
  }

  // A throwing handler ends the dispatch with an error for the emitting step.
  Dispatch d = dispatch(*m, {{"FIRST", "THROW"}});
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().message,
            "Plugin FIRST failed on event ON_HANDLE_CONTEXT: sample handler failed");
  EXPECT_EQ(d.trace, Trace{"First"});

  // An event without listeners leaves the context untouched.
  PluginFolder empty;
  auto none = empty.loaded();
  Dispatch untouched = dispatch(*none, {{"FIRST", "BREAK"}});
  EXPECT_TRUE(untouched.result);
  EXPECT_THAT(untouched.trace, IsEmpty());
  EXPECT_EQ(untouched.context.action, EventAction::CONTINUE);
  EXPECT_FALSE(untouched.context.contains(kBreakedBy));
}

// Four threads dispatch 200 times each while the main thread reloads, disables and enables
// plugins. A trace is accepted when it holds at most two names and, if two, in priority order.
// Shorter traces are allowed because a plugin can be off or replaced mid-run. Faults are counted
// rather than asserted inside the threads, and the `jthread`s join at the end of the block before
// `bad` is checked.
TEST(PluginManager, DispatchRunsWhileManagementChangesTheRegistry) {
  PluginFolder f;
  f.add("One", R"({"priority": 1})");
  f.add("Two");
  auto m = f.loaded();
  std::atomic<int> bad{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          Dispatch d = dispatch(*m);
          bool ok = d.result && d.trace.size() <= 2 &&
                    (d.trace.size() < 2 || d.trace == Trace{"One", "Two"});
          if (!ok) ++bad;
        }
      });
    }
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(m->reload_plugin("one"));
      EXPECT_TRUE(m->disable_plugin("two"));
      EXPECT_TRUE(m->enable_plugin("two").ok);
    }
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_THAT(dispatch(*m).trace, ElementsAre("One", "Two"));
}

// Damage inside an entry is tolerated: a field of the wrong type gets its default in memory
// (priority 0, enabled true), and the file is left as it was. Damage to the file's shape is
// different: unparsable text, "plugins" not an object, or an entry that is not an object makes the
// manager ignore the stored entry, take priority 7 from sample.json and rewrite the file.
TEST(PluginManager, DamagedPluginsJsonIsRepaired) {
  struct Case {
    const char* what;
    const char* file;
    const char* log;
    int priority;  // Alpha's priority after loading (sample.json says 7)
    bool written;  // whether plugins.json was rewritten
  };
  const Case cases[] = {
      {"text priority", R"({"plugins": {"Alpha": {"enabled": true, "priority": "high"}}})",
       "has no numeric priority, using 0", 0, false},
      {"boolean priority", R"({"plugins": {"Alpha": {"enabled": true, "priority": true}}})",
       "has no numeric priority, using 0", 0, false},
      {"text enabled", R"({"plugins": {"Alpha": {"enabled": "yes", "priority": 3}}})",
       "has no enabled flag, using true", 3, false},
      {"list entry", R"({"plugins": {"Alpha": [1, 2]}})", "is not an object, ignoring it", 7, true},
      {"not JSON", R"({"plugins": )", "Unreadable plugin config", 7, true},
      {"no mapping", R"({"plugins": []})", R"(has no "plugins" mapping, ignoring it)", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginFolder f;
    f.add("Alpha", R"({"priority": 7})");
    f.write("plugins.json", c.file);
    std::string log;
    auto m = f.loaded(&log);
    EXPECT_THAT(log, HasSubstr(c.log));
    ASSERT_EQ(m->list_plugins().size(), 1u);
    EXPECT_EQ(m->list_plugins()[0].priority, c.priority);
    EXPECT_TRUE(m->list_plugins()[0].enabled);
    EXPECT_NE(m->find_instance("ALPHA"), nullptr);
    if (c.written) {
      EXPECT_EQ(f.plugins_json(), ojson::parse(R"({"plugins": {"Alpha": {"enabled": true,
                                                   "priority": 7}}})"));
    } else {
      EXPECT_EQ(f.read("plugins.json"), c.file);
    }
  }
}

// The data copy is unparsable, so the manager falls back to the plugins.json in `source_dir`
// (priority 2, disabled) and writes that content over the data copy; Alpha stays unbuilt because
// that entry disables it.
TEST(PluginManager, DamagedDataCopyFallsBackToTheShippedDefault) {
  PluginFolder f;
  f.add("Alpha", R"({"priority": 7})");
  f.write("plugins.json", R"({"plugins": {"Alpha": {"enabled": false, "priority": 2}}})");
  fs::path data = f.root() / "data";
  write_text(data / "plugins.json", "not json");
  PluginManagerOptions options = PluginFolder::plain_options();
  options.data_dir = data;
  auto m = f.manager(options);
  captured_log([&] { m->load_plugins(); });
  EXPECT_EQ(m->list_plugins()[0].priority, 2);
  EXPECT_EQ(m->find_instance("ALPHA"), nullptr);
  EXPECT_EQ(ojson::parse(read_text(data / "plugins.json")),
            ojson::parse(R"({"plugins": {"Alpha": {"enabled": false, "priority": 2}}})"));
}

// An entry with no plugin folder is logged but kept. Members other than "plugins" survive the
// save, with "version" still first. The stored Alpha entry overrides sample.json, so Alpha is
// disabled with priority 1, and the entries keep the order Gone, Alpha, Beta.
TEST(PluginManager, StoredEntriesReconcileAndSurvive) {
  PluginFolder f;
  f.add("Alpha", R"({"priority": 7})");
  f.add("Beta");
  f.write("plugins.json", R"({"version": 2, "plugins": {
      "Gone": {"enabled": true, "priority": 50},
      "Alpha": {"enabled": false, "priority": 1}}, "note": "kept"})");
  std::string log;
  auto m = f.loaded(&log);
  EXPECT_THAT(log, HasSubstr("Plugin Gone not found, but found in plugins.json"));
  EXPECT_THAT(log, HasSubstr("Plugin Beta not found in pconfig, adding to pconfig..."));
  EXPECT_THAT(names_of(m->list_plugins()), ElementsAre("Alpha", "Beta"));
  EXPECT_FALSE(m->list_plugins()[0].enabled);
  EXPECT_EQ(m->find_instance("ALPHA"), nullptr);
  // Beta was added: the file is saved with the other members and the orphan kept.
  ojson doc = f.plugins_json();
  EXPECT_EQ(doc.begin().key(), "version");
  EXPECT_EQ(doc["note"], "kept");
  EXPECT_THAT(entry_names(doc), ElementsAre("Gone", "Alpha", "Beta"));
}

// The config.json asks the sample constructor to fail. The failure is logged, the plugin is marked
// disabled in plugins.json, and only that plugin loses its instance and listener. Enabling it
// again retries construction, which fails again with the enable-failure message.
TEST(PluginManager, FailingConstructorDisablesOnlyThatPlugin) {
  PluginFolder f;
  f.add("Broken", R"({"priority": 5})", R"({"fail_init": true})");
  f.add("Fine");
  std::string log;
  auto m = f.loaded(&log);
  EXPECT_THAT(log, HasSubstr("Failed to init BROKEN, diabled. sample plugin refuses to start"));
  EXPECT_EQ(m->find_instance("BROKEN"), nullptr);
  EXPECT_NE(m->find_instance("FINE"), nullptr);
  EXPECT_EQ(f.plugins_json()["plugins"]["Broken"]["enabled"], false);
  EXPECT_EQ(f.plugins_json()["plugins"]["Fine"]["enabled"], true);
  EXPECT_THAT(m->listening_plugins(Event::ON_SEND_REPLY), ElementsAre("FINE"));

  PluginOpResult again;
  captured_log([&] { again = m->enable_plugin("broken"); });
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message, "插件开启失败");
}

TEST(PluginManager, DesktopModeSwitchesOffDenyListedPluginsInMemoryOnly) {
  for (bool desktop : {false, true}) {
    SCOPED_TRACE(desktop);
    PluginFolder f;
    f.add("Denied");
    f.add("Kept");
    f.write("plugins.json", R"({"plugins": {"Denied": {"enabled": true, "priority": 0},
                                             "Kept": {"enabled": true, "priority": 0}}})");
    PluginManagerOptions options = PluginFolder::plain_options();
    options.desktop_disabled = {"denied"};
    auto m = f.manager(options);
    std::string log;
    {
      // Starting from the current process environment means the scope only adds KIV_DESKTOP.
      // Loading happens inside the scope, which is gone before the assertions.
      Environment::Map env = process_env().current();
      if (desktop) env["KIV_DESKTOP"] = "1";
      ScopedEnvironment scoped(env);
      log = captured_log([&] { m->load_plugins(); });
    }
    // Only in desktop mode is the listed plugin left unbuilt and logged; plugins.json keeps it
    // enabled in both modes.
    EXPECT_EQ(m->find_instance("DENIED") == nullptr, desktop);
    EXPECT_NE(m->find_instance("KEPT"), nullptr);
    EXPECT_EQ(log.find("[desktop] plugin DENIED disabled (not needed in desktop client)") !=
                  std::string::npos,
              desktop);
    EXPECT_EQ(f.plugins_json()["plugins"]["Denied"]["enabled"], true);
  }
}

// Three kinds of broken folder: a file that is not a shared library, a library without
// `kiv_plugin_register`, and a bad sample.json. Each is logged with its folder name and cause, and
// the remaining plugin still loads.
TEST(PluginManager, BrokenLibrariesAreReportedAndTheRestLoads) {
  PluginFolder f;
  f.write("garbage/plugin.so", "this is not a shared library");
  f.add_library("nosymbol", KIV_NO_REGISTER_PLUGIN_PATH);
  f.add("badattrs", "{not json");
  f.add("Good");
  std::string log;
  auto m = f.loaded(&log);
  EXPECT_THAT(log, HasSubstr("Failed to import plugin garbage: "));
  EXPECT_THAT(log, HasSubstr("Failed to import plugin nosymbol: "));
  EXPECT_THAT(log, HasSubstr("undefined symbol: kiv_plugin_register"));
  EXPECT_THAT(log, HasSubstr("Failed to import plugin badattrs: [json.exception.parse_error"));
  EXPECT_THAT(names_of(m->list_plugins()), ElementsAre("Good"));
  EXPECT_NE(m->find_instance("GOOD"), nullptr);
}

// Registering outside `load_plugins` finds no plugin path, so it is refused and logged, and the
// registry stays empty.
TEST(PluginManager, RegistrationOutsideALoadIsRefused) {
  PluginFolder f;
  auto m = f.loaded();
  bool accepted = true;
  std::string log = captured_log([&] {
    PluginInfo info;
    info.name = "Stray";
    accepted = m->registrar().register_plugin(
        info, [](const PluginInfo&, PluginHost&) -> std::unique_ptr<Plugin> { return nullptr; });
  });
  EXPECT_FALSE(accepted);
  EXPECT_THAT(log, HasSubstr("Plugin path not set"));
  EXPECT_EQ(m->registrar().plugin_path(), "");
  EXPECT_THAT(m->list_plugins(), IsEmpty());
}

// `set_plugin_priority` fails only for an unknown name; setting the same value still returns true.
// A real change re-sorts listeners and rewrites plugins.json in the new order.
TEST(PluginManager, ManagementOperations) {
  PluginFolder f;
  f.add("Alpha", R"({"priority": 10})");
  f.add("Beta", R"({"priority": 5})");
  auto m = f.loaded();

  // Priority: unknown, unchanged, changed (listeners re-sorted, file saved).
  EXPECT_FALSE(m->set_plugin_priority("nobody", 1));
  EXPECT_TRUE(m->set_plugin_priority("alpha", 10));
  EXPECT_TRUE(m->set_plugin_priority("alpha", 1));
  EXPECT_THAT(m->listening_plugins(Event::ON_RECEIVE_MESSAGE), ElementsAre("BETA", "ALPHA"));
  EXPECT_THAT(entry_names(f.plugins_json()), ElementsAre("Beta", "Alpha"));
  EXPECT_EQ(f.plugins_json()["plugins"]["Alpha"]["priority"], 1);

  struct Case {
    const char* op;
    const char* name;
    bool ok;
    const char* message;
    bool beta_enabled;  // afterwards, in memory and in plugins.json
  };
  // Rows share one manager and run in order. Enabling an enabled plugin succeeds with its own
  // message, and `disable_plugin` reports only a bool, so those rows expect an empty message.
  const Case cases[] = {
      {"enable", "nobody", false, "插件不存在", true}, {"enable", "beta", true, "插件已开启", true},
      {"disable", "nobody", false, "", true},          {"disable", "beta", true, "", false},
      {"enable", "BETA", true, "插件已开启", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.name);
    if (std::string(c.op) == "enable") {
      PluginOpResult r = m->enable_plugin(c.name);
      EXPECT_EQ(r.ok, c.ok);
      EXPECT_EQ(r.message, c.message);
    } else {
      EXPECT_EQ(m->disable_plugin(c.name), c.ok);
    }
    EXPECT_EQ(f.plugins_json()["plugins"]["Beta"]["enabled"], c.beta_enabled);
    EXPECT_EQ(m->list_plugins()[0].enabled, c.beta_enabled);
    // A disabled plugin stays subscribed; dispatch skips it.
    EXPECT_THAT(m->listening_plugins(Event::ON_HANDLE_CONTEXT), ElementsAre("BETA", "ALPHA"));
    // Beta comes first because Alpha's priority was lowered to 1.
    Trace expected = c.beta_enabled ? Trace{"Beta", "Alpha"} : Trace{"Alpha"};
    EXPECT_EQ(dispatch(*m).trace, expected);
  }

  // Reload builds a fresh object; the old one no longer reacts.
  EXPECT_FALSE(m->reload_plugin("nobody"));
  auto before = m->find_instance("alpha");
  EXPECT_TRUE(m->reload_plugin("alpha"));
  auto after = m->find_instance("alpha");
  ASSERT_NE(after, nullptr);
  EXPECT_NE(before, after);
  EXPECT_THAT(before->handlers, IsEmpty());
  EXPECT_THAT(m->listening_plugins(Event::ON_SEND_REPLY), ElementsAre("BETA", "ALPHA"));

  // A scan registers new folders once.
  f.add("Late", R"({"priority": 20})");
  std::vector<PluginInfo> fresh;
  captured_log([&] { fresh = m->scan_plugins(); });
  EXPECT_THAT(names_of(fresh), ElementsAre("Late"));
  EXPECT_EQ(fresh[0].priority, 20);
  EXPECT_THAT(m->scan_plugins(), IsEmpty());
  EXPECT_EQ(m->find_instance("late"), nullptr);
  EXPECT_THAT(m->activate_plugins(), IsEmpty());
  EXPECT_THAT(dispatch(*m).trace, ElementsAre("Late", "Beta", "Alpha"));
}

// With Cmd named as the command plugin, reloading another plugin gives that plugin a new object
// while Cmd's instance stays the same pointer.
TEST(PluginManager, CommandPluginIsBuiltOnce) {
  PluginFolder f;
  f.add("Cmd");
  f.add("Other");
  PluginManagerOptions options = PluginFolder::plain_options();
  options.command_plugin = "cmd";
  auto m = f.manager(options);
  captured_log([&] { m->load_plugins(); });
  auto cmd = m->find_instance("CMD");
  auto other = m->find_instance("OTHER");
  EXPECT_TRUE(m->reload_plugin("other"));
  EXPECT_EQ(m->find_instance("CMD"), cmd);
  EXPECT_NE(m->find_instance("OTHER"), other);
}

// The shared config.json in the plugins folder is keyed by plugin name. The log lists those keys,
// and the check for a stored value proves values stay out of it. SaveMe also has its own file, and
// `save_config` updates the store, that file and the shared file, the latter under the lowercase
// key "saveme". A plugin with neither file makes `load_plugin_config` return false.
TEST(PluginManager, PluginConfiguration) {
  PluginFolder f;
  f.write("config.json", R"({"Conf": {"password": "hunter2", "n": 1}})");
  f.add("Conf");
  fs::path own = f.add("SaveMe", "", R"({"n": 1})");
  std::string log;
  auto m = f.loaded(&log);
  // The shared file's names are logged, never its values.
  EXPECT_THAT(log,
              HasSubstr("load all config from " + (f.dir() / "config.json").string() + ": Conf"));
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));

  auto conf = m->find_instance("conf");
  ASSERT_NE(conf, nullptr);
  json value;
  ASSERT_TRUE(conf->load_config(value));
  EXPECT_EQ(value["n"], 1);

  // The plugin's own file feeds the store; saving rewrites both files that exist.
  auto save_me = m->find_instance("saveme");
  ASSERT_NE(save_me, nullptr);
  ASSERT_TRUE(save_me->load_config(value));
  EXPECT_EQ(value, json({{"n", 1}}));
  save_me->save_config(json{{"n", 2}});
  ASSERT_TRUE(save_me->load_config(value));
  EXPECT_EQ(value, json({{"n", 2}}));
  EXPECT_EQ(json::parse(read_text(own / "config.json")), json({{"n", 2}}));
  EXPECT_EQ(json::parse(f.read("config.json")),
            json::parse(R"({"Conf": {"password": "hunter2", "n": 1}, "saveme": {"n": 2}})"));

  // A plugin without any configuration has none.
  PluginInfo info;
  info.name = "NoConfigAnywhere";
  info.path = (f.dir() / "missing").string();
  EXPECT_FALSE(m->host().load_plugin_config(info, value));
}

// ---- installation -----------------------------------------------------------------------------

void git(const std::vector<std::string>& args) {
  auto r = run_git(args, std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().message;
}

// A bare repository on disk holding a plugin folder: the sample library and a requirements file.
fs::path make_repository(const fs::path& root, const std::string& name) {
  fs::path work = root / (name + "-work");
  fs::create_directories(work);
  fs::copy_file(KIV_SAMPLE_PLUGIN_PATH, work / kPluginLibraryName);
  write_text(work / "requirements.txt", "requests\n");
  git({"init", "-q", "--", work.string()});
  git({"-C", work.string(), "add", "--", "."});
  git({"-C", work.string(), "-c", "user.name=tests", "-c", "user.email=tests@example.invalid",
       "commit", "-q", "-m", "plugin"});
  fs::path bare = root / (name + ".git");
  git({"clone", "-q", "--bare", "--", work.string(), bare.string()});
  return bare;
}

// Installing clones into a folder named after the repository ("sample" from sample.git).
// requirements.txt is detected, but this build cannot install packages and logs so. The plugin
// stays inactive until a scan and an activation. A second install fails because the folder exists,
// with git's own text in the message. Update and uninstall accept any case of the name, and
// uninstalling removes the folder, registry entry, instance, listener and plugins.json entry.
TEST(PluginInstall, InstallUpdateAndUninstallFromALocalRepository) {
  ASSERT_TRUE(check_git());
  PluginFolder f;
  fs::path bare = make_repository(f.root(), "sample");
  auto m = f.loaded();

  PluginOpResult r;
  std::string log = captured_log([&] { r = m->install_plugin("file://" + bare.string()); });
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message,
            "安装插件成功，请使用 #scanp 命令扫描插件或重启程序，开启前请检查插件是否需要配置");
  EXPECT_THAT(log, HasSubstr("clone git repo: file://" + bare.string()));
  EXPECT_THAT(log, HasSubstr("detect requirements.txt，installing..."));
  EXPECT_THAT(log, HasSubstr("installing packages is not supported by this build"));
  EXPECT_TRUE(fs::exists(f.dir() / "sample" / kPluginLibraryName));

  // Active only after a scan and an activation.
  EXPECT_THAT(m->list_plugins(), IsEmpty());
  captured_log([&] { EXPECT_THAT(names_of(m->scan_plugins()), ElementsAre("sample")); });
  m->activate_plugins();
  EXPECT_THAT(dispatch(*m).trace, ElementsAre("sample"));

  // Installing again into the existing folder fails with git's reason.
  captured_log([&] { r = m->install_plugin("file://" + bare.string()); });
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, HasSubstr("安装插件失败，fatal: destination path"));

  captured_log([&] { r = m->update_plugin("SAMPLE"); });
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "更新插件成功，请重新运行程序");

  captured_log([&] { r = m->uninstall_plugin("Sample"); });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "卸载插件成功");
  EXPECT_FALSE(fs::exists(f.dir() / "sample"));
  EXPECT_THAT(m->list_plugins(), IsEmpty());
  EXPECT_EQ(m->find_instance("sample"), nullptr);
  EXPECT_THAT(dispatch(*m).trace, IsEmpty());
  EXPECT_THAT(entry_names(f.plugins_json()), IsEmpty());
}

TEST(PluginInstall, AddressesAndShortNames) {
  ASSERT_TRUE(check_git());
  struct Case {
    const char* repo;
    const char* source;  // source.json, or nullptr for none
    const char* message;
  };
  const char* kEmptySource = R"({"repo": {}})";
  // The expected message depends on source.json as well as the address: the same https address is
  // called invalid when the file has an empty repo map, and gets the other failure message when
  // the file or its "repo" key is missing. Extra path segments, "..", a host starting with "-",
  // the ext:: transport and a relative file URL are all invalid. A short name is looked up in the
  // repo map, where a bad url and a missing url give different messages.
  const Case cases[] = {
      {"https://example.com/owner/repo", kEmptySource, "安装插件失败，仓库地址不合法"},
      {"https://example.com/owner/repo", nullptr, "安装插件失败，请检查仓库地址是否正确"},
      {"https://example.com/owner/repo", R"({"other": 1})", "安装插件失败，请检查仓库地址是否正确"},
      {"https://example.com/a/b/c.git", kEmptySource, "安装插件失败，仓库地址不合法"},
      {"https://example.com/owner/..git", kEmptySource, "安装插件失败，仓库地址不合法"},
      {"https://-oProxyCommand=x/owner/r.git", kEmptySource, "安装插件失败，仓库地址不合法"},
      {"ext::sh -c touch% /tmp/x.git", kEmptySource, "安装插件失败，仓库地址不合法"},
      {"file://relative/x.git", kEmptySource, "安装插件失败，仓库地址不合法"},
      {"git@example.com:owner/../x.git", kEmptySource, "安装插件失败，仓库地址不合法"},
      {"short", R"({"repo": {"short": {"url": "https://example.com/owner/bad name.git"}}})",
       "安装插件失败，source中的仓库地址不合法"},
      {"short", R"({"repo": {"short": {}}})", "安装插件失败，请检查仓库地址是否正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    PluginFolder f;
    if (c.source != nullptr) f.write("source.json", c.source);
    auto m = f.manager();
    PluginOpResult r;
    captured_log([&] { r = m->install_plugin(c.repo); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    // The folder must hold nothing but source.json, proving no rejected address led to a clone.
    for (const auto& entry : testing_support::dir_entries(f.dir())) EXPECT_EQ(entry, "source.json");
  }

  // A listed short name is cloned from its address; a clone failure carries git's reason.
  PluginFolder f;
  // An address to a missing bare repository passes validation, so the failure comes from git clone
  // itself, and git's text appears in both the log and the message.
  std::string missing = "file://" + (f.root() / "missing.git").string();
  f.write("source.json", json{{"repo", {{"short", {{"url", missing}}}}}}.dump());
  auto m = f.manager();
  PluginOpResult r;
  std::string log = captured_log([&] { r = m->install_plugin("short"); });
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, HasSubstr("安装插件失败，fatal: "));
  EXPECT_THAT(log, HasSubstr("clone git repo: " + missing));
  EXPECT_THAT(log, HasSubstr("Failed to install plugin, fatal: "));
}

// "core" is builtin, so updating it is refused with its own message; unknown names are refused for
// both operations. These refusals need no git.
TEST(PluginInstall, UpdateAndUninstallRefusals) {
  PluginFolder f;
  f.add("Core");
  PluginManagerOptions options = PluginFolder::plain_options();
  options.builtin = {"core"};
  auto m = f.manager(options);
  captured_log([&] { m->load_plugins(); });
  struct Case {
    const char* op;
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"update", "nobody", "插件不存在"},
      {"update", "core", "预置插件无法更新，请更新主程序仓库"},
      {"uninstall", "nobody", "插件不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.name);
    PluginOpResult r =
        std::string(c.op) == "update" ? m->update_plugin(c.name) : m->uninstall_plugin(c.name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
  }
}

// This build's package installer installs nothing: both calls return false and log what was
// skipped.
TEST(PackageInstaller, NothingIsInstalled) {
  std::string log = captured_log([] {
    EXPECT_FALSE(install("requests"));
    EXPECT_FALSE(install_requirements("/nowhere/requirements.txt"));
  });
  EXPECT_THAT(log, HasSubstr("requests was not installed"));
  EXPECT_THAT(log, HasSubstr("nothing from /nowhere/requirements.txt was installed"));
}

// `run_git` reports failures as values. An unknown command gives `kIo` with the command in the
// message, a zero time budget gives `kTimeout`, and success returns git's output.
TEST(PackageInstaller, GitFailuresAreValues) {
  auto r = run_git({"definitely-not-a-git-command"}, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::kIo);
  EXPECT_THAT(r.error().message, HasSubstr("definitely-not-a-git-command"));
  // A spent time budget stops the child and says so.
  auto late = run_git({"--version"}, std::chrono::milliseconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorCode::kTimeout);
  auto version = run_git({"--version"}, std::chrono::seconds(30));
  ASSERT_TRUE(version);
  EXPECT_THAT(*version, HasSubstr("git version"));
}

}  // namespace
}  // namespace kiv

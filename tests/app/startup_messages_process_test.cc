// What the service says while it starts: which model and provider it will use and, when they
// cannot work, what to set and where (in the log, in the terminal's answer and in the console);
// settings that make no sense; the port it really listens on; a quiet terminal.
#include "net/http_client.h"
#include "service_fixture.h"

namespace kiv::app {
namespace {

using namespace kiv::app::service_test;

// The template's model: its provider is not built into this program.
const json kTemplateModel = {{"model", "deepseek-flash"}, {"bot_type", ""}};
constexpr std::string_view kNotBuilt =
    "the provider 'deepseek' of the model 'deepseek-flash' is not available in this program. "
    "Set \"bot_type\": \"openai\"";

std::string before_prompt(const std::string& output) {
  return output.substr(0, output.find(kPrompt));
}

struct StartupMessagesTest : ServiceProcessTest {
  // The console on a port of the system's choosing; answers its port (0 when it did not start).
  int start_console(std::unique_ptr<Service>& service, const fs::path& root,
                    const std::vector<std::string>& env = {}) {
    service = start(root, {}, env);
    if (!service || !service->wait_output(kBannerEnd)) return 0;
    return banner_port(service->output());
  }
  fs::path console_root(const std::string& name, const json& extra = json::object()) {
    json settings = {
        {"web_console", true}, {"channel_type", "web"}, {"web_host", "127.0.0.1"}, {"web_port", 0}};
    settings.update(extra);
    return data_root(name, settings);
  }
  static json get_json(int port, const std::string& target) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.total_timeout = kDeadline;
    auto response = http::fetch(request);
    if (!response || response->status != 200) {
      ADD_FAILURE() << target << ": "
                    << (response ? std::to_string(response->status) : response.error().message);
      return json();
    }
    return json::parse(response->body, nullptr, false);
  }
};

TEST_F(StartupMessagesTest, TheTerminalNamesTheModelOrSaysWhatToSetAndShowsNoInfoLines) {
  // A model that works: named in run.log; the terminal shows nothing of the start-up.
  {
    const fs::path root = data_root("usable");
    auto service = start(root, {"--cmd"});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
    EXPECT_EQ(before_prompt(service->output()).find("[INFO]"), std::string::npos)
        << service->output();
    service->close_input();
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
    const std::string log = read_text(root / "run.log");
    EXPECT_NE(log.find("[App] Model: gpt-4o-mini, provider: openai"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO]"), std::string::npos);
  }
  // The template's model: the warning reaches the terminal before the prompt, and the first
  // message's answer says what to set instead of only naming the bot type.
  {
    const fs::path root = data_root("template", kTemplateModel);
    auto service = start(root, {"--cmd"});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
    const std::string start_up = before_prompt(service->output());
    EXPECT_NE(start_up.find("[App] No usable model: " + std::string(kNotBuilt)), std::string::npos)
        << start_up;
    EXPECT_NE(start_up.find((root / "config.json").string()), std::string::npos) << start_up;
    EXPECT_EQ(start_up.find("[INFO]"), std::string::npos) << start_up;
    service->type("hello");
    ASSERT_TRUE(service->wait_output("unknown bot type: 'deepseek'. Set \"bot_type\": \"openai\""))
        << service->output();
    ASSERT_TRUE(service->wait_output("\nUser: ")) << service->output();
    service->close_input();
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
    // No chat request reached the model (memory may have embedded its files there).
    for (const auto& request : model.requests())
      EXPECT_EQ(request.path.find("chat/completions"), std::string::npos) << request.path;
  }
}

// The page loads /auth/check first; its answer carries the model, and when it cannot work, the
// problem and the hint the page shows in place of an empty chat.
TEST_F(StartupMessagesTest, TheConsoleAnswersWhichModelAndWhatToSet) {
  struct Case {
    const char* name;
    json settings;
    json expected;
  };
  const std::vector<Case> cases = {
      {"usable",
       json::object(),
       {{"model", "gpt-4o-mini"}, {"provider", "openai"}, {"usable", true}}},
      {"template",
       kTemplateModel,
       {{"model", "deepseek-flash"}, {"provider", "deepseek"}, {"usable", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = console_root(c.name, c.settings);
    std::unique_ptr<Service> service;
    const int port = start_console(service, root);
    ASSERT_GT(port, 0) << (service ? service->output() : "");
    const json answer = get_json(port, "/auth/check");
    ASSERT_TRUE(answer.contains("model")) << answer.dump();
    json model_answer = answer["model"];
    const std::string hint = model_answer.value("hint", "");
    const std::string problem = model_answer.value("problem", "");
    model_answer.erase("hint");
    model_answer.erase("problem");
    EXPECT_EQ(model_answer, c.expected);
    if (c.expected["usable"] == false) {
      EXPECT_EQ(problem + ". " + hint.substr(0, hint.find(',')), std::string(kNotBuilt));
      EXPECT_NE(hint.find((root / "config.json").string()), std::string::npos) << hint;
    } else {
      EXPECT_EQ(hint, "");
    }
    ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
    EXPECT_EQ(service->wait_exit(), 0) << service->output();
  }
}

TEST_F(StartupMessagesTest, SettingsThatMakeNoSenseAreWarnedByName) {
  const fs::path root = data_root("warned", {{"web_pasword", "secret"}, {"agent_max_steps", -5}});
  auto service = start(root, {"--cmd"});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
  const std::string start_up = before_prompt(service->output());
  EXPECT_NE(start_up.find("[Config] Unknown setting 'web_pasword' in config.json is ignored (did "
                          "you mean 'web_password'?)"),
            std::string::npos)
      << start_up;
  EXPECT_NE(start_up.find("[Config] agent_max_steps must be a whole number of at least 1, not -5; "
                          "the default is used"),
            std::string::npos)
      << start_up;
  service->close_input();
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

TEST_F(StartupMessagesTest, AConfigFileThatIsADirectoryStopsTheStartWithWhatToDo) {
  const fs::path root = dir.path() / "dir_config";
  fs::create_directories(root / "config.json");
  fs::create_directories(root / "home");
  auto service = start(root, {"--cmd"});
  ASSERT_TRUE(service);
  EXPECT_EQ(service->wait_exit(), 1) << service->output();
  EXPECT_NE(service->output().find("App startup failed! " + (root / "config.json").string() +
                                   " is a directory, not a settings file"),
            std::string::npos)
      << service->output();
  EXPECT_TRUE(fs::is_directory(root / "config.json"));
}

// The MCP servers of the agent start booting while the service starts, not at the first message
// (this program has no MCP client library, so the boot fails and says so).
TEST_F(StartupMessagesTest, McpServersStartBootingBeforeTheFirstMessage) {
  const fs::path root = data_root("mcp");
  write_text(root / "workspace" / "mcp.json", R"({"mcpServers": {"warm": {"command": "true"}}})");
  auto service = start(root, {"--cmd"});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->wait_output(kPrompt)) << service->output();
  ASSERT_TRUE(service->wait_output("[MCP] Server 'warm'")) << service->output();
  service->close_input();
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
  EXPECT_EQ(model.request_count(), 0u);
}

// Desktop mode: no pid file and no MCP warm-up; the console serves (the watchdog stays quiet) while
// the bridge warms up in the background.
TEST_F(StartupMessagesTest, DesktopModeServesTheConsoleWithoutAPidFileOrMcpWarmup) {
  const fs::path root = console_root("desktop");
  write_text(root / "workspace" / "mcp.json", R"({"mcpServers": {"warm": {"command": "true"}}})");
  std::unique_ptr<Service> service;
  const int port = start_console(service, root, {"KIV_DESKTOP=1"});
  ASSERT_GT(port, 0) << (service ? service->output() : "");
  EXPECT_EQ(get_json(port, "/api/health"), json({{"status", "ok"}}));
  EXPECT_FALSE(fs::exists(pid_file()));
  ASSERT_TRUE(service->running());
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
  EXPECT_EQ(service->output().find("[MCP] Server 'warm'"), std::string::npos) << service->output();
  EXPECT_EQ(service->output().find("Web console did not start"), std::string::npos);
}

// KIV_WEB_PORT wins over web_port: the log says so, and the banner names the port that answers.
// The channel list names only the channels this program has, and the settings file by its path.
TEST_F(StartupMessagesTest, TheLogNamesThePortListenedOnAndOnlyBuiltChannels) {
  const fs::path root = console_root("env_port", {{"web_port", 9899}});
  std::unique_ptr<Service> service;
  const int port = start_console(service, root, {"KIV_WEB_PORT=0"});
  ASSERT_GT(port, 0) << (service ? service->output() : "");
  EXPECT_NE(port, 9899);
  const std::string& out = service->output();
  EXPECT_NE(out.find("[WebChannel] Port 0 from KIV_WEB_PORT is used instead of web_port 9899"),
            std::string::npos)
      << out;
  EXPECT_EQ(get_json(port, "/api/health"), json({{"status", "ok"}}));

  EXPECT_NE(out.find("Available channels (set `channel_type` in " +
                     (root / "config.json").string() + " to switch"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[WebChannel]   1. web "), std::string::npos) << out;
  EXPECT_NE(out.find("[WebChannel]   2. terminal "), std::string::npos) << out;
  for (const char* absent : {"telegram", "feishu", "wechatmp", "   3. "}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
  }
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->wait_exit(), 0) << service->output();
}

}  // namespace
}  // namespace kiv::app

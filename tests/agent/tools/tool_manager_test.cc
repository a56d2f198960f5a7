/*
 * Tests ToolManager: one manager per resolved workspace root, built-in tools taken from the export
 * list, MCP server definitions read from mcp.json or the mcp_servers setting, background booting,
 * reloads on change, syncing MCP tools into live agents, and embedding tool descriptions. The
 * fixture routes every MCP client through FakeMcp, an in-memory world that counts boots and
 * shutdowns, records each server entry it is given, and can hold initialize behind a gate so
 * pending states can be observed. load and refresh capture the log and wait until the manager's
 * MCP work is idle, so statuses and log lines are final when checked. TearDown opens the gate
 * before waiting on every manager, then clears all global hooks and registries so no test sees
 * another's servers.
 */
#include "agent/tools/tool_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/mcp/mcp_tool.h"
#include "agent/tools/mcp_registry.h"
#include "agent/tools/tool_exports.h"
#include "common/log.h"
#include "config/config.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing_support::captured_log;
using testing_support::TempDataRoot;
using testing_support::TempDir;
using testing_support::write_text;

// Upper bound for each wait on loader threads and on the gate. A stuck test fails after this time
// instead of hanging.
constexpr auto kWait = std::chrono::seconds(20);

// ---- Small built-in tools ----

template <int kVersion>
class EchoTool : public ClonableTool<EchoTool<kVersion>> {
 public:
  // Every version registers under the same name "echo" with a distinct description, so a test can
  // tell which registration won.
  EchoTool() {
    this->set_name("echo");
    this->set_description("echo v" + std::to_string(kVersion));
  }
  // Echoes its arguments back unchanged as the result.
  ToolResult execute(const Json& args) override { return ToolResult::success(args); }
};

class ClockTool : public ClonableTool<ClockTool> {
 public:
  // Named "time", so it stands in for a built-in tool in the ordering and sync checks.
  ClockTool() { set_name("time"); }
  ToolResult execute(const Json&) override { return ToolResult::success("noon"); }
};

// ---- A fake MCP world: servers by name, counting boots and shutdowns ----

struct FakeServer {
  // initialize returns init_ok; needs_auth is what the client reports after initialize; tools is
  // what list_tools answers.
  bool init_ok = true;
  bool needs_auth = false;
  std::vector<McpToolInfo> tools;
};

// All state sits behind mu_, because clients touch it from the manager's loader threads. Clients
// keep a raw FakeMcp pointer, so the world has to outlive every client it hands out.
class FakeMcp {
 public:
  // Servers not configured here boot with one tool named "<server>_tool".
  void set(const std::string& name, FakeServer server) {
    std::lock_guard lock(mu_);
    servers_[name] = std::move(server);
  }
  // While closed, every initialize waits (bounded) until the gate opens.
  void close_gate() {
    // A closed gate keeps later initialize calls waiting. A server behind it stays "pending" until
    // open_gate, or until kWait runs out.
    std::lock_guard lock(mu_);
    gate_closed_ = true;
  }
  // The flag is cleared under the lock and waiters are notified after it is released, so a woken
  // initialize can take mu_ at once.
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      gate_closed_ = false;
    }
    cv_.notify_all();
  }
  // A name that never booted reads as 0, because the map's operator[] inserts a zero.
  int boots(const std::string& name) {
    std::lock_guard lock(mu_);
    return boots_[name];
  }
  int shutdowns(const std::string& name) {
    std::lock_guard lock(mu_);
    return shutdowns_[name];
  }
  // Returns a copy taken under the lock, since clients may still be appending from other threads.
  std::vector<Json> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

  class Client : public McpClient {
   public:
    // Each entry is the server definition the manager passed to the factory. ReadsServerList reads
    // name and type from these entries to see what was booted and in which order.
    Client(FakeMcp* world, Json entry) : world_(world), name_(entry.value("name", "")) {
      std::lock_guard lock(world_->mu_);
      world_->entries_.push_back(std::move(entry));
    }
    // The wait is bounded, so after kWait it goes ahead even with the gate still closed. The boot
    // is counted before the outcome is known, so failing boots count too. A server never set up
    // through set gets one tool named "<server>_tool".
    bool initialize() override {
      std::unique_lock lock(world_->mu_);
      world_->cv_.wait_for(lock, kWait, [&] { return !world_->gate_closed_; });
      ++world_->boots_[name_];
      auto it = world_->servers_.find(name_);
      FakeServer server =
          it != world_->servers_.end() ? it->second : FakeServer{true, false, {{name_ + "_tool"}}};
      needs_auth_ = server.needs_auth;
      tools_ = server.tools;
      return server.init_ok;
    }
    bool needs_auth() const override { return needs_auth_; }
    std::vector<McpToolInfo> list_tools() override { return tools_; }
    // The reply names the tool and dumps its arguments, so a test can check the exact call that
    // reached the server.
    ToolResult call_tool(const std::string& name, const Json& arguments) override {
      return ToolResult::success("called " + name + " with " + arguments.dump());
    }
    void shutdown() override {
      std::lock_guard lock(world_->mu_);
      ++world_->shutdowns_[name_];
    }

   private:
    FakeMcp* world_;
    std::string name_;
    bool needs_auth_ = false;
    std::vector<McpToolInfo> tools_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_closed_ = false;
  std::map<std::string, FakeServer> servers_;
  std::map<std::string, int> boots_;
  std::map<std::string, int> shutdowns_;
  std::vector<Json> entries_;
};

// ---- A fake agent holding a list of tools ----

class FakeAgent : public McpSyncTarget {
 public:
  // held_tools hands out a copy. The manager changes the agent only through remove_tools and
  // add_tools.
  bool evolution_restricted() const override { return restricted; }
  std::vector<ToolPtr> held_tools() const override { return tools; }
  // Removal matches pointer identity, not name. This is what lets a sync swap the stale instances
  // of a restarted server for new ones that have the same names.
  void remove_tools(const std::vector<ToolPtr>& gone) override {
    std::erase_if(tools, [&](const ToolPtr& t) {
      return std::find(gone.begin(), gone.end(), t) != gone.end();
    });
  }
  void add_tools(const std::vector<ToolPtr>& more) override {
    tools.insert(tools.end(), more.begin(), more.end());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name());
    return out;
  }

  bool restricted = false;
  std::vector<ToolPtr> tools;
};

class ToolManagerTest : public ::testing::Test {
 protected:
  // Debug level makes the manager's lines reach captured_log. The export list is emptied and the
  // MCP tool is registered again, and every client the manager asks for comes from mcp_.
  void SetUp() override {
    saved_level_ = log::level();
    log::set_level(log::Level::kDebug);
    fs::create_directories(data_.workspace());
    set_tool_exports({});
    register_mcp_tool();
    set_mcp_client_factory([this](const Json& entry) -> Result<McpClientPtr> {
      return std::make_shared<FakeMcp::Client>(&mcp_, entry);
    });
  }
  // The gate is opened first. Otherwise a loader blocked in initialize would hold each idle wait
  // for up to kWait. Only after all managers are idle are they forgotten and the registry cleared.
  void TearDown() override {
    mcp_.open_gate();
    for (const auto& manager : ToolManager::instances()) {
      EXPECT_TRUE(manager->wait_for_mcp_idle_for_test(kWait));
    }
    ToolManager::forget_all_for_test();
    mcp_client_registry().clear_for_test();
    set_mcp_client_factory(nullptr);
    set_mcp_tool_builder(nullptr);
    set_reload_callback(nullptr);
    set_embedding_provider_factory(nullptr);
    set_tool_exports({});
    log::set_level(saved_level_);
  }

  // Returns the manager for the data root's workspace. OneManagerPerResolvedRoot shows that
  // repeated calls return the same instance.
  std::shared_ptr<ToolManager> manager() {
    auto m = ToolManager::current();
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  void write_mcp(const std::string& text) { write_text(data_.workspace() / "mcp.json", text); }
  void write_mcp_json(const Json& doc) { write_mcp(doc.dump(2)); }
  // Loads and waits for the loader threads; answers what was logged meanwhile.
  std::string load(const std::shared_ptr<ToolManager>& m) {
    return captured_log([&] {
      m->load_tools();
      EXPECT_TRUE(m->wait_for_mcp_idle_for_test(kWait));
    });
  }
  std::string refresh(const std::shared_ptr<ToolManager>& m) {
    return captured_log([&] {
      m->refresh_mcp_if_changed();
      EXPECT_TRUE(m->wait_for_mcp_idle_for_test(kWait));
    });
  }
  // Returns a map keyed by server name, so comparisons ignore the order in which servers were
  // listed.
  static std::map<std::string, std::string> statuses(const std::shared_ptr<ToolManager>& m) {
    std::map<std::string, std::string> out;
    for (const auto& [name, status] : m->list_mcp_status())
      out[name] = std::string(mcp_status_name(status));
    return out;
  }
  // Keeps the manager's own order of MCP tools, which some tests check and others sort first.
  static std::vector<std::string> mcp_names(const std::shared_ptr<ToolManager>& m) {
    std::vector<std::string> out;
    for (const auto& t : m->mcp_tools()) out.push_back(t->name());
    return out;
  }

  TempDataRoot data_;
  FakeMcp mcp_;
  log::Level saved_level_ = log::Level::kInfo;
};

// ---- Built-in tools ----

TEST_F(ToolManagerTest, RegistersWhateverTheExportListHolds) {
  using Build = Result<std::unique_ptr<BaseTool>>;
  // Beside the two working classes, the list holds a null factory, two names the manager always
  // skips, factories failing with not-found or internal errors, and one that throws. Only "echo"
  // and "time" end up registered.
  set_tool_exports({
      tool_class<EchoTool<1>>("Echo"), ToolClass{"Absent", nullptr},
      tool_class<EchoTool<9>>("MemorySearchTool"), tool_class<EchoTool<9>>("McpTool"),
      ToolClass{"NeedsLib", [] { return Build(fail(ErrorCode::kNotFound, "libfoo missing")); }},
      ToolClass{"Fetch",
                [] {
                  return Build(fail(ErrorCode::kNotFound,
                                    std::string(kHtmlToMarkdownConverter) + " not built in"));
                }},
      ToolClass{"Broken", [] { return Build(fail(ErrorCode::kInternal, "bad settings")); }},
      ToolClass{"Throws", []() -> Build { throw std::runtime_error("boom"); }},
      tool_class<ClockTool>("ClockTool"),
      tool_class<EchoTool<2>>("EchoAgain"),  // same name: replaces the first, keeps its place
  });
  auto m = manager();
  std::string log = load(m);

  // "echo" keeps the place of its first registration, ahead of "time", even though its instance
  // comes from the last entry.
  EXPECT_EQ(m->tool_names(), (std::vector<std::string>{"echo", "time"}));
  auto echo = m->create_tool("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->description(), "echo v2");
  EXPECT_NE(m->create_tool("echo"), echo);  // a new instance per call

  // Each way of not loading has its own log line. A not-found error whose message names
  // kHtmlToMarkdownConverter gets its own wording instead of the generic missing-dependency line.
  for (const char* line : {
           "Skipped tool MemorySearchTool (requires memory_manager)",
           "Skipped tool McpTool (registered dynamically via mcp_servers config)",
           "[ToolManager] NeedsLib not loaded due to missing dependency: libfoo missing",
           "[ToolManager] Fetch not loaded: the HTML-to-Markdown converter is missing",
           "Error initializing tool class Broken: bad settings",
           "Error initializing tool class Throws: boom",
           "Loaded tool: time from class ClockTool",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ToolManagerTest, PerToolSettings) {
  // Each "tools" section becomes the config() of the tool with that name. "ghost" names no
  // exported tool, and google_search with an empty key logs a hint even though no such tool is
  // exported here.
  set_tool_exports({tool_class<EchoTool<1>>("Echo"), tool_class<ClockTool>("ClockTool")});
  conf().set("tools", Json{{"echo", {{"greeting", "hi"}}},
                           {"ghost", Json::object()},
                           {"google_search", {{"api_key", ""}}}});
  auto m = manager();
  std::string log = load(m);

  EXPECT_EQ(m->create_tool("echo")->config(), (Json{{"greeting", "hi"}}));
  // A tool without a section gets an empty object, not null.
  EXPECT_EQ(m->create_tool("time")->config(), Json::object());
  // An unknown name gives nullptr rather than an error.
  EXPECT_EQ(m->create_tool("nope"), nullptr);
  EXPECT_NE(log.find("[ToolManager] Tool 'ghost' is configured but could not be loaded."),
            std::string::npos);
  EXPECT_NE(log.find("[ToolManager] Google Search tool is configured but may need API key."),
            std::string::npos);
  EXPECT_NE(log.find("  Configure in config.json: tools.google_search.api_key"), std::string::npos);

  // Settings are re-read on every load.
  conf().set("tools", Json{{"echo", {{"greeting", "hello"}}}});
  load(m);
  EXPECT_EQ(m->create_tool("echo")->config()["greeting"], "hello");
}

// Managers are keyed by the canonical root: for_root on the same path returns the same instance,
// and instances() lists them in creation order.
TEST_F(ToolManagerTest, OneManagerPerResolvedRoot) {
  TempDir other;
  auto a = manager();
  EXPECT_EQ(manager(), a);
  EXPECT_EQ(a->workspace_root(), fs::weakly_canonical(data_.workspace()).string());
  auto b = ToolManager::for_root(other.path().string());
  EXPECT_NE(a, b);
  EXPECT_EQ(ToolManager::for_root(other.path().string()), b);
  EXPECT_EQ(ToolManager::instances(), (std::vector<std::shared_ptr<ToolManager>>{a, b}));
}

// ---- The server list ----

TEST_F(ToolManagerTest, ReadsServerList) {
  struct Case {
    const char* name;
    std::optional<std::string> mcp_json;                        // nullopt: no file
    Json setting;                                               // `mcp_servers` of config.json
    std::vector<std::pair<std::string, std::string>> expected;  // (name, type) booted, in order
    const char* log_line;
  };
  // The rows cover the accepted file shapes: an "mcpServers" mapping, a bare mapping, an
  // "mcp_servers" list, a broken file, and no file at all. A command without a type becomes stdio,
  // a url becomes sse, and an explicit type is kept. A "disabled" string " Yes " counts as true.
  // List entries are taken without type inference, while the bare 5 yields nothing.
  const Case cases[] = {
      {"command without type is stdio",
       R"({"mcpServers": {"fs": {"command": "npx"}}})",
       nullptr,
       {{"fs", "stdio"}},
       nullptr},
      {"url without type is sse",
       R"({"mcpServers": {"web": {"url": "http://127.0.0.1:1"}}})",
       nullptr,
       {{"web", "sse"}},
       nullptr},
      {"disabled entries dropped, file order kept",
       R"({"mcpServers": {"zoff": {"command": "x", "disabled": " Yes "},
           "zon": {"command": "y", "disabled": false},
           "a": {"type": "streamable-http", "url": "u"}}})",
       nullptr,
       {{"zon", "stdio"}, {"a", "streamable-http"}},
       nullptr},
      {"document is the mapping",
       R"({"b": {"command": "x"}, "a": {"url": "u"}})",
       nullptr,
       {{"b", "stdio"}, {"a", "sse"}},
       nullptr},
      {"list taken unchanged",
       R"({"mcp_servers": [{"name": "l1", "type": "stdio"}, {"x": 1}, 5]})",
       nullptr,
       {{"l1", "stdio"}, {"<unnamed>", ""}},
       nullptr},
      {"broken file falls back to the setting",
       "{not json",
       Json::parse(R"([{"name": "cfg"}])"),
       {{"cfg", ""}},
       "falling back to config.json"},
      {"no file: the setting, as a mapping",
       std::nullopt,
       Json{{"m", {{"command", "x"}}}},
       {{"m", "stdio"}},
       nullptr},
      {"nothing configured", std::nullopt, nullptr, {}, nullptr},
  };
  // Each row starts from no managers, an empty registry and its own FakeMcp, so boots and entries
  // from earlier rows are not counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolManager::forget_all_for_test();
    mcp_client_registry().clear_for_test();
    FakeMcp fresh;
    set_mcp_client_factory([&fresh](const Json& entry) -> Result<McpClientPtr> {
      return std::make_shared<FakeMcp::Client>(&fresh, entry);
    });
    // The file is removed first, so rows with no mcp_json really run without a file.
    fs::remove(data_.workspace() / "mcp.json");
    if (c.mcp_json) write_mcp(*c.mcp_json);
    if (c.setting.is_null()) {
      conf().erase("mcp_servers");
    } else {
      conf().set("mcp_servers", c.setting);
    }
    auto m = manager();
    std::string log = load(m);

    std::vector<std::pair<std::string, std::string>> booted;
    for (const auto& entry : fresh.entries())
      booted.emplace_back(entry.value("name", "<unnamed>"), entry.value("type", ""));
    EXPECT_EQ(booted, c.expected);
    // Every booted entry gets a status, including the unnamed one, so the status count equals the
    // number of entries.
    EXPECT_EQ(m->list_mcp_status().size(), c.expected.size());
    if (c.log_line) {
      EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    }
  }
}

// ---- Loading ----

TEST_F(ToolManagerTest, BootsServersAndPublishesTheirTools) {
  // fs offers three tools, and the nameless one must be skipped. auth fails initialize but reports
  // needs_auth, while bad just fails.
  mcp_.set("fs", {true,
                  false,
                  {{"read_file", "Reads a file", R"({"type":"object"})"},
                   {"write_file", "Writes a file"},
                   {"", "nameless tools are skipped"}}});
  mcp_.set("auth", {false, true, {}});
  mcp_.set("bad", {false, false, {}});
  // tool_name_prefix is put in front of each published name, so read_file is published as
  // fs_read_file while the server is still called with read_file.
  write_mcp_json(Json{{"mcpServers",
                       {{"fs", {{"command", "fs-server"}, {"tool_name_prefix", "fs_"}}},
                        {"auth", {{"url", "http://127.0.0.1:9/sse"}}},
                        {"bad", {{"command", "bad-server"}}}}}});
  auto m = manager();
  std::string log = load(m);

  // A failed initialize with needs_auth is reported as needs_auth, and without it as failed. Only
  // ready servers publish tools.
  EXPECT_EQ(statuses(m), (std::map<std::string, std::string>{
                             {"fs", "ready"}, {"auth", "needs_auth"}, {"bad", "failed"}}));
  EXPECT_EQ(mcp_names(m), (std::vector<std::string>{"fs_read_file", "fs_write_file"}));
  // For an MCP tool, create_tool returns the shared instance from mcp_tools(), unlike built-ins,
  // which get a new instance per call.
  auto tool = std::dynamic_pointer_cast<McpTool>(m->create_tool("fs_read_file"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool, m->mcp_tools()[0]);  // the shared instance
  EXPECT_EQ(tool->server_name(), "fs");
  EXPECT_EQ(tool->description(), "Reads a file");
  EXPECT_EQ(tool->params_json(), R"({"type":"object"})");
  EXPECT_EQ(tool->execute_tool(Json{{"path", "a"}}).result,
            R"(called read_file with {"path":"a"})");
  // The client registry indexes the live client by server name, and the tool holds that same
  // client.
  EXPECT_EQ(mcp_client_registry().indexed_client("fs"), tool->client());

  for (const char* line : {
           "[ToolManager] MCP loading started in background (3 server(s) configured)",
           "[MCP] Server 'fs' ready — 2 tool(s): fs_read_file, fs_write_file",
           "[MCP] Server 'auth' needs authorization — waiting for the user to complete the OAuth "
           "flow",
           "[MCP] Server 'bad' failed to initialize — skipping",
           "[ToolManager] MCP loading complete: 1/3 server(s) ready, 2 tool(s) available",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Only the first load boots anything.
  load(m);
  // The second load found fs already booted, so its boot count stays at 1.
  EXPECT_EQ(mcp_.boots("fs"), 1);
}

TEST_F(ToolManagerTest, WithoutClientLibraryServersFail) {
  // With no factory there is no way to make a client, so each server is marked failed and
  // publishes nothing.
  set_mcp_client_factory(nullptr);
  write_mcp(R"({"mcpServers": {"fs": {"command": "x"}}})");
  auto m = manager();
  load(m);
  EXPECT_EQ(statuses(m), (std::map<std::string, std::string>{{"fs", "failed"}}));
  EXPECT_TRUE(m->mcp_tools().empty());
}

TEST_F(ToolManagerTest, IdenticalDefinitionsShareOneServer) {
  write_mcp(R"({"mcpServers": {"fs": {"command": "x"}}})");
  TempDir other;  // a second agent without its own mcp.json reads the shared one
  auto a = manager();
  auto b = ToolManager::for_root(other.path().string());
  load(a);
  std::string log = load(b);
  // b reads the same definition and attaches to the running client instead of booting it again,
  // which the "reused" log line confirms.
  EXPECT_EQ(mcp_.boots("fs"), 1);
  EXPECT_EQ(statuses(b), (std::map<std::string, std::string>{{"fs", "ready"}}));
  EXPECT_EQ(a->mcp_tools()[0]->client(), b->mcp_tools()[0]->client());
  EXPECT_NE(log.find("[MCP] Server 'fs' reused — 1 tool(s) attached"), std::string::npos);

  // A workspace with its own mcp.json gets its own server.
  TempDir third;
  write_text(third.path() / "mcp.json", R"({"mcpServers": {"fs": {"command": "x"}}})");
  auto c = ToolManager::for_root(third.path().string());
  load(c);
  // Its own file gives it its own server even though the definition matches word for word, so
  // boots rises to 2.
  EXPECT_EQ(mcp_.boots("fs"), 2);
}

// ---- Reloading ----

TEST_F(ToolManagerTest, ChangedMcpJsonRestartsOnlyTheChangedServer) {
  write_mcp(R"({"mcpServers": {"a": {"command": "a"}, "b": {"command": "b"},
                               "c": {"command": "c"}}})");
  auto m = manager();
  load(m);
  ASSERT_EQ(mcp_names(m), (std::vector<std::string>{"a_tool", "b_tool", "c_tool"}));

  // Same servers, other order and spacing: nothing restarts.
  write_mcp(R"({"mcpServers":{"c":{"command":"c"},"b":{"command":"b"},"a":{"command":"a"}}})");
  // Definitions are compared per server after parsing, so a new order and new spacing log no
  // change and restart nothing.
  std::string log = refresh(m);
  EXPECT_EQ(log.find("mcp.json changed"), std::string::npos);
  for (const char* s : {"a", "b", "c"}) {
    EXPECT_EQ(mcp_.boots(s), 1) << s;
    EXPECT_EQ(mcp_.shutdowns(s), 0) << s;
  }

  // b changes, c goes, d comes.
  write_mcp(R"({"mcpServers": {"a": {"command": "a"}, "b": {"command": "b", "args": ["-v"]},
                               "d": {"command": "d"}}})");
  log = refresh(m);
  EXPECT_NE(log.find("[ToolManager] mcp.json changed — adding=['d'], removing=['c'], "
                     "restarting=['b']"),
            std::string::npos)
      << log;
  // a is untouched, b is shut down and booted again, c is shut down and leaves the registry, and d
  // boots once.
  EXPECT_EQ(mcp_.boots("a"), 1);
  EXPECT_EQ(mcp_.shutdowns("a"), 0);
  EXPECT_EQ(mcp_.boots("b"), 2);
  EXPECT_EQ(mcp_.shutdowns("b"), 1);
  EXPECT_EQ(mcp_.shutdowns("c"), 1);
  EXPECT_EQ(mcp_.boots("d"), 1);
  EXPECT_EQ(statuses(m),
            (std::map<std::string, std::string>{{"a", "ready"}, {"b", "ready"}, {"d", "ready"}}));
  std::vector<std::string> names = mcp_names(m);
  // The names are sorted because a partial restart can change the order of the published tools,
  // which is not what this test checks.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a_tool", "b_tool", "d_tool"}));
  EXPECT_EQ(mcp_client_registry().indexed_client("c"), nullptr);

  // Unchanged since: nothing.
  refresh(m);
  EXPECT_EQ(mcp_.boots("b"), 2);

  // A broken file falls back to the (empty) setting: every server goes until it is repaired.
  write_mcp("{broken");
  refresh(m);
  // Every server is dropped, with its tools, while the file cannot be parsed.
  EXPECT_TRUE(m->list_mcp_status().empty());
  EXPECT_TRUE(m->mcp_tools().empty());
  write_mcp(R"({"mcpServers": {"a": {"command": "a"}}})");
  refresh(m);
  EXPECT_EQ(statuses(m), (std::map<std::string, std::string>{{"a", "ready"}}));
  // a boots a second time because the broken file had shut it down.
  EXPECT_EQ(mcp_.boots("a"), 2);
}

// The quick check vouches for mcp.json only while it is the file last read, with the status it had
// then, and only once that status was old enough to show any later change.
TEST_F(ToolManagerTest, McpConfigUnchangedOnlyWhileTheFileIsAsRead) {
  const fs::path file = data_.workspace() / "mcp.json";
  // Moves the file's modification time back by the given amount, so the check can treat the status
  // it records as settled.
  auto age = [&](std::chrono::seconds by) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - by);
  };
  auto m = manager();
  EXPECT_FALSE(m->mcp_config_unchanged());  // nothing read yet
  load(m);
  EXPECT_TRUE(m->mcp_config_unchanged());  // no file, none now

  write_mcp(R"({"mcpServers": {"a": {"command": "a"}}})");
  // A file appearing where none was read makes the check fail at once.
  EXPECT_FALSE(m->mcp_config_unchanged());
  refresh(m);
  EXPECT_EQ(mcp_.boots("a"), 1);
  EXPECT_FALSE(m->mcp_config_unchanged());  // read while it was fresh
  // Aging alone does not help: the file's status no longer matches the one recorded when it was
  // read, until the next refresh reads it again.
  age(std::chrono::seconds(10));
  EXPECT_FALSE(m->mcp_config_unchanged());
  refresh(m);
  EXPECT_EQ(mcp_.boots("a"), 1);
  EXPECT_TRUE(m->mcp_config_unchanged());

  // Any edit, even of the same size, and a file removed.
  write_mcp(R"({"mcpServers": {"b": {"command": "b"}}})");
  // The new content is aged too, yet the check still fails, because the recorded status was taken
  // before the edit.
  age(std::chrono::seconds(5));
  EXPECT_FALSE(m->mcp_config_unchanged());
  refresh(m);
  EXPECT_EQ(mcp_.boots("b"), 1);
  EXPECT_TRUE(m->mcp_config_unchanged());
  // Removing the file counts as a change until a refresh records that there is no file.
  fs::remove(file);
  EXPECT_FALSE(m->mcp_config_unchanged());
  refresh(m);
  EXPECT_TRUE(m->mcp_config_unchanged());
}

TEST_F(ToolManagerTest, AuthorizationRebootsTheServer) {
  // The first boot ends in needs_auth. The fake is then set to succeed, and the gate is closed so
  // the reboot stays visibly pending.
  mcp_.set("oauth", {false, true, {}});
  write_mcp(R"({"mcpServers": {"oauth": {"url": "http://127.0.0.1:9/mcp"}}})");
  auto m = manager();
  load(m);
  EXPECT_EQ(statuses(m), (std::map<std::string, std::string>{{"oauth", "needs_auth"}}));

  mcp_.set("oauth", {true, false, {{"search"}}});
  mcp_.close_gate();
  // The call is given only a server name, yet m's server switches to pending at once and the new
  // boot runs in the background.
  std::string log = captured_log([&] { notify_mcp_authorized("oauth"); });
  EXPECT_EQ(statuses(m), (std::map<std::string, std::string>{{"oauth", "pending"}}));
  EXPECT_NE(log.find("[MCP] Reloading server 'oauth' after authorization"), std::string::npos);
  mcp_.open_gate();
  ASSERT_TRUE(m->wait_for_mcp_idle_for_test(kWait));
  EXPECT_EQ(statuses(m), (std::map<std::string, std::string>{{"oauth", "ready"}}));
  EXPECT_EQ(mcp_names(m), (std::vector<std::string>{"search"}));

  // An unknown server name is only logged and changes nothing.
  log = captured_log([&] { notify_mcp_authorized("ghost"); });
  EXPECT_NE(log.find("[MCP] reload requested for unknown server 'ghost'"), std::string::npos);
}

// ---- Synchronising agents ----

TEST_F(ToolManagerTest, SyncBringsALiveAgentInLine) {
  set_tool_exports({tool_class<EchoTool<1>>("Echo")});
  mcp_.set("s", {true, false, {{"t2"}, {"t1"}}});
  write_mcp(R"({"mcpServers": {"s": {"command": "s"}}})");
  auto m = manager();

  // An agent built while the server is still pending has no MCP tools.
  mcp_.close_gate();
  // Without the helper's wait, load_tools returns while s is still held at the gate.
  m->load_tools();
  FakeAgent agent;
  // The agent is built the way a caller would build one: a fresh instance of each built-in tool
  // plus the shared MCP tools, of which there are none yet.
  for (const auto& name : m->tool_names()) agent.tools.push_back(m->create_tool(name));
  for (const auto& tool : m->mcp_tools()) agent.tools.push_back(tool);
  EXPECT_EQ(statuses(m), (std::map<std::string, std::string>{{"s", "pending"}}));
  // An empty result means nothing was added or removed while the server is pending.
  EXPECT_TRUE(m->sync_mcp_into_agent(&agent).empty());
  ToolPtr builtin = agent.tools[0];

  // Its next model call picks them up.
  mcp_.open_gate();
  ASSERT_TRUE(m->wait_for_mcp_idle_for_test(kWait));
  McpSyncResult result = m->sync_mcp_into_agent(&agent);
  // The reported names are sorted (t1, t2), while the agent receives the tools in the server's
  // order (t2, t1).
  EXPECT_EQ(result.added, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(result.removed.empty());
  EXPECT_EQ(agent.names(), (std::vector<std::string>{"echo", "t2", "t1"}));
  EXPECT_TRUE(m->sync_mcp_into_agent(&agent).empty());

  // A changed server: its tools disappear at the next sync and come back when it is ready.
  mcp_.close_gate();
  write_mcp(R"({"mcpServers": {"s": {"command": "s", "env": {"X": "1"}}}})");
  // The refresh does not wait, so s is restarting behind the closed gate when the agent syncs.
  m->refresh_mcp_if_changed();
  result = m->sync_mcp_into_agent(&agent);
  EXPECT_TRUE(result.added.empty());
  EXPECT_EQ(result.removed, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(agent.names(), (std::vector<std::string>{"echo"}));
  EXPECT_EQ(agent.tools[0], builtin);  // built-in tools are never touched
  mcp_.open_gate();
  ASSERT_TRUE(m->wait_for_mcp_idle_for_test(kWait));
  EXPECT_EQ(m->sync_mcp_into_agent(&agent).added, (std::vector<std::string>{"t1", "t2"}));

  // A restart the agent did not see: its stale instances are swapped for the new ones.
  write_mcp(R"({"mcpServers": {"s": {"command": "s", "env": {"X": "2"}}}})");
  refresh(m);
  result = m->sync_mcp_into_agent(&agent);
  EXPECT_EQ(result.added, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(result.removed, (std::vector<std::string>{"t1", "t2"}));
  // The agent's MCP tool is now the new shared instance. The swap was made by pointer, even though
  // the names did not change.
  EXPECT_EQ(agent.tools[1], m->mcp_tools()[0]);
}

// Sync leaves three kinds of agent unchanged: a null agent, an evolution-restricted agent, and an
// agent holding no tools at all.
TEST_F(ToolManagerTest, SyncLeavesSomeAgentsAlone) {
  set_tool_exports({tool_class<EchoTool<1>>("Echo")});
  write_mcp(R"({"mcpServers": {"s": {"command": "s"}}})");
  auto m = manager();
  load(m);
  ASSERT_EQ(m->mcp_tools().size(), 1u);

  FakeAgent restricted;
  restricted.restricted = true;
  restricted.tools.push_back(m->create_tool("echo"));
  FakeAgent empty;
  EXPECT_TRUE(m->sync_mcp_into_agent(nullptr).empty());
  EXPECT_TRUE(m->sync_mcp_into_agent(&restricted).empty());
  EXPECT_EQ(restricted.names(), (std::vector<std::string>{"echo"}));
  EXPECT_TRUE(m->sync_mcp_into_agent(&empty).empty());
  EXPECT_TRUE(empty.tools.empty());
}

// ---- Tool vectors ----

class FakeEmbeddings : public EmbeddingProvider {
 public:
  // Each text is embedded as a one-element vector holding its length, so a test can tell which
  // text produced a vector. Batches are recorded under mu because the manager may embed from other
  // threads.
  Result<std::vector<EmbeddingVector>> embed_batch(const std::vector<std::string>& texts) override {
    std::lock_guard lock(mu);
    batches.push_back(texts);
    std::vector<EmbeddingVector> out;
    for (const auto& t : texts) out.push_back({static_cast<float>(t.size())});
    return out;
  }
  // The query "bad" fails with a network error, and any other query gets the vector {1}.
  Result<EmbeddingVector> embed_query(const std::string& text) override {
    if (text == "bad") return fail(ErrorCode::kNetwork, "offline");
    return EmbeddingVector{1.0f};
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;
};

TEST_F(ToolManagerTest, ToolVectorsFollowThePublishedTools) {
  auto embeddings = std::make_shared<FakeEmbeddings>();
  set_embedding_provider_factory(
      [embeddings]() -> Result<std::shared_ptr<EmbeddingProvider>> { return embeddings; });
  // One description ends in spaces and one is empty, to show how the embedded text is trimmed. web
  // is not set up, so it offers "web_tool".
  mcp_.set("fs", {true, false, {{"read", "Reads a file  "}, {"write", ""}}});
  write_mcp(R"({"mcpServers": {"fs": {"command": "fs"}, "web": {"command": "web"}}})");
  auto m = manager();
  load(m);

  auto vectors = m->get_mcp_tool_vectors();
  EXPECT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors["read"], (EmbeddingVector{18.0f}));  // "read: Reads a file", trimmed
  ASSERT_EQ(embeddings->batches.size(), 1u);
  std::vector<std::string> texts = embeddings->batches[0];
  std::sort(texts.begin(), texts.end());
  // Each tool is embedded as "<name>: <description>", trimmed at the end, so an empty description
  // leaves "write:". All three tools went in one batch.
  EXPECT_EQ(texts, (std::vector<std::string>{"read: Reads a file", "web_tool:", "write:"}));
  m->get_mcp_tool_vectors();
  EXPECT_EQ(embeddings->batches.size(), 1u);  // cached

  write_mcp(R"({"mcpServers": {"fs": {"command": "fs"}}})");
  refresh(m);
  // Removing web drops its vector, leaving read and write.
  EXPECT_EQ(m->get_mcp_tool_vectors().size(), 2u);

  EXPECT_EQ(m->embed_query("which tool reads files"), (EmbeddingVector{1.0f}));
  // The fake would embed an empty text, so this failure comes from the manager refusing an empty
  // query before calling the provider.
  EXPECT_FALSE(m->embed_query(""));
  EXPECT_FALSE(m->embed_query("bad"));
}

// With no provider factory, retrieval returns no vectors and every query fails.
TEST_F(ToolManagerTest, NoEmbeddingProviderTurnsRetrievalOff) {
  write_mcp(R"({"mcpServers": {"fs": {"command": "fs"}}})");
  auto m = manager();
  load(m);
  EXPECT_TRUE(m->get_mcp_tool_vectors().empty());
  EXPECT_FALSE(m->embed_query("anything"));

  // A second root, with a factory that fails, shows that the failure is logged when the provider
  // is first needed.
  set_embedding_provider_factory([]() -> Result<std::shared_ptr<EmbeddingProvider>> {
    return fail(ErrorCode::kInvalidArgument, "unknown provider");
  });
  TempDir other;
  write_text(other.path() / "mcp.json", R"({"mcpServers": {"x": {"command": "x"}}})");
  auto n = ToolManager::for_root(other.path().string());
  load(n);
  std::string log = captured_log([&] { EXPECT_TRUE(n->get_mcp_tool_vectors().empty()); });
  EXPECT_NE(log.find("[ToolManager] embedding provider init failed: unknown provider"),
            std::string::npos);
  log = captured_log([&] { EXPECT_FALSE(n->embed_query("again")); });
  EXPECT_EQ(log.find("init failed"), std::string::npos);  // the outcome is remembered
}

// ---- Concurrency ----

TEST_F(ToolManagerTest, ConcurrentUseEndsConsistent) {
  // Each provider creation gets a fresh fake, so shared batch records play no part in this test.
  set_embedding_provider_factory([]() -> Result<std::shared_ptr<EmbeddingProvider>> {
    return std::make_shared<FakeEmbeddings>();
  });
  // v1 has two servers. v2 drops b and changes a's args, so each switch restarts a.
  const std::string v1 = R"({"mcpServers": {"a": {"command": "a"}, "b": {"command": "b"}}})";
  const std::string v2 = R"({"mcpServers": {"a": {"command": "a", "args": ["x"]}}})";
  write_mcp(v1);
  auto m = manager();
  m->load_tools();
  std::vector<std::thread> threads;
  // Three agents sync, list statuses, create tools and read vectors while the main thread keeps
  // changing mcp.json underneath them.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      FakeAgent agent;
      agent.tools.push_back(std::make_shared<ClockTool>());
      for (int i = 0; i < 40; ++i) {
        m->sync_mcp_into_agent(&agent);
        m->list_mcp_status();
        m->create_tool("a_tool");
        m->get_mcp_tool_vectors();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Even passes write v2 and odd passes write v1, so each refresh sees a change and starts
    // restarts without waiting for the last ones.
    write_mcp(i % 2 ? v1 : v2);
    m->refresh_mcp_if_changed();
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(m->wait_for_mcp_idle_for_test(kWait));

  write_mcp(v2);  // the last loop pass wrote v1
  refresh(m);
  // After the final refresh, a is ready with its single tool, and b with its tool is gone.
  EXPECT_EQ(statuses(m), (std::map<std::string, std::string>{{"a", "ready"}}));
  EXPECT_EQ(mcp_names(m), (std::vector<std::string>{"a_tool"}));
  FakeAgent agent;
  agent.tools.push_back(std::make_shared<ClockTool>());
  m->sync_mcp_into_agent(&agent);
  // A fresh agent gets the MCP tool after its own built-in tool, and its "time" tool is left in
  // place.
  EXPECT_EQ(agent.names(), (std::vector<std::string>{"time", "a_tool"}));
  // The cached vectors follow the final tool set, so only a_tool's vector remains.
  EXPECT_EQ(m->get_mcp_tool_vectors().size(), 1u);
}

}  // namespace
}  // namespace kiv

/*
 * Tests the console route table: the fixed URLS list, how patterns match paths and capture groups,
 * and how handle and dispatch answer. echo_routes builds routes whose handlers write back their
 * method and captured groups, so a response body shows which route ran, and handled runs a
 * bodiless request through a table. The tests cover match order and anchoring, 404 and 405 answers
 * with an Allow header, HEAD served by GET, exceptions thrown by handlers, and per-route flags.
 * They also check that each URLS handler is either built by console_routes or listed in
 * NOT_YET_BUILT.
 */
#include "channel/web/core/route_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/web/console_routes.h"
#include "channel/web/core/console_chat.h"
#include "support/test_env.h"

namespace kiv::web {
namespace {

using Outcome = RouteMatch::Outcome;

// Routes of one pattern whose handlers answer their method and the groups they received.
std::vector<Route> echo_routes(std::string_view pattern, std::vector<std::string_view> methods,
                               Route options = {}) {
  std::vector<Route> routes;
  for (std::string_view method : methods) {
    // Each route starts as a copy of options, so flags such as body mode and sign-in apply to
    // every method in the batch.
    Route route = options;
    route.method = method;
    route.pattern = pattern;
    // The method is copied into an owned string so the handler does not depend on the caller's
    // storage. A body then reads, for example, 'DELETE|x%2Fy'.
    route.handler = [method = std::string(method)](HttpRequest& request, HttpResponse& response) {
      response.status = 200;
      response.body = method;
      for (const std::string& group : request.groups) response.body += "|" + group;
    };
    routes.push_back(std::move(route));
  }
  return routes;
}

// The table's answer to a request without a body.
HttpResponse handled(const RouteTable& table, std::string method, std::string path) {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  HttpResponse response;
  table.handle(request, response);
  return response;
}

// The console's routes need a chat only to hold on to it.
class UnusedChat : public ConsoleChat {
 public:
  // No test here reaches the bridge, and abort makes any call to it fail at once.
  Bridge& bridge() const override { std::abort(); }
  std::string post_message(const std::string&) override { return {}; }
  std::string poll_response(const std::string&) override { return {}; }
  std::string cancel_request(const std::string&) override { return {}; }
  StreamProducer stream_response(const std::string&, uint64_t) override { return {}; }
  std::optional<ResumeRecord> resumable_stream(const std::string&,
                                               const std::string&) const override {
    return std::nullopt;
  }
  void cancel_conversation(const std::string&, const std::string&) override {}
  Result<void> drop_conversation_replies(const std::string&, const std::string&) override {
    return {};
  }
};

TEST(RouteTable, TableHasTheGuestRoutesAfterTheFirstThree) {
  // Pins the table's shape: 117 entries, with a root pattern and two fixed handlers first, then
  // the guest routes, and spot checks at position 23 and at the last entry.
  ASSERT_EQ(URLS.size(), 117u);
  EXPECT_EQ(URLS[0].pattern, "/");
  EXPECT_EQ(URLS[1].handler, "RootHandler");
  EXPECT_EQ(URLS[2].handler, "HealthHandler");
  for (size_t i = 0; i < GUEST_URLS.size(); ++i) {
    // Guest routes fill the positions from 3 onward, one to one with GUEST_URLS and in the same
    // order.
    EXPECT_EQ(URLS[3 + i].pattern, GUEST_URLS[i].pattern) << i;
    EXPECT_EQ(URLS[3 + i].handler, GUEST_URLS[i].handler) << i;
  }
  EXPECT_EQ(URLS[23].handler, "IntegrationsHandler");
  EXPECT_EQ(URLS[116].pattern, "/m/[A-Za-z0-9_-]{1,40}/?");
}

TEST(RouteTable, MatchesInTableOrderWithGroups) {
  RouteTable table;
  // Share tokens must be 16 characters, as the '/share/short/' row shows; conversation ids here
  // are 36.
  const std::string token = "abcdefghijklmnop";  // 16 characters
  const std::string conversation(36, 'a');
  // The first matching entry wins: '/' reaches ChatHandler while '/chat' reaches RootHandler.
  // Patterns are anchored at both ends and case-sensitive, and a group that can be empty still
  // yields one empty string, as with '/api/sessions/'.
  struct Case {
    std::string path;
    std::string handler;  // "" = no route
    std::vector<std::string> groups;
  } cases[] = {
      {"/", "ChatHandler", {}},
      {"/chat", "RootHandler", {}},
      {"/api/health", "HealthHandler", {}},
      {"/api/file/reveal", "FileRevealHandler", {}},
      {"/api/file", "FileServeHandler", {}},
      {"/api/sessions/a/b/settings", "SessionSettingsHandler", {"a/b"}},
      {"/api/sessions/abc", "SessionDetailHandler", {"abc"}},
      {"/api/sessions/", "SessionDetailHandler", {""}},
      {"/api/sessions", "SessionsHandler", {}},
      {"/skills/new", "ChatHandler", {}},
      {"/skills/", "ChatHandler", {}},
      {"/skills", "ChatHandler", {}},
      {"/skills/new/x", "", {}},
      {"/skills/New", "", {}},
      {"/m/abc_-1/", "ChatHandler", {}},
      {"/uploads/a/b.png", "UploadsHandler", {"a/b.png"}},
      {"/preview/", "", {}},
      {"/share/" + token, "GuestPageHandler", {token}},
      {"/share/" + token + "/", "GuestPageHandler", {token}},
      {"/share/short/", "", {}},
      {"/share/" + token + "/api/sessions/" + conversation + "/clear",
       "GuestClearHandler",
       {token, conversation}},
      {"/api/guest-shares/team-1/reset-link", "GuestShareActionHandler", {"team-1", "reset-link"}},
      {"/api/guest-shares/team-1/logs/ab12", "GuestShareLogHandler", {"team-1", "ab12"}},
      {"/api/agents/a1/files/AGENT.md", "AgentCoreFileHandler", {"a1", "AGENT.md"}},
      {"/api/agents/a/b/files/c", "", {}},
      {"/api/scheduler/runs/detail", "SchedulerRunDetailHandler", {}},
      {"/chat/", "", {}},
      {"/chat\n", "", {}},        // anchored at the very end, not before a final line break
      {"/x/chat", "", {}},        // anchored at the start
      {"/uploads/\xff", "", {}},  // not UTF-8: nothing matches
      {std::string("/uploads/a\0b", 12), "", {}},
  };
  for (const Case& c : cases) {
    // Every path is matched as GET, so these rows test path matching only, not method handling.
    RouteMatch match = table.match("GET", c.path);
    EXPECT_EQ(match.handler_name, c.handler) << c.path;
    EXPECT_EQ(match.groups, c.groups) << c.path;
    // An unmatched path must also report route index -1 and kNotFound, not just an empty handler
    // name.
    if (c.handler.empty()) {
      EXPECT_EQ(match.route_index, -1) << c.path;
      EXPECT_EQ(match.outcome, Outcome::kNotFound) << c.path;
    }
  }
}

TEST(RouteTable, EveryRouteIsReachableByItsHandlerName) {
  // Each pattern compiled: a sample path per fixed route reaches it.
  RouteTable table;
  std::set<std::string> names;
  for (const RouteSpec& route : URLS) {
    names.insert(std::string(route.handler));
    // Patterns with groups, classes or optional parts are not literal paths, so only fixed
    // patterns can serve as their own sample path.
    if (route.pattern.find_first_of("([?") != std::string_view::npos) continue;
    RouteMatch match = table.match("GET", route.pattern);
    EXPECT_EQ(match.handler_name, route.handler) << route.pattern;
  }
  EXPECT_EQ(names.size(), 115u);  // ChatHandler serves three routes
}

TEST(RouteTable, DispatchAnswersNotFoundMethodNotAllowedAndHead) {
  RouteTable table;
  // The table only accepts patterns that are in URLS, which is why these echo routes use real
  // console paths.
  ASSERT_TRUE(table.add(echo_routes("/message", {"POST"})));
  ASSERT_TRUE(table.add(echo_routes("/", {"GET"})));
  ASSERT_TRUE(table.add(echo_routes("/api/sessions/(.*)", {"DELETE", "PUT"})));
  ASSERT_TRUE(table.add(echo_routes("/v1/models", {"OPTIONS", "GET"})));

  // A 405 lists the allowed methods in Allow, adding HEAD after GET. The order is not the order
  // the routes were added: DELETE then PUT is listed as 'PUT, DELETE'. OPTIONS is not listed.
  // Groups reach the handler without percent-decoding.
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  } cases[] = {
      {"POST", "/message", 200, "POST", ""},
      {"PUT", "/message", 405, "405 Method Not Allowed", "POST"},
      {"GET", "/message", 405, "405 Method Not Allowed", "POST"},
      {"HEAD", "/", 200, "GET", ""},
      {"POST", "/", 405, "405 Method Not Allowed", "GET, HEAD"},
      {"GET", "/api/sessions/x", 405, "405 Method Not Allowed", "PUT, DELETE"},
      {"DELETE", "/api/sessions/x%2Fy", 200, "DELETE|x%2Fy", ""},
      {"POST", "/v1/models", 405, "405 Method Not Allowed", "GET, HEAD"},
      {"OPTIONS", "/v1/models", 200, "OPTIONS", ""},
      {"GET", "/api/version", 404, "404 Not Found", ""},  // not built yet
      {"GET", "/no/such/path", 404, "404 Not Found", ""},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.path = c.path;
    HttpResponse response;
    table.handle(request, response);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
    std::string allow;
    // An empty allow after this loop means the response carried no Allow header.
    for (const auto& [name, value] : response.headers) {
      if (name == "Allow") allow = value;
    }
    EXPECT_EQ(allow, c.allow) << c.method << " " << c.path;
  }
}

// Even an empty table answers /api/health, with exactly one extra header.
TEST(RouteTable, HealthIsBuiltIn) {
  RouteTable table;
  HttpResponse response = handled(table, "GET", "/api/health");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"status": "ok"})");
  EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].first, "Cache-Control");
  EXPECT_EQ(response.headers[0].second, "no-store");
}

TEST(RouteTable, AnEscapingExceptionAnswers500WithoutDetailsAndIsLogged) {
  RouteTable table;
  // The header set before the throw lets the test check that partial output is dropped from the
  // 500 answer.
  auto failing = [](HttpRequest&, HttpResponse& response) {
    response.set_header("X-Partial", "1");
    throw std::runtime_error("secret detail");
  };
  ASSERT_TRUE(table.add({{"GET", "/", failing}}));
  HttpRequest request;
  request.method = "GET";
  request.path = "/";
  HttpResponse response;
  // The exception text appears only in the log, under the WebChannel tag, and never in the
  // response body.
  std::string log = testing_support::captured_log([&] { table.handle(request, response); });
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "500 Internal Server Error");
  EXPECT_TRUE(response.headers.empty());
  EXPECT_NE(log.find("[WebChannel]"), std::string::npos) << log;
  EXPECT_NE(log.find("secret detail"), std::string::npos) << log;
}

TEST(RouteTable, MatchCarriesTheRouteFlags) {
  RouteTable table;
  // Fields left unset keep the Route defaults: this stream route gets kMaxRequestBodyBytes as its
  // cap, counts as state-changing and requires sign-in.
  ASSERT_TRUE(table.add(echo_routes("/upload", {"POST"}, {.body = BodyMode::kStream})));
  ASSERT_TRUE(
      table.add(echo_routes("/message", {"POST"}, {.body = BodyMode::kWhole, .body_cap = 4096})));
  ASSERT_TRUE(table.add(echo_routes(
      "/auth/check", {"GET", "POST"},
      {.sign_in = SignIn::kNotRequired, .body = BodyMode::kWhole, .state_changing = false})));
  ASSERT_TRUE(table.add(
      echo_routes("/(?:agents|artifacts|settings|skills|memory|knowledge|channels|scheduler|logs)"
                  "(?:/[a-z]+)?/?",
                  {"GET"}, {.sign_in = SignIn::kNotRequired})));
  ASSERT_TRUE(table.add(echo_routes("/api/guest-shares", {"GET", "POST"})));

  RouteMatch upload_match = table.match("POST", "/upload");
  EXPECT_EQ(upload_match.outcome, Outcome::kFound);
  EXPECT_EQ(upload_match.body, BodyMode::kStream);
  EXPECT_EQ(upload_match.body_cap, kMaxRequestBodyBytes);
  EXPECT_TRUE(upload_match.state_changing);
  EXPECT_FALSE(upload_match.auth_exempt);

  RouteMatch message_match = table.match("POST", "/message");
  EXPECT_EQ(message_match.body, BodyMode::kWhole);
  EXPECT_EQ(message_match.body_cap, 4096u);

  // /auth/check is exempt from sign-in and is marked as not state-changing, even for POST.
  EXPECT_FALSE(table.match("POST", "/auth/check").state_changing);
  EXPECT_TRUE(table.match("POST", "/auth/check").auth_exempt);

  // HEAD resolves to the GET route and reports GET as its method, so its flags come from that
  // route.
  RouteMatch head = table.match("HEAD", "/skills");
  EXPECT_EQ(head.outcome, Outcome::kFound);
  EXPECT_EQ(head.method, "GET");
  EXPECT_FALSE(head.state_changing);
  EXPECT_TRUE(head.auth_exempt);

  EXPECT_FALSE(table.match("GET", "/api/guest-shares").auth_exempt);
  EXPECT_TRUE(table.match("GET", "/api/guest-shares").outcome == Outcome::kFound);
  // A path under a share token is exempt from sign-in, even though this table added no route for
  // it, while /api/guest-shares still requires sign-in.
  EXPECT_TRUE(table.match("GET", "/share/abcdefghijklmnop/api/info").auth_exempt);

  // The console's own lines (and the not-yet-built list for the rest) say which routes are open.
  UnusedChat chat;
  RouteTable console;
  ASSERT_TRUE(console.add(console_routes(chat, nullptr)));
  for (std::string_view name :
       {"ChatHandler", "RootHandler", "HealthHandler", "AssetsHandler", "AuthLoginHandler",
        "AuthCheckHandler", "AuthLogoutHandler", "McpOAuthCallbackHandler", "PreviewHandler",
        "VersionHandler", "OpenAIChatCompletionsHandler", "OpenAIModelsHandler", "GuestPageHandler",
        "GuestFileHandler", "StaticFileHandler"}) {
    EXPECT_TRUE(console.auth_exempt(name)) << name;
  }
  for (std::string_view name : {"MessageHandler", "ConfigHandler", "GuestShareHandler",
                                "IntegrationsHandler", "UploadsHandler", "LogsHandler"}) {
    EXPECT_FALSE(console.auth_exempt(name)) << name;
  }
}

TEST(RouteTable, EveryPatternIsBuiltOrListedAsNotYetBuilt) {
  UnusedChat chat;
  RouteTable console;
  ASSERT_TRUE(console.add(console_routes(chat, nullptr)));
  std::set<std::string> built;
  std::set<std::string> all;
  for (size_t i = 0; i < URLS.size(); ++i) {
    all.insert(std::string(URLS[i].handler));
    // Looking an index up with find tells whether console_routes supplied a handler for that URLS
    // entry.
    if (console.find(static_cast<int>(i))) built.insert(std::string(URLS[i].handler));
  }
  std::set<std::string> pending;
  for (const PendingRoute& route : NOT_YET_BUILT) {
    // A handler may appear only once in NOT_YET_BUILT and never in both lists.
    EXPECT_TRUE(pending.insert(std::string(route.handler)).second) << route.handler;
    EXPECT_EQ(built.count(std::string(route.handler)), 0u) << route.handler << " is built";
  }
  for (const std::string& name : all) {
    // Each handler name must be exactly one of built or pending, so 25 built plus 90 pending
    // covers all 115 names.
    EXPECT_EQ(built.count(name) + pending.count(name), 1u) << name;
  }
  EXPECT_EQ(built.size(), 25u);
  EXPECT_EQ(pending.size(), 90u);
  // A route not built yet answers the server's 404 without reaching any handler.
  HttpResponse response = handled(console, "GET", "/api/version");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "404 Not Found");
}

TEST(RouteTable, AddRefusesAPatternOutsideTheTableAndADuplicateMethod) {
  RouteTable table;
  // '/mesage' is not a URLS pattern, and repeating a method within one batch is refused. Neither
  // call leaves a route behind.
  EXPECT_FALSE(table.add(echo_routes("/mesage", {"POST"})));
  EXPECT_FALSE(table.add(echo_routes("/message", {"POST", "POST"})));
  EXPECT_EQ(table.match("POST", "/message").outcome, Outcome::kNotFound);
}

TEST(RouteTable, AddingAPatternAgainReplacesItsRoutes) {
  RouteTable table;
  ASSERT_TRUE(table.add(echo_routes("/", {"GET"})));
  RouteMatch before = table.match("GET", "/");
  // Adding '/' again drops its GET route, so a GET now finds only POST and gets kMethodNotAllowed.
  ASSERT_TRUE(table.add(echo_routes("/", {"POST"})));
  EXPECT_EQ(table.match("GET", "/").outcome, Outcome::kMethodNotAllowed);
  // A request already matched keeps the class it matched.
  HttpRequest request;
  request.method = "GET";
  request.path = "/";
  HttpResponse response;
  // dispatch reuses the earlier match instead of matching again, which is why GET still gets 200
  // after the routes were replaced.
  table.dispatch(before, request, response);
  EXPECT_EQ(response.status, 200);
}

}  // namespace
}  // namespace kiv::web

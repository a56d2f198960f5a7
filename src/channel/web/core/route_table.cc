/*
 * Holds the console's fixed URL table and the handlers registered against it. URLS is built at
 * compile time by splicing the guest routes into the console routes. The constructor compiles each
 * pattern once with PCRE2, anchored at both ends. add() attaches HandlerClass entries, keyed by
 * table index, under a writer lock. match() tries the patterns in table order and the first hit
 * wins; it then reads body mode, cap, sign-in and method from the registered class. dispatch()
 * runs the chosen handler or writes a 404, 405 or 500 answer, and routes with no class take their
 * sign-in rule from NOT_YET_BUILT.
 */
#include "channel/web/core/route_table.h"

#include "channel/web/core/error_answer.h"

// Must come before pcre2.h: it selects the 8-bit code units that the byte strings passed to
// pcre2_compile and pcre2_match are read as.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <mutex>
#include <utility>

#include "common/log.h"

namespace kiv::web {

// The share-token and profile-id groups of the guest routes.
#define KIV_SHARE_TOKEN "([A-Za-z0-9_-]{16,64})"
// A lowercase letter or digit, then up to 39 more characters, so a profile id is 1 to 40
// characters long. Each token group before it accepts 16 to 64 letters, digits, _ or -.
#define KIV_PROFILE_ID "([a-z0-9][a-z0-9_-]{0,39})"

// In every share route the token is the first capture, so its handler finds it in groups[0],
// before any conversation id or action.
constexpr std::array<RouteSpec, 20> GUEST_URLS = {{
    {"/share/" KIV_SHARE_TOKEN "/?", "GuestPageHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/info", "GuestInfoHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/logo", "GuestLogoHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/session", "GuestSessionHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/sessions", "GuestConversationsHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/sessions/([a-f0-9]{36})", "GuestConversationHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/sessions/([a-f0-9]{36})/clear", "GuestClearHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/voice", "GuestVoiceHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/history", "GuestHistoryHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/message", "GuestMessageHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/stream", "GuestStreamHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/cancel", "GuestCancelHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/upload", "GuestUploadHandler"},
    {"/share/" KIV_SHARE_TOKEN "/api/file", "GuestFileHandler"},
    {"/api/guest-shares", "GuestSharesHandler"},
    {"/api/guest-shares/" KIV_PROFILE_ID, "GuestShareHandler"},
    {"/api/guest-shares/" KIV_PROFILE_ID "/(confirm|reset-link|password|disable|enable)",
     "GuestShareActionHandler"},
    {"/api/guest-shares/" KIV_PROFILE_ID "/logo", "GuestShareLogoHandler"},
    {"/api/guest-shares/" KIV_PROFILE_ID "/logs", "GuestShareLogsHandler"},
    {"/api/guest-shares/" KIV_PROFILE_ID "/logs/([a-f0-9]{1,64})", "GuestShareLogHandler"},
}};

#undef KIV_SHARE_TOKEN
#undef KIV_PROFILE_ID

namespace {

// The guest routes go in after "/", "/chat" and "/api/health", so they are tried before every
// other console pattern, including the wide catch-alls near the end.
constexpr size_t kGuestInsertAt = 3;

// The console's own routes; the guest routes go in after the first three.
constexpr std::array<RouteSpec, 97> kConsoleUrls = {{
    {"/", "ChatHandler"},
    {"/chat", "RootHandler"},
    {"/api/health", "HealthHandler"},
    {"/api/integrations", "IntegrationsHandler"},
    {"/auth/login", "AuthLoginHandler"},
    {"/auth/check", "AuthCheckHandler"},
    {"/auth/logout", "AuthLogoutHandler"},
    {"/message", "MessageHandler"},
    {"/upload", "UploadHandler"},
    {"/uploads/(.*)", "UploadsHandler"},
    {"/api/file/reveal", "FileRevealHandler"},
    {"/api/file", "FileServeHandler"},
    {"/preview/(.+)", "PreviewHandler"},
    {"/api/workspace/tree", "WorkspaceTreeHandler"},
    {"/api/workspace/search", "WorkspaceSearchHandler"},
    {"/api/workspace/resolve", "WorkspaceResolveHandler"},
    {"/api/workspace/meta", "WorkspaceMetaHandler"},
    {"/api/workspace/read", "WorkspaceReadHandler"},
    {"/api/workspace/write", "WorkspaceWriteHandler"},
    {"/api/artifacts/add", "ArtifactAddHandler"},
    {"/api/artifacts/pin", "ArtifactPinHandler"},
    {"/api/artifacts/rename", "ArtifactRenameHandler"},
    {"/api/menu", "MenuHandler"},
    {"/api/themes", "ThemesHandler"},
    {"/api/themes/asset", "ThemeAssetHandler"},
    {"/api/themes/import", "ThemeImportHandler"},
    {"/api/artifacts/delete", "ArtifactDeleteHandler"},
    {"/api/artifacts", "ArtifactsHandler"},
    {"/api/projects", "ProjectsHandler"},
    {"/api/projects/select", "ProjectSelectHandler"},
    {"/api/projects/create", "ProjectCreateHandler"},
    {"/api/projects/browse", "ProjectBrowseHandler"},
    {"/api/projects/order", "ProjectOrderHandler"},
    {"/api/projects/manage", "ProjectManageHandler"},
    {"/api/voice/asr", "VoiceAsrHandler"},
    {"/api/voice/tts", "VoiceTtsHandler"},
    {"/poll", "PollHandler"},
    {"/stream", "StreamHandler"},
    {"/cancel", "CancelHandler"},
    {"/v1/chat/completions", "OpenAIChatCompletionsHandler"},
    {"/v1/models", "OpenAIModelsHandler"},
    {"/config", "ConfigHandler"},
    {"/api/external_api", "ExternalApiHandler"},
    {"/api/models", "ModelsHandler"},
    {"/api/channels", "ChannelsHandler"},
    {"/api/weixin/qrlogin", "WeixinQrHandler"},
    {"/api/feishu/register", "FeishuRegisterHandler"},
    {"/api/tools", "ToolsHandler"},
    {"/api/mcp/servers", "McpServersHandler"},
    {"/api/mcp/servers/test", "McpServerTestHandler"},
    {"/api/skills", "SkillsHandler"},
    {"/api/skills/content", "SkillContentHandler"},
    {"/api/skills/files", "SkillFilesHandler"},
    {"/api/skills/create", "SkillCreateHandler"},
    {"/api/skills/upload", "SkillUploadHandler"},
    {"/api/memory", "MemoryHandler"},
    {"/api/memory/content", "MemoryContentHandler"},
    {"/api/knowledge/list", "KnowledgeListHandler"},
    {"/api/knowledge/read", "KnowledgeReadHandler"},
    {"/api/knowledge/graph", "KnowledgeGraphHandler"},
    {"/api/knowledge/action", "KnowledgeActionHandler"},
    {"/api/knowledge/import", "KnowledgeImportHandler"},
    {"/api/scheduler", "SchedulerHandler"},
    {"/api/scheduler/runs/detail", "SchedulerRunDetailHandler"},
    {"/api/scheduler/runs/delete", "SchedulerRunDeleteHandler"},
    {"/api/scheduler/runs", "SchedulerRunsHandler"},
    {"/api/scheduler/run", "SchedulerRunHandler"},
    {"/api/scheduler/toggle", "SchedulerToggleHandler"},
    {"/api/scheduler/update", "SchedulerUpdateHandler"},
    {"/api/scheduler/delete", "SchedulerDeleteHandler"},
    {"/api/scheduler/create", "SchedulerCreateHandler"},
    {"/api/scheduler/recipients", "SchedulerRecipientsHandler"},
    {"/api/scheduler/instances", "SchedulerInstancesHandler"},
    {"/api/agents", "AgentsHandler"},
    {"/api/agents/([^/]+)/avatar", "AgentAvatarHandler"},
    {"/api/agents/([^/]+)/files/([^/]+)", "AgentCoreFileHandler"},
    {"/api/sessions", "SessionsHandler"},
    {"/api/sessions/(.*)/generate_title", "SessionTitleHandler"},
    {"/api/prompt/optimize", "PromptOptimizeHandler"},
    {"/api/sessions/(.*)/clear_context", "SessionClearContextHandler"},
    {"/api/sessions/(.*)/context_usage", "SessionContextUsageHandler"},
    {"/api/sessions/(.*)/compact_context", "SessionCompactContextHandler"},
    {"/api/sessions/(.*)/settings", "SessionSettingsHandler"},
    {"/api/sessions/(.*)", "SessionDetailHandler"},
    {"/api/history/user_messages", "UserMessagesHandler"},
    {"/api/history", "HistoryHandler"},
    {"/api/messages/delete", "MessageDeleteHandler"},
    {"/api/logs/download", "LogsDownloadHandler"},
    {"/api/logs", "LogsHandler"},
    {"/api/version", "VersionHandler"},
    {"/api/update/check", "UpdateCheckHandler"},
    {"/api/update/start", "UpdateStartHandler"},
    {"/api/update/status", "UpdateStatusHandler"},
    {"/mcp/oauth/callback", "McpOAuthCallbackHandler"},
    {"/assets/(.*)", "AssetsHandler"},
    {"/(?:agents|artifacts|settings|skills|memory|knowledge|channels|scheduler|logs)"
     "(?:/[a-z]+)?/?",
     "ChatHandler"},
    {"/m/[A-Za-z0-9_-]{1,40}/?", "ChatHandler"},
}};

// The sizes must add up: 97 console routes plus 20 guest routes give 117. copy_n takes the first
// three console routes, then all guest routes follow, then the remaining 94 console routes.
constexpr std::array<RouteSpec, 117> splice_routes() {
  std::array<RouteSpec, 117> out{};
  auto it = std::copy_n(kConsoleUrls.begin(), kGuestInsertAt, out.begin());
  it = std::copy(GUEST_URLS.begin(), GUEST_URLS.end(), it);
  std::copy(kConsoleUrls.begin() + kGuestInsertAt, kConsoleUrls.end(), it);
  return out;
}

// The methods an Allow header names, in the order it names them.
constexpr std::string_view kAllowOrder[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};

// Passed to pcre2_set_match_limit, it bounds the backtracking work a single match may spend. A
// pattern that reaches it yields an error code, and match() then stops.
constexpr uint32_t kMatchLimit = 1000000;

// The key of the static layer's route among the URLS indexes.
constexpr int kStaticIndex = -2;

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

bool has_method(const HandlerClass& cls, std::string_view method) {
  return cls.methods.find(std::string(method)) != cls.methods.end();
}

// A class with GET and POST gives "GET, HEAD, POST". A class offering none of the five listed
// methods gives "".
std::string allow_header(const HandlerClass& cls) {
  std::string allow;
  for (std::string_view method : kAllowOrder) {
    // A HEAD is answered by GET's handler when the class has none of its own.
    bool offered = has_method(cls, method) || (method == "HEAD" && has_method(cls, "GET"));
    if (!offered) continue;
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

// Registered by the constructor, so /api/health answers without sign-in before any module adds
// routes.
void answer_health(HttpRequest&, HttpResponse& response) {
  response.json(200, R"({"status": "ok"})");
  response.set_header("Cache-Control", "no-store");
}

}  // namespace

// Built at compile time by splice_routes. Its order is the order match() tries the patterns in,
// and its indexes are the keys of classes_.
constexpr std::array<RouteSpec, 117> URLS = splice_routes();

// The routes no module serves yet, in table order. Each answers the server's 404 until the module
// that builds it lists its route (and takes its line out of here).
constexpr std::array<PendingRoute, 90> NOT_YET_BUILT = {{
    {"GuestPageHandler", SignIn::kNotRequired},
    {"GuestInfoHandler", SignIn::kNotRequired},
    {"GuestLogoHandler", SignIn::kNotRequired},
    {"GuestSessionHandler", SignIn::kNotRequired},
    {"GuestConversationsHandler", SignIn::kNotRequired},
    {"GuestConversationHandler", SignIn::kNotRequired},
    {"GuestClearHandler", SignIn::kNotRequired},
    {"GuestVoiceHandler", SignIn::kNotRequired},
    {"GuestHistoryHandler", SignIn::kNotRequired},
    {"GuestMessageHandler", SignIn::kNotRequired},
    {"GuestStreamHandler", SignIn::kNotRequired},
    {"GuestCancelHandler", SignIn::kNotRequired},
    {"GuestUploadHandler", SignIn::kNotRequired},
    {"GuestFileHandler", SignIn::kNotRequired},
    {"GuestSharesHandler", SignIn::kRequired},
    {"GuestShareHandler", SignIn::kRequired},
    {"GuestShareActionHandler", SignIn::kRequired},
    {"GuestShareLogoHandler", SignIn::kRequired},
    {"GuestShareLogsHandler", SignIn::kRequired},
    {"GuestShareLogHandler", SignIn::kRequired},
    {"IntegrationsHandler", SignIn::kRequired},
    {"WorkspaceTreeHandler", SignIn::kRequired},
    {"WorkspaceSearchHandler", SignIn::kRequired},
    {"WorkspaceResolveHandler", SignIn::kRequired},
    {"WorkspaceMetaHandler", SignIn::kRequired},
    {"WorkspaceReadHandler", SignIn::kRequired},
    {"WorkspaceWriteHandler", SignIn::kRequired},
    {"ArtifactAddHandler", SignIn::kRequired},
    {"ArtifactPinHandler", SignIn::kRequired},
    {"ArtifactRenameHandler", SignIn::kRequired},
    {"MenuHandler", SignIn::kRequired},
    {"ThemesHandler", SignIn::kRequired},
    {"ThemeAssetHandler", SignIn::kRequired},
    {"ThemeImportHandler", SignIn::kRequired},
    {"ArtifactDeleteHandler", SignIn::kRequired},
    {"ArtifactsHandler", SignIn::kRequired},
    {"ProjectsHandler", SignIn::kRequired},
    {"ProjectSelectHandler", SignIn::kRequired},
    {"ProjectCreateHandler", SignIn::kRequired},
    {"ProjectBrowseHandler", SignIn::kRequired},
    {"ProjectOrderHandler", SignIn::kRequired},
    {"ProjectManageHandler", SignIn::kRequired},
    {"OpenAIChatCompletionsHandler", SignIn::kNotRequired},
    {"OpenAIModelsHandler", SignIn::kNotRequired},
    {"ConfigHandler", SignIn::kRequired},
    {"ExternalApiHandler", SignIn::kRequired},
    {"ModelsHandler", SignIn::kRequired},
    {"ChannelsHandler", SignIn::kRequired},
    {"WeixinQrHandler", SignIn::kRequired},
    {"FeishuRegisterHandler", SignIn::kRequired},
    {"ToolsHandler", SignIn::kRequired},
    {"McpServersHandler", SignIn::kRequired},
    {"McpServerTestHandler", SignIn::kRequired},
    {"SkillsHandler", SignIn::kRequired},
    {"SkillContentHandler", SignIn::kRequired},
    {"SkillFilesHandler", SignIn::kRequired},
    {"SkillCreateHandler", SignIn::kRequired},
    {"SkillUploadHandler", SignIn::kRequired},
    {"MemoryHandler", SignIn::kRequired},
    {"MemoryContentHandler", SignIn::kRequired},
    {"KnowledgeListHandler", SignIn::kRequired},
    {"KnowledgeReadHandler", SignIn::kRequired},
    {"KnowledgeGraphHandler", SignIn::kRequired},
    {"KnowledgeActionHandler", SignIn::kRequired},
    {"KnowledgeImportHandler", SignIn::kRequired},
    {"SchedulerHandler", SignIn::kRequired},
    {"SchedulerRunDetailHandler", SignIn::kRequired},
    {"SchedulerRunDeleteHandler", SignIn::kRequired},
    {"SchedulerRunsHandler", SignIn::kRequired},
    {"SchedulerRunHandler", SignIn::kRequired},
    {"SchedulerToggleHandler", SignIn::kRequired},
    {"SchedulerUpdateHandler", SignIn::kRequired},
    {"SchedulerDeleteHandler", SignIn::kRequired},
    {"SchedulerCreateHandler", SignIn::kRequired},
    {"SchedulerRecipientsHandler", SignIn::kRequired},
    {"SchedulerInstancesHandler", SignIn::kRequired},
    {"AgentsHandler", SignIn::kRequired},
    {"AgentAvatarHandler", SignIn::kRequired},
    {"AgentCoreFileHandler", SignIn::kRequired},
    {"SessionTitleHandler", SignIn::kRequired},
    {"PromptOptimizeHandler", SignIn::kRequired},
    {"SessionCompactContextHandler", SignIn::kRequired},
    {"SessionSettingsHandler", SignIn::kRequired},
    {"LogsDownloadHandler", SignIn::kRequired},
    {"LogsHandler", SignIn::kRequired},
    {"VersionHandler", SignIn::kNotRequired},
    {"UpdateCheckHandler", SignIn::kRequired},
    {"UpdateStartHandler", SignIn::kRequired},
    {"UpdateStatusHandler", SignIn::kRequired},
    {"McpOAuthCallbackHandler", SignIn::kNotRequired},
}};

// An explicit state_changing on the class wins for every method. Otherwise every method but GET,
// HEAD and OPTIONS counts as changing state.
bool HandlerClass::is_state_changing(std::string_view method) const {
  if (state_changing) return *state_changing;
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool is_auth_exempt(std::string_view handler_name) {
  // Compares handler names, not patterns, so every pattern served by one name shares one rule. A
  // name missing from the list requires sign-in.
  return std::any_of(NOT_YET_BUILT.begin(), NOT_YET_BUILT.end(), [&](const PendingRoute& route) {
    return route.handler == handler_name && route.sign_in == SignIn::kNotRequired;
  });
}

struct RouteTable::Compiled {
  // Indexed like URLS, so a route index from match() or add() picks its compiled pattern directly.
  std::vector<pcre2_code*> codes;  // one per URLS entry; null when it failed to compile
  pcre2_match_context* match_context = nullptr;
  // The largest capture count among the compiled patterns. It sizes the single match-data block
  // each match() call creates.
  uint32_t max_groups = 0;

  // pcre2_code_free and pcre2_match_context_free do nothing on null, so failed compiles and a
  // missing context need no check.
  ~Compiled() {
    for (pcre2_code* code : codes) pcre2_code_free(code);
    pcre2_match_context_free(match_context);
  }
};

RouteTable::RouteTable() : compiled_(std::make_unique<Compiled>()) {
  compiled_->match_context = pcre2_match_context_create(nullptr);
  // Without a context, matching runs with PCRE2's default limits rather than kMatchLimit.
  if (compiled_->match_context != nullptr) {
    pcre2_set_match_limit(compiled_->match_context, kMatchLimit);
  }
  compiled_->codes.reserve(URLS.size());
  for (const RouteSpec& route : URLS) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // Anchored at both ends, a pattern must cover the whole path: "/api/history" does not match
    // "/api/history/user_messages". PCRE2_UTF also makes invalid UTF-8 in a path fail the match.
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(route.pattern.data()), route.pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error_code,
                      &error_offset, nullptr);
    // A pattern that does not compile is logged and kept as null, so its route never matches.
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error_code, message, sizeof(message));
      LOG_ERROR("[WebChannel] Route pattern {} does not compile: {}", route.pattern,
                reinterpret_cast<const char*>(message));
    }
    if (code != nullptr) {
      uint32_t groups = 0;
      pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
      compiled_->max_groups = std::max(compiled_->max_groups, groups);
    }
    // Pushed even when null, which keeps codes index-aligned with URLS.
    compiled_->codes.push_back(code);
  }

  // add() succeeds here because "/api/health" is in URLS and listed once. The assert checks that
  // in debug builds.
  auto added = add({{"GET", "/api/health", &answer_health, SignIn::kNotRequired}});
  assert(added);
  (void)added;
}

RouteTable::~RouteTable() = default;

// Registers handlers by pattern text, grouped per pattern into one HandlerClass. It fails with
// kInvalidArgument on an unknown pattern or a repeated method.
Result<void> RouteTable::add(const std::vector<Route>& routes) {
  // The classes are collected locally first, so a route that fails leaves classes_ untouched:
  // either the whole list is added or none of it.
  std::map<int, HandlerClass> added;
  for (const Route& route : routes) {
    // kStaticPattern maps to the static layer's key. Any other pattern must equal a URLS entry
    // exactly, character for character.
    int index = route.pattern == kStaticPattern ? kStaticIndex : -1;
    for (size_t i = 0; i < URLS.size() && index == -1; ++i) {
      if (URLS[i].pattern == route.pattern) index = static_cast<int>(i);
    }
    if (index == -1) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("route pattern {} is not in the console's table", route.pattern));
    }
    auto [it, first] = added.try_emplace(index);
    HandlerClass& cls = it->second;
    // Body mode, caps, the state-changing flag and sign-in come from the first route of each
    // pattern. Later routes for the same pattern only add their method.
    if (first) {
      cls.body = route.body;
      cls.body_cap = route.body_cap;
      cls.stream_cap = route.stream_cap;
      cls.state_changing = route.state_changing;
      cls.sign_in = route.sign_in;
    }
    // A second handler for the same method and pattern within one call is refused.
    if (!cls.methods.emplace(std::string(route.method), route.handler).second) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("route {} {} is listed twice", route.method, route.pattern));
    }
  }
  std::unique_lock lock(mutex_);
  // A pattern registered by an earlier add() is replaced whole, its earlier methods included.
  // Readers already holding the old shared_ptr keep using it.
  for (auto& [index, cls] : added)
    classes_[index] = std::make_shared<const HandlerClass>(std::move(cls));
  return {};
}

// For callers that cannot pass a Result on: the failure is logged and none of the list is added.
void RouteTable::add_or_log(const std::vector<Route>& routes) {
  if (auto added = add(routes); !added)
    LOG_ERROR("[WebChannel] Routes not added: {}", added.error().message);
}

bool RouteTable::auth_exempt(std::string_view handler_name) const {
  // Finds the first URLS entry with this handler name, so a name used by several patterns, such as
  // ChatHandler, answers by the first one's class. An unknown name leaves index at -1, which add()
  // never stores, so the answer comes from NOT_YET_BUILT.
  int index = handler_name == kStaticFileHandler ? kStaticIndex : -1;
  for (size_t i = 0; i < URLS.size() && index == -1; ++i) {
    if (URLS[i].handler == handler_name) index = static_cast<int>(i);
  }
  if (auto cls = find(index)) return cls->sign_in == SignIn::kNotRequired;
  return is_auth_exempt(handler_name);
}

std::shared_ptr<const HandlerClass> RouteTable::find(int route_index) const {
  // A shared lock lets lookups run alongside each other; only add() takes the lock exclusively, to
  // store its classes.
  std::shared_lock lock(mutex_);
  auto it = classes_.find(route_index);
  return it == classes_.end() ? nullptr : it->second;
}

RouteMatch RouteTable::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  // A NUL names nothing any handler serves and would cut paths short further down.
  if (path.find('\0') != std::string_view::npos) return result;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(path.data());
  // One block sized for the widest pattern serves every pattern tried. It is created per call, so
  // concurrent matches do not share it.
  MatchData data(pcre2_match_data_create(compiled_->max_groups + 1, nullptr),
                 &pcre2_match_data_free);
  if (!data) return result;
  // The static-file layer stands in front of the table: every path under /static/ is its own.
  if (path.starts_with(kStaticPrefix)) {
    result.route_index = kStaticIndex;
    result.handler_name = std::string(kStaticFileHandler);
    // The only group is the path after kStaticPrefix.
    result.groups.emplace_back(path.substr(kStaticPrefix.size()));
  }
  // Runs only while no handler is chosen, so a /static/ path skips the table. Otherwise the first
  // pattern that fits wins. For example, "/api/sessions/abc/settings" is taken by the settings
  // pattern, which comes before the catch-all "/api/sessions/(.*)".
  for (size_t i = 0; i < URLS.size() && result.handler_name.empty(); ++i) {
    const pcre2_code* code = compiled_->codes[i];
    if (code == nullptr) continue;
    // Options are 0 because the anchoring was fixed when the pattern was compiled.
    int rc = pcre2_match(code, subject, path.size(), 0, 0, data.get(), compiled_->match_context);
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    // Invalid UTF-8 fails every pattern alike, and a pattern that gives up on its match limit
    // must not let a later, wider pattern answer instead.
    if (rc < 0) return result;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    uint32_t pairs = 0;
    // rc only covers groups up to the highest one that matched, so the capture count is read from
    // the pattern to give each route a fixed number of groups. The increment adds the whole-match
    // pair at index 0.
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &pairs);
    ++pairs;
    result.route_index = static_cast<int>(i);
    result.handler_name = std::string(URLS[i].handler);
    for (uint32_t group = 1; group < pairs; ++group) {
      PCRE2_SIZE start = ovector[2 * group];
      PCRE2_SIZE end = ovector[2 * group + 1];
      // A group that took no part in the match reads as empty.
      if (start == PCRE2_UNSET || end == PCRE2_UNSET || group >= static_cast<uint32_t>(rc)) {
        result.groups.emplace_back();
      } else {
        result.groups.emplace_back(path.substr(start, end - start));
      }
    }
    break;
  }
  if (result.route_index == -1) return result;

  result.handler_class = find(result.route_index);
  // A matched route with no registered class gets only its sign-in rule, from NOT_YET_BUILT; its
  // outcome is never set to found.
  if (!result.handler_class) {
    result.auth_exempt = is_auth_exempt(result.handler_name);
    return result;
  }
  const HandlerClass& cls = *result.handler_class;
  result.auth_exempt = cls.sign_in == SignIn::kNotRequired;
  result.state_changing = cls.is_state_changing(method);
  result.body = cls.body;
  // Route caps are clamped to kMaxRequestBodyBytes, so a route cap above it still reads no more
  // than the server-wide maximum. A route that takes no body gets kIgnoredBodyCap for the bytes
  // read and dropped.
  switch (cls.body) {
    case BodyMode::kWhole:
      result.body_cap = std::min(cls.body_cap, kMaxRequestBodyBytes);
      break;
    case BodyMode::kStream:
      result.body_cap = std::min(cls.stream_cap, kMaxRequestBodyBytes);
      break;
    case BodyMode::kNone:
      result.body_cap = kIgnoredBodyCap;
      break;
  }
  // result.method is the key of the handler to run. A HEAD on a class without its own HEAD handler
  // runs GET's, e.g. HEAD /api/health runs answer_health.
  if (has_method(cls, method)) {
    result.method = std::string(method);
  } else if (method == "HEAD" && has_method(cls, "GET")) {
    result.method = "GET";
  } else {
    result.outcome = RouteMatch::Outcome::kMethodNotAllowed;
    // The same methods feed the Allow header of the 405 that dispatch() writes.
    result.allow = allow_header(cls);
    return result;
  }
  result.outcome = RouteMatch::Outcome::kFound;
  return result;
}

void RouteTable::dispatch(const RouteMatch& match, HttpRequest& request,
                          HttpResponse& response) const {
  switch (match.outcome) {
    case RouteMatch::Outcome::kNotFound:
      answer_error(response, ErrorForm::kNotFound);
      return;
    case RouteMatch::Outcome::kMethodNotAllowed:
      answer_error(response, ErrorForm::kMethodNotAllowed, match.allow);
      return;
    case RouteMatch::Outcome::kFound:
      break;
  }
  auto it = match.handler_class->methods.find(match.method);
  // A registered but empty handler is answered like an unknown route.
  if (it == match.handler_class->methods.end() || !it->second) {
    answer_error(response, ErrorForm::kNotFound);
    return;
  }
  // Groups are copied into the request only once a handler is about to run.
  request.groups = match.groups;
  // Exceptions stop here, so a failing handler is answered with a 500 and logged with its method,
  // path and handler name.
  try {
    it->second(request, response);
  } catch (const std::exception& e) {
    LOG_ERROR("[WebChannel] Uncaught exception in {} {} ({}): {}", request.method, request.path,
              match.handler_name, e.what());
    answer_error(response, ErrorForm::kInternal);
  } catch (...) {
    LOG_ERROR("[WebChannel] Uncaught exception in {} {} ({})", request.method, request.path,
              match.handler_name);
    answer_error(response, ErrorForm::kInternal);
  }
}

// match() and dispatch() are separate so the match's sign-in, body and state-changing fields can
// be acted on before the handler runs; handle() goes straight from one to the other.
void RouteTable::handle(HttpRequest& request, HttpResponse& response) const {
  dispatch(match(request.method, request.path), request, response);
}

}  // namespace kiv::web

#include "channel/web/api/session_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/memory/conversation_history.h"
#include "agent/memory/conversation_store.h"
#include "agent/protocol/artifacts.h"
#include "agent/protocol/cancel_registry.h"
#include "agent/protocol/team_reports.h"
#include "agent/registry.h"
#include "agent/workspace/project_store.h"
#include "agent/workspace/session_prefs.h"
#include "bridge/agent_bridge.h"
#include "bridge/agent_llm_model.h"
#include "bridge/bridge.h"
#include "channel/web/api/file_routes.h"
#include "channel/web/core/console_chat.h"
#include "channel/web/core/error_answer.h"
#include "channel/web/core/json_answer.h"
#include "channel/web/core/roster.h"
#include "channel/web/core/route_table.h"
#include "channel/web/core/run_event_mapping.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr int64_t kSessionPageSize = 50;
constexpr int64_t kSessionPageCap = 200;
constexpr int64_t kHistoryPageSize = 20;
constexpr std::string_view kWebChannelType = "web";

// ---- small helpers ------------------------------------------------------------------------------

std::string dump(const OJson& value) { return dump_json(value); }

OJson to_ordered(const Json& value) {
  return OJson::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr, false);
}

// A fixed refusal: answered as is, not logged as a failure.
OJson refusal(std::string_view message) { return OJson{{"status", "error"}, {"message", message}}; }

OJson success() { return OJson{{"status", "success"}}; }

// The truth of a JSON value as the console means it: false, null, 0, "" and empty containers are
// false.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The request body as a JSON object; an empty body counts as an empty object.
Result<Json> body_object(const HttpRequest& request) {
  if (trimmed(request.body).empty()) return Json::object();
  Json data = Json::parse(request.body, nullptr, false);
  if (data.is_discarded() || !data.is_object())
    return fail(ErrorCode::kInvalidArgument, "the request body is not a JSON object");
  return data;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

// The agent a request names. `given` is the id as the request wrote it ("" when it named none); the
// project and preference stores are keyed by it. The AgentBridge knows the default agent as "" and
// by its roster id, not by the reserved name "default".
struct AgentRef {
  std::string given;
  std::string lookup() const { return given == DEFAULT_AGENT_ID ? std::string() : given; }
};

// What the handlers reach through the console channel.
struct Services {
  ConsoleChat& channel;
  std::shared_ptr<AgentBridge> agents;
  std::shared_ptr<const AgentRegistry> registry;
};

Result<Services> services_of(ConsoleChat& channel) {
  Result<std::shared_ptr<AgentBridge>> agents = channel.bridge().get_agent_bridge();
  if (!agents) return fail(agents.error());
  std::shared_ptr<const AgentRegistry> registry = (*agents)->agent_registry();
  if (!registry) return fail(ErrorCode::kInternal, "the agent roster is unavailable");
  return Services{channel, std::move(*agents), std::move(registry)};
}

// The conversation store of the agent the bridge knows as `bridge_id`.
Result<std::shared_ptr<ConversationStore>> store_named(const Services& services,
                                                       const std::string& bridge_id) {
  Result<std::shared_ptr<ConversationStore>> store =
      services.agents->get_conversation_store(bridge_id);
  if (store && !*store) return fail(ErrorCode::kInternal, "the conversation store is unavailable");
  return store;
}

Result<std::shared_ptr<ConversationStore>> store_of(const Services& services,
                                                    const AgentRef& agent) {
  return store_named(services, agent.lookup());
}

// The keys under which the side stores may hold an agent's conversations: the id as given, and for
// the default agent also its roster id and "default" (a request that named no agent), in that
// order of precedence.
std::vector<std::string> side_store_keys(const std::string& given, const AgentProfile& profile,
                                         const AgentRegistry& registry) {
  std::vector<std::string> keys{given.empty() ? std::string(DEFAULT_AGENT_ID) : given};
  if (profile.id == registry.default_agent_id()) {
    for (const std::string& key : {profile.id, std::string(DEFAULT_AGENT_ID)})
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

std::map<std::string, fs::path> project_bindings(const std::vector<std::string>& keys) {
  std::map<std::string, fs::path> bindings;
  for (const std::string& key : keys) bindings.merge(project_store::get_project_map(key));
  return bindings;
}

// The conversation's working folder: its open project folder, else the agent's workspace; none
// when neither can be resolved.
std::optional<std::string> working_folder(const Services& services, const std::string& session_id,
                                          const AgentRef& agent) {
  auto profile = services.registry->get(agent.lookup(), /*require_enabled=*/false);
  std::vector<std::string> keys{agent.given};
  if (profile) keys = side_store_keys(agent.given, *profile, *services.registry);
  for (const std::string& key : keys) {
    if (auto dir = project_store::get_project_dir(session_id, key)) return dir->string();
  }
  if (profile) return profile->workspace.string();
  LOG_DEBUG("[WebChannel] working folder of {} not resolved: {}", session_id,
            profile.error().message);
  return std::nullopt;
}

// ---- the conversation list
// ------------------------------------------------------------------------

using LegacyTimes = std::map<std::string, std::pair<int64_t, int64_t>>;

// Adds to `out` the (created_at, last_active) of the agent's conversations whose stored times are
// not integers (rows written by old versions hold texts). The list rows carry integers only, which
// would read such a text as its leading digits, so these few rows are read again raw. On failure
// `out` keeps the rows read before it.
Result<void> read_legacy_times(ConversationStore& store, LegacyTimes& out) {
  auto conn = store.connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->db().prepare(
      "SELECT session_id, created_at, last_active FROM sessions WHERE agent_id = ? AND "
      "(typeof(created_at) <> 'integer' OR typeof(last_active) <> 'integer')");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, store.agent_id());
  return stmt->for_each_row([&] {
    out[stmt->text(0)] = {session_time_seconds(stmt->text_view(1)),
                          session_time_seconds(stmt->text_view(2))};
  });
}

// read_legacy_times() that never fails: a failed read gives what was read (the integers stand for
// the rest).
LegacyTimes legacy_times(ConversationStore& store) {
  LegacyTimes out;
  if (auto read = read_legacy_times(store, out); !read)
    LOG_DEBUG("[WebChannel] legacy session times not read: {}", read.error().message);
  return out;
}

struct Row {
  OJson json;
  std::string session_id;
  int64_t msg_count = 0;
  int64_t last_active = 0;
  bool pinned = false;
};

Row make_row(const SessionSummary& summary, const LegacyTimes& legacy, const OJson& badge,
             const std::map<std::string, fs::path>& bindings) {
  int64_t created_at = summary.created_at;
  int64_t last_active = summary.last_active;
  if (auto it = legacy.find(summary.session_id); it != legacy.end()) {
    created_at = it->second.first;
    last_active = it->second.second;
  }
  OJson project = nullptr;
  if (auto it = bindings.find(summary.session_id); it != bindings.end()) {
    const std::string path = it->second.string();
    project = OJson{{"path", path}, {"name", project_store::display_name_for(path)}};
  }
  Row row;
  row.json = OJson{{"session_id", summary.session_id},
                   {"title", summary.title},
                   {"created_at", created_at},
                   {"last_active", last_active},
                   {"msg_count", summary.msg_count},
                   {"pinned", summary.pinned},
                   {"agent", badge},
                   {"project", std::move(project)}};
  row.session_id = summary.session_id;
  row.msg_count = summary.msg_count;
  row.last_active = last_active;
  row.pinned = summary.pinned;
  return row;
}

// The working spaces of web conversations: each bound project folder once, and all unbound
// conversations together once.
struct SpaceCount {
  std::set<std::string> folders;
  bool unbound = false;

  void add(const std::vector<std::string>& session_ids,
           const std::map<std::string, fs::path>& bindings) {
    for (const std::string& id : session_ids) {
      if (auto it = bindings.find(id); it != bindings.end())
        folders.insert(it->second.string());
      else
        unbound = true;
    }
  }
  int64_t count() const { return static_cast<int64_t>(folders.size()) + (unbound ? 1 : 0); }
};

void add_space_fields(OJson& answer, const SpaceCount& spaces) {
  const int64_t count = spaces.count();
  answer["space_count"] = count;
  answer["group_mode"] = count > 1 ? "project" : "time";
  std::string workspace;
  if (auto root = get_workspace_root())
    workspace = *root;
  else
    LOG_DEBUG("[WebChannel] default workspace not resolved: {}", root.error().message);
  answer["default_workspace"] = workspace;
  answer["project_order"] = project_store::get_order();
}

Result<OJson> list_agent_sessions(const Services& services, const AgentRef& agent,
                                  PageWindow window, std::string_view title_query) {
  Result<std::shared_ptr<ConversationStore>> store = store_of(services, agent);
  if (!store) return fail(store.error());
  const Result<SessionList> list =
      (*store)->list_sessions(std::string(kWebChannelType), window.page, window.page_size,
                              title_query);
  if (!list) return fail(list.error());
  const Result<AgentProfile> profile =
      services.registry->get(agent.lookup(), /*require_enabled=*/false);
  if (!profile) return fail(profile.error());
  const OJson badge = to_ordered(agent_badge(*profile).to_json());
  const auto bindings =
      project_bindings(side_store_keys(agent.given, *profile, *services.registry));
  const LegacyTimes legacy = legacy_times(**store);

  OJson sessions = OJson::array();
  for (const SessionSummary& summary : list->sessions)
    sessions.push_back(make_row(summary, legacy, badge, bindings).json);
  const Result<std::vector<std::string>> ids =
      (*store)->list_session_ids(std::string(kWebChannelType));
  if (!ids) return fail(ids.error());
  SpaceCount spaces;
  spaces.add(*ids, bindings);

  OJson answer = success();
  answer["sessions"] = std::move(sessions);
  answer["total"] = list->total;
  answer["page"] = list->page;
  answer["page_size"] = list->page_size;
  answer["has_more"] = list->has_more;
  add_space_fields(answer, spaces);
  return answer;
}

using RosterIndex = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

// One agent's part of the merged list: its first rows, its total and its conversations' spaces.
struct AgentListing {
  std::vector<Row> rows;
  int64_t total = 0;
  std::vector<std::string> session_ids;
  std::map<std::string, fs::path> bindings;
};

Result<AgentListing> agent_listing(const Services& services, const AgentProfile& profile,
                                   int64_t wanted, const RosterIndex& rosters,
                                   std::string_view title_query) {
  Result<std::shared_ptr<ConversationStore>> store = store_named(services, profile.id);
  if (!store) return fail(store.error());
  Result<SessionList> list =
      (*store)->list_sessions(std::string(kWebChannelType), 1, wanted, title_query);
  if (!list) return fail(list.error());
  AgentListing listing;
  const std::vector<std::string> keys = side_store_keys(profile.id, profile, *services.registry);
  listing.bindings = project_bindings(keys);
  Result<std::vector<std::string>> ids = (*store)->list_session_ids(std::string(kWebChannelType));
  if (!ids) return fail(ids.error());
  listing.session_ids = std::move(*ids);
  const LegacyTimes legacy = legacy_times(**store);
  const OJson badge = to_ordered(agent_badge(profile).to_json());

  for (const SessionSummary& summary : list->sessions) {
    Row row = make_row(summary, legacy, badge, listing.bindings);
    for (const std::string& key : keys) {
      auto it = rosters.find({key, summary.session_id});
      if (it == rosters.end()) continue;
      const std::vector<AgentBadge> roster =
          web::roster_from_members(profile.id, it->second, services.registry.get());
      if (roster.size() > 1) {
        OJson participants = OJson::array();
        for (const AgentBadge& member : roster)
          participants.push_back(to_ordered(member.to_json()));
        row.json["participants"] = std::move(participants);
      }
      break;
    }
    listing.rows.push_back(std::move(row));
  }
  listing.total = list->total;
  return listing;
}

OJson list_all_sessions(const Services& services, PageWindow window,
                        std::string_view title_query) {
  const RosterIndex rosters = session_prefs::members_index();
  // Every row that can sort into the page is among each agent's first p × s rows.
  const int64_t wanted = saturating_mul(window.page, window.page_size);

  std::vector<Row> rows;
  int64_t total = 0;
  SpaceCount spaces;
  for (const AgentProfile& profile : services.registry->list(/*include_disabled=*/false)) {
    Result<AgentListing> listing =
        agent_listing(services, profile, wanted, rosters, title_query);
    if (!listing) {
      LOG_WARNING("[WebChannel] Skipping sessions for agent={}: {}", profile.id,
                  listing.error().message);
      continue;
    }
    total += listing->total;
    spaces.add(listing->session_ids, listing->bindings);
    for (Row& row : listing->rows) rows.push_back(std::move(row));
  }

  // One row per conversation id: the copy with more messages, then the later activity; on a full
  // tie the first one seen.
  std::vector<Row> kept;
  std::map<std::string, size_t> position;
  int64_t dropped = 0;
  for (Row& row : rows) {
    auto [it, fresh] = position.emplace(row.session_id, kept.size());
    if (fresh) {
      kept.push_back(std::move(row));
      continue;
    }
    ++dropped;
    Row& held = kept[it->second];
    if (row.msg_count > held.msg_count ||
        (row.msg_count == held.msg_count && row.last_active > held.last_active))
      held = std::move(row);
  }
  total = std::max<int64_t>(0, total - dropped);
  std::stable_sort(kept.begin(), kept.end(), [](const Row& a, const Row& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.last_active > b.last_active;
  });

  OJson sessions = OJson::array();
  const int64_t first = saturating_mul(window.page - 1, window.page_size);
  for (int64_t i = first; i < wanted && i < static_cast<int64_t>(kept.size()); ++i)
    sessions.push_back(std::move(kept[static_cast<size_t>(i)].json));

  OJson answer = success();
  answer["sessions"] = std::move(sessions);
  answer["total"] = total;
  answer["page"] = window.page;
  answer["page_size"] = window.page_size;
  answer["has_more"] = total > wanted;
  add_space_fields(answer, spaces);
  return answer;
}

Result<OJson> list_sessions(const Services& services, const HttpRequest& request) {
  const auto number = [&](std::string_view name) -> std::optional<int64_t> {
    const std::optional<std::string> value = request.query_param(name);
    return value ? whole_number(*value) : std::nullopt;
  };
  const PageWindow window =
      page_window(number("page"), number("page_size"), kSessionPageSize, kSessionPageCap);
  // `q`: only the conversations whose title contains it.
  const std::string title_query = trimmed(request.query_param("q").value_or(""));
  if (trimmed(request.query_param("scope").value_or("")) == "all")
    return list_all_sessions(services, window, title_query);
  return list_agent_sessions(services, AgentRef{request.query_param("agent_id").value_or("")},
                             window, title_query);
}

// ---- one conversation
// -----------------------------------------------------------------------------

Result<OJson> update_session(const Services& services, const std::string& session_id,
                             const HttpRequest& request) {
  const Result<Json> body = body_object(request);
  if (!body) return fail(body.error());
  const AgentRef agent{request_agent_id(*body).value_or("")};
  const std::string title = trimmed(text_of(*body, "title"));
  auto pinned = body->find("pinned");
  const bool pin = pinned != body->end() && !pinned->is_null();
  if (title.empty() && !pin) return refusal("title or pinned required");

  Result<std::shared_ptr<ConversationStore>> store = store_of(services, agent);
  if (!store) return fail(store.error());
  bool found = true;
  if (!title.empty()) {
    const Result<bool> renamed = (*store)->rename_session(session_id, title);
    if (!renamed) return fail(renamed.error());
    found = *renamed;
  }
  // The pin is written even when the rename found nothing.
  if (pin) {
    const Result<bool> pinned_now = (*store)->set_pinned(session_id, truthy(*pinned));
    if (!pinned_now) return fail(pinned_now.error());
    found = *pinned_now && found;
  }
  if (!found) return refusal("session not found");
  return success();
}

Result<OJson> delete_session(const Services& services, const std::string& session_id,
                             const AgentRef& agent) {
  LOG_INFO("[WebChannel] DELETE session request: {}", session_id);
  // Running turns are told to stop before their stored data goes away.
  if (auto key = services.agents->scoped_session_key(session_id, agent.lookup()); key) {
    const int cancelled = get_cancel_registry().cancel_session(*key);
    if (cancelled > 0)
      LOG_INFO("[WebChannel] Cancelled {} in-flight request(s) for deleted session {}", cancelled,
               session_id);
  } else {
    LOG_WARNING("[WebChannel] Could not cancel the runs of deleted session {}: {}", session_id,
                key.error().message);
  }
  // Teammates' local copies of a shared conversation are not looked up or deleted here: nothing in
  // the service keeps per-teammate transcripts of a console conversation yet.

  Result<std::shared_ptr<ConversationStore>> store = store_of(services, agent);
  if (!store) return fail(store.error());
  if (auto cleared = (*store)->clear_session(session_id); !cleared) return fail(cleared.error());

  if (auto forgotten = project_store::forget_session(session_id, agent.given); !forgotten)
    LOG_DEBUG("[WebChannel] project binding of {} not forgotten: {}", session_id,
              forgotten.error().message);
  if (auto forgotten = session_prefs::forget_session(session_id, agent.given); !forgotten)
    LOG_DEBUG("[WebChannel] preferences of {} not forgotten: {}", session_id,
              forgotten.error().message);
  if (auto cleared = services.agents->clear_session(session_id, agent.lookup()); !cleared)
    LOG_DEBUG("[WebChannel] runtime of {} not dropped: {}", session_id, cleared.error().message);

  services.channel.cancel_conversation(session_id, agent.lookup());
  if (auto dropped = services.channel.drop_conversation_replies(session_id, agent.lookup());
      !dropped)
    LOG_WARNING("[WebChannel] Failed to drain queue on delete: {}", dropped.error().message);
  LOG_INFO("[WebChannel] Session deleted: {}", session_id);
  return success();
}

Result<OJson> clear_context(const Services& services, const std::string& session_id,
                            const HttpRequest& request) {
  const Result<Json> body = body_object(request);
  if (!body) return fail(body.error());
  AgentRef agent{request_agent_id(*body).value_or("")};
  if (agent.given.empty()) agent.given = request.query_param("agent_id").value_or("");
  Result<std::shared_ptr<ConversationStore>> store = store_of(services, agent);
  if (!store) return fail(store.error());
  const Result<int64_t> boundary = (*store)->clear_context(session_id);
  if (!boundary) return fail(boundary.error());
  // The cached runtime still holds the old context in memory; the next turn builds a fresh one.
  // Teammates keep no copies of their own yet (see delete_session).
  if (auto cleared = services.agents->clear_session(session_id, agent.lookup()); !cleared)
    LOG_DEBUG("[WebChannel] runtime of {} not dropped: {}", session_id, cleared.error().message);
  OJson answer = success();
  answer["context_start_seq"] = *boundary;
  return answer;
}

// The agent of a context-usage request: `agent_id`, else `agent`, from the raw query (the first
// value of a repeated field).
AgentRef raw_query_agent(const HttpRequest& request) {
  for (const char* name : {"agent_id", "agent"}) {
    const std::vector<std::string> values = request.query_params(name);
    if (!values.empty() && !values.front().empty()) return AgentRef{values.front()};
  }
  return AgentRef{};
}

Result<OJson> context_usage(const Services& services, const std::string& session_id,
                            const HttpRequest& request) {
  const AgentRef agent = raw_query_agent(request);
  // Never builds a runtime: a conversation without one reports its stored snapshot.
  const Result<AgentRuntime> runtime = services.agents->peek_agent(session_id, agent.lookup());
  if (!runtime) return fail(runtime.error());
  if (*runtime) {
    OJson answer = success();
    answer.update(OJson::parse((*runtime)->get_context_usage().to_json_text(), nullptr, false));
    return answer;
  }
  Result<std::shared_ptr<ConversationStore>> store = store_of(services, agent);
  if (!store) return fail(store.error());
  OJson snapshot = (*store)->get_context_usage(session_id);
  OJson answer = success();
  if (snapshot.is_object()) {
    answer.update(snapshot);
    answer["restored"] = true;
  } else {
    answer["available"] = false;
  }
  return answer;
}

// ---- history
// --------------------------------------------------------------------------------------

Result<int64_t> integer_param(const HttpRequest& request, std::string_view name, int64_t fallback) {
  const std::optional<std::string> value = request.query_param(name);
  if (!value) return fallback;
  const std::optional<int64_t> number = whole_number(*value);
  if (!number)
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("{} must be an integer: '{}'", name, *value));
  return *number;
}

// The working folder of a conversation, resolved on first use and then kept for the request.
class LazyFolder {
 public:
  LazyFolder(const Services& services, const std::string& session_id, const AgentRef& agent)
      : services_(services), session_id_(session_id), agent_(agent) {}
  const std::optional<std::string>& get() {
    if (!resolved_) {
      folder_ = working_folder(services_, session_id_, agent_);
      resolved_ = true;
    }
    return folder_;
  }

 private:
  const Services& services_;
  const std::string& session_id_;
  const AgentRef& agent_;
  bool resolved_ = false;
  std::optional<std::string> folder_;
};

struct ArtifactCandidate {
  std::string path;
  bool sent = false;  // delivered with `send`: described without the bookkeeping filter
};

// The files a stored tool step delivered or wrote.
std::vector<ArtifactCandidate> step_files(const HistoryStep& step) {
  std::vector<ArtifactCandidate> out;
  const Json result = Json::parse(step.result, nullptr, false);
  if (step.name == "send" && result.is_object() && text_of(result, "type") == "file_to_send") {
    const std::string file_type = text_of(result, "file_type");
    const bool media = file_type == "image" || file_type == "video";
    // A web link or a picture shown inline is not a file card.
    if (!media && text_of(result, "url").empty()) {
      const std::string path = trimmed(text_of(result, "path"));
      if (!path.empty()) out.push_back({path, true});
    }
    return out;
  }
  if (step.name == "write" || step.name == "edit") {
    const Json arguments = Json::parse(step.arguments_json, nullptr, false);
    if (arguments.is_object()) {
      const std::string path = trimmed(text_of(arguments, "path"));
      if (!path.empty()) out.push_back({path, false});
    }
  } else if (step.name == "bash") {
    for (std::string& path : command_files_from_result(step.result))
      out.push_back({std::move(path), false});
  } else if (step.name == "subagent" && result.is_object()) {
    auto results = result.find("results");
    if (results == result.end() || !results->is_array()) return out;
    for (const Json& item : *results) {
      if (!item.is_object()) continue;
      auto files = item.find("files");
      if (files == item.end() || !files->is_array()) continue;
      for (const Json& file : *files) {
        if (file.is_string() && !file.get_ref<const std::string&>().empty())
          out.push_back({file.get<std::string>(), false});
      }
    }
  }
  return out;
}

// The artifact cards of one assistant turn, rebuilt from its stored tool steps.
OJson turn_artifacts(const HistoryEntry& entry, LazyFolder& folder) {
  OJson cards = OJson::array();
  std::set<std::string> seen;
  const PreviewUrlFn preview = [](const std::string& path) {
    return build_preview_url(fs::path(path));
  };
  for (const HistoryStep& step : entry.steps) {
    if (step.type != StepType::kTool || step.is_error) continue;
    for (const ArtifactCandidate& candidate : step_files(step)) {
      const std::optional<std::string>& root = folder.get();
      const std::optional<Artifact> artifact = candidate.sent
                                                   ? build_sent_artifact(candidate.path, root)
                                                   : safe_build_artifact(candidate.path, root);
      if (!artifact || !seen.insert(artifact->path).second) continue;
      const Json card = build_artifact_payload(artifact_to_json(*artifact), preview);
      if (!card.is_null()) cards.push_back(to_ordered(card));
    }
  }
  return cards;
}

// The readable report of a stored sub-agent or delegation step, or nothing for any other step.
std::optional<std::string> step_display(const Services& services, const HistoryStep& step) {
  if (step.type != StepType::kTool) return std::nullopt;
  if (step.name != "subagent" && step.name != "agent_delegate") return std::nullopt;
  const Json result = Json::parse(step.result, nullptr, false);
  if (!result.is_object()) return std::nullopt;
  if (step.name == "subagent") {
    auto results = result.find("results");
    if (results == result.end() || !results->is_array() || results->empty()) return std::nullopt;
    return format_results(*results);
  }
  const std::string content = text_of(result, "content");
  if (content.empty()) return std::nullopt;
  const std::string source_id = text_of(result, "delegated_by");
  std::string source = source_id;
  if (!source_id.empty()) {
    const Result<AgentProfile> profile = services.registry->get(source_id, false);
    if (profile && !profile->name.empty()) source = profile->name;
  }
  std::string target = text_of(result, "agent_name");
  if (target.empty()) target = text_of(result, "agent_id");
  std::string status = text_of(result, "status");
  if (status.empty()) status = "done";
  return format_delegate_result(source, target, content, status);
}

// Who answers in a conversation: the agent's badge and the model its next turn would use (the
// conversation's pin, else the agent's own model, else the configured one). Null members when
// the agent is unknown.
void add_answerer_fields(OJson& answer, const Services& services, const std::string& session_id,
                         const AgentRef& agent) {
  const Result<AgentProfile> profile =
      services.registry->get(agent.lookup(), /*require_enabled=*/false);
  if (!profile) {
    answer["agent"] = nullptr;
    answer["model"] = nullptr;
    return;
  }
  AgentLLMModel model;
  if (profile->id != services.registry->default_agent_id() && !profile->model.empty())
    model.set_agent_default(std::nullopt, profile->model);
  for (const std::string& key : side_store_keys(agent.given, *profile, *services.registry)) {
    const session_prefs::SessionPrefs prefs = session_prefs::get_prefs(session_id, key);
    if (!prefs.model) continue;
    model.set_session_override(prefs.provider, prefs.model);
    break;
  }
  answer["agent"] = to_ordered(agent_badge(*profile).to_json());
  answer["model"] = model.effective_model();
}

Result<OJson> history_page(const Services& services, const HttpRequest& request) {
  const std::string session_id = trimmed(request.query_param("session_id").value_or(""));
  if (session_id.empty()) return refusal("session_id required");
  const Result<int64_t> page = integer_param(request, "page", 1);
  if (!page) return fail(page.error());
  const Result<int64_t> page_size = integer_param(request, "page_size", kHistoryPageSize);
  if (!page_size) return fail(page_size.error());
  const AgentRef agent{request.query_param("agent_id").value_or("")};
  const std::string until_text = request.query_param("until_seq").value_or("");
  std::optional<int64_t> until_seq;
  if (!until_text.empty()) until_seq = whole_number(until_text);

  std::optional<ConsoleChat::ResumeRecord> stream;
  if (*page == 1 && until_text.empty())
    stream = services.channel.resumable_stream(session_id, agent.lookup());
  std::optional<int64_t> max_seq;
  if (stream) max_seq = stream->stored_seq;

  Result<std::shared_ptr<ConversationStore>> store = store_of(services, agent);
  if (!store) return fail(store.error());
  const Result<HistoryPage> loaded =
      (*store)->load_history_page(session_id, *page, *page_size, until_seq, max_seq);
  if (!loaded) return fail(loaded.error());
  const HistoryPage& history = *loaded;

  OJson answer = success();
  answer.update(history_page_json(history));
  add_answerer_fields(answer, services, session_id, agent);
  OJson& messages = answer["messages"];
  LazyFolder folder(services, session_id, agent);
  for (size_t i = 0; i < history.messages.size() && i < messages.size(); ++i) {
    const HistoryEntry& entry = history.messages[i];
    if (entry.role != "assistant") continue;
    OJson& message = messages[i];
    if (!entry.content.empty()) {
      if (const std::optional<std::string>& root = folder.get())
        message["content"] = rewrite_relative_media(entry.content, *root);
    }
    OJson& steps = message["steps"];
    for (size_t k = 0; k < entry.steps.size() && k < steps.size(); ++k) {
      if (std::optional<std::string> display = step_display(services, entry.steps[k]))
        steps[k]["display"] = std::move(*display);
    }
    OJson cards = turn_artifacts(entry, folder);
    if (!cards.empty()) message["artifacts"] = std::move(cards);
  }

  if (stream) {
    const bool running_tail = !history.messages.empty() &&
                              history.messages.back().role == "assistant" &&
                              history.messages.back().run_state.value_or("") == "running";
    if (running_tail || !stream->stored_seq) {
      answer["active_request"] =
          OJson{{"request_id", stream->request_id}, {"after_seq", stream->after_seq}};
    }
  }
  return answer;
}

Result<OJson> user_messages(const Services& services, const HttpRequest& request) {
  const std::string session_id = trimmed(request.query_param("session_id").value_or(""));
  if (session_id.empty()) return refusal("session_id required");
  const AgentRef agent{request.query_param("agent_id").value_or("")};
  return store_of(services, agent)
      .and_then([&](const std::shared_ptr<ConversationStore>& store) {
        return store->list_user_messages(session_id);
      })
      .map([](const UserMessageIndex& index) {
        OJson answer = success();
        answer.update(user_message_index_json(index));
        return answer;
      });
}

Result<OJson> delete_message(const Services& services, const HttpRequest& request) {
  const Result<Json> body = body_object(request);
  if (!body) return fail(body.error());
  const std::string session_id = trimmed(text_of(*body, "session_id"));
  auto user_seq_field = body->find("user_seq");
  if (session_id.empty() || user_seq_field == body->end() || user_seq_field->is_null())
    return refusal("session_id and user_seq required");
  std::optional<int64_t> user_seq;
  if (user_seq_field->is_number_integer() || user_seq_field->is_string())
    user_seq = whole_number(*user_seq_field);
  if (!user_seq) return fail(ErrorCode::kInvalidArgument, "user_seq must be an integer");
  auto flag = [&](const char* key, bool fallback) {
    auto it = body->find(key);
    return it == body->end() || it->is_null() ? fallback : truthy(*it);
  };
  const bool delete_user = flag("delete_user", true);
  const bool cascade = flag("cascade", false);
  const AgentRef agent{request_agent_id(*body).value_or("")};

  Result<std::shared_ptr<ConversationStore>> store = store_of(services, agent);
  if (!store) return fail(store.error());
  const Result<int64_t> deleted =
      (*store)->delete_message_pair(session_id, *user_seq, delete_user, cascade);
  if (!deleted) return fail(deleted.error());
  services.agents->sync_session_messages_from_store(session_id, agent.lookup());
  OJson answer = success();
  answer["deleted"] = *deleted;
  return answer;
}

// ---- registration
// ---------------------------------------------------------------------------------

using JsonRoute = std::function<Result<OJson>(const Services&, HttpRequest&)>;

// A JSON route: the answer of `route`, or {"status": "error", "message"} for its error, logged at
// error level with the route's line. Always HTTP 200.
Handler json_route(ConsoleChat& channel, std::string error_line, JsonRoute route) {
  return [&channel, error_line = std::move(error_line), route = std::move(route)](
             HttpRequest& request, HttpResponse& response) {
    Result<std::string> text = fail(ErrorCode::kInternal, "internal error");
    try {
      text = services_of(channel)
                 .and_then([&](const Services& services) { return route(services, request); })
                 .map([](const OJson& answer) { return dump(answer); });
    } catch (const std::exception& e) {
      // What the JSON library or the allocator throws: answered as a failure of the route.
      text = fail(ErrorCode::kInternal, e.what());
    } catch (...) {
      LOG_ERROR("[WebChannel] {}: unknown failure", error_line);
      return answer_error(response, ErrorForm::kConsole, "internal error");
    }
    if (!text) {
      LOG_ERROR("[WebChannel] {}: {}", error_line, text.error().message);
      return answer_error(response, ErrorForm::kConsole, text.error().message);
    }
    response.json(200, std::move(*text));
  };
}

// A route about the conversation named by the path's capture: "session_id required" when empty.
JsonRoute with_session(
    std::function<Result<OJson>(const Services&, const std::string&, HttpRequest&)> fn) {
  return [fn = std::move(fn)](const Services& services, HttpRequest& request) -> Result<OJson> {
    const std::string session_id = request.groups.empty() ? std::string() : request.groups.front();
    if (session_id.empty()) return refusal("session_id required");
    return fn(services, session_id, request);
  };
}

}  // namespace

int64_t session_time_seconds(std::string_view text) {
  const std::string value = trimmed(text);
  if (value.empty()) return 0;
  if (std::optional<int64_t> whole = whole_number(value)) return *whole;
  {
    double number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number,
                                     std::chars_format::fixed);
    if (ec == std::errc() && end == value.data() + value.size() && std::isfinite(number)) {
      if (number >= 9.2e18 || number <= -9.2e18) return 0;
      return static_cast<int64_t>(number);
    }
  }
  // year-month-day, then optionally " " or "T" and hours:minutes:seconds, in local time.
  size_t pos = 0;
  auto digits = [&](size_t min, size_t max, int& out) {
    size_t n = 0;
    out = 0;
    while (pos < value.size() && n < max && value[pos] >= '0' && value[pos] <= '9') {
      out = out * 10 + (value[pos] - '0');
      ++pos;
      ++n;
    }
    return n >= min;
  };
  auto literal = [&](char c) {
    if (pos >= value.size() || value[pos] != c) return false;
    ++pos;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, 4, year) || !literal('-') || !digits(1, 2, month) || !literal('-') ||
      !digits(1, 2, day))
    return 0;
  if (pos < value.size()) {
    if (!literal(' ') && !literal('T')) return 0;
    if (!digits(1, 2, hour) || !literal(':') || !digits(1, 2, minute) || !literal(':') ||
        !digits(1, 2, second) || pos != value.size())
      return 0;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 61)
    return 0;
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  const std::tm asked = local;
  const std::time_t seconds = std::mktime(&local);
  // mktime moves an impossible date (February 30) on to a real one: such a text is unreadable.
  if (seconds == static_cast<std::time_t>(-1) || local.tm_mday != asked.tm_mday ||
      local.tm_mon != asked.tm_mon)
    return 0;
  return static_cast<int64_t>(seconds);
}

std::vector<Route> session_routes(ConsoleChat& channel) {
  // The conversation named by the path's capture.
  using SessionFn = Result<OJson> (*)(const Services&, const std::string&, const HttpRequest&);
  auto on_session = [&channel](const char* error_line, SessionFn fn) {
    return json_route(
        channel, error_line,
        with_session([fn](const Services& services, const std::string& session_id,
                          HttpRequest& request) { return fn(services, session_id, request); }));
  };
  auto on_request = [&channel](const char* error_line,
                               Result<OJson> (*fn)(const Services&, const HttpRequest&)) {
    return json_route(channel, error_line, fn);
  };
  auto remove = [](const Services& services, const std::string& session_id,
                   const HttpRequest& request) {
    return delete_session(services, session_id,
                          AgentRef{request.query_param("agent_id").value_or("")});
  };
  constexpr SignIn kSignIn = SignIn::kRequired;
  constexpr BodyMode kNone = BodyMode::kNone;
  constexpr BodyMode kJson = BodyMode::kWhole;
  return {
      {"GET", "/api/sessions", on_request("Sessions API error", list_sessions), kSignIn, kNone},
      {"POST", "/api/sessions/(.*)/clear_context", on_session("Clear context error", clear_context),
       kSignIn, kJson},
      {"GET", "/api/sessions/(.*)/context_usage", on_session("Context usage error", context_usage),
       kSignIn, kNone},
      {"PUT", "/api/sessions/(.*)", on_session("Session update error", update_session), kSignIn,
       kJson},
      {"DELETE", "/api/sessions/(.*)", on_session("Session delete error", remove), kSignIn, kJson},
      {"GET", "/api/history/user_messages", on_request("User messages API error", user_messages),
       kSignIn, kNone},
      {"GET", "/api/history", on_request("History API error", history_page), kSignIn, kNone},
      {"POST", "/api/messages/delete", on_request("Message delete error", delete_message), kSignIn,
       kJson},
  };
}

void register_session_routes(RouteTable& table, ConsoleChat& channel) {
  table.add_or_log(session_routes(channel));
}

}  // namespace kiv::web

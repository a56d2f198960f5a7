/*
 * AgentLLMModel picks the model and bot type for each call from a precedence of session pin, agent
 * pin, configuration and the routing tables. A `chat_fallback` chain can take over after a
 * failure. It builds and caches the bot for that route through the factory table, wrapping bots
 * that lack tool calling in an OpenAI-compatible adapter. It then turns an LLMRequest into a
 * ToolCallRequest carrying the per-run channel, session and agent ids and the reasoning settings.
 * All mutable state sits under `mu_`; factory and catalog calls run outside it, and `bot_epoch_`
 * keeps a bot built during a route change out of the cache.
 */
#include "bridge/agent_llm_model.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <typeinfo>
#include <utility>

#include "bridge/model_status.h"
#include "common/log.h"
#include "common/text_util.h"
#include "config/config.h"
#include "models/model_ids.h"
#include "models/openai/openai_compatible_bot.h"
#include "models/reasoning.h"

namespace kiv {
namespace {

using nlohmann::json;

// Absent and blank both read as no value, so a pin of "  " equals no pin; " gpt-4 " becomes
// "gpt-4".
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = trim_ascii(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string trimmed_setting(std::string_view key) {
  return std::string(trim_ascii(conf().get_string(key, "")));
}

// Zentik routing needs both the switch on and a non-blank key.
bool zentik_enabled() {
  return conf().get_bool("use_zentik", false) && !trimmed_setting("zentik_api_key").empty();
}

// A chain member as text; anything but text is unusable and reads as empty.
std::string link_part(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "";
  return std::string(trim_ascii(it->get_ref<const std::string&>()));
}

// The class name of an object without namespaces, for log lines.
std::string class_name_of(const Bot& bot) {
  const char* mangled = typeid(bot).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  size_t cut = name.rfind("::", name.find('<'));
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

// A bot that lacked tool calling, given the OpenAI-compatible one; everything else goes to the
// original bot.
class OpenAICompatibleEnhancedBot final : public Bot, public OpenAICompatibleBot {
 public:
  // `inner_` is declared before `name_`, so it already holds the bot when `name_` reads it.
  explicit OpenAICompatibleEnhancedBot(std::unique_ptr<Bot> inner)
      : inner_(std::move(inner)), name_(class_name_of(*inner_)) {}

  Reply reply(const std::string& query, Context& context) override {
    return inner_->reply(query, context);
  }

  VisionResult call_vision(const std::string& image_url, const std::string& question,
                           const std::optional<std::string>& model, int64_t max_tokens) override {
    if (VisionBot* own = as_vision(inner_.get())) {
      return own->call_vision(image_url, question, model, max_tokens);
    }
    return OpenAICompatibleBot::call_vision(image_url, question, model, max_tokens);
  }

  Bot& inner() { return *inner_; }

 protected:
  // Read on every call, so configuration changes apply without rebuilding. A blank base keeps
  // ApiConfig's own base, and a blank `model` gives DEFAULT_MODEL. The sampling defaults are 0.9,
  // 1.0, 0 and 0.
  ApiConfig get_api_config() const override {
    const Config& config = conf();
    ApiConfig api;
    api.api_key = config.get_string("open_ai_api_key", "");
    std::string base = trimmed_setting("open_ai_api_base");
    if (!base.empty()) api.api_base = std::move(base);
    std::string model = trimmed_setting("model");
    api.model = model.empty() ? std::string(consts::DEFAULT_MODEL) : model;
    api.default_temperature = config.get_double("temperature", 0.9);
    api.default_top_p = config.get_double("top_p", 1.0);
    api.default_frequency_penalty = config.get_double("frequency_penalty", 0.0);
    api.default_presence_penalty = config.get_double("presence_penalty", 0.0);
    return api;
  }

  std::string log_name() const override { return name_; }

 private:
  std::unique_ptr<Bot> inner_;
  std::string name_;
};

// The bot's stream, holding the bot (which another thread may drop from the adapter's cache
// meanwhile) for as long as the stream lives.
class BotChunkStream final : public ChunkStream {
 public:
  BotChunkStream(std::shared_ptr<Bot> bot, ChunkStreamPtr inner)
      : bot_(std::move(bot)), inner_(std::move(inner)) {}

  ~BotChunkStream() override {
    inner_.reset();  // the producer goes before the bot it may use
  }

  // An exception becomes one final error chunk with status 500, cleared first so no partial data
  // mixes in. `done_` makes every later call answer false.
  bool next(StreamChunk& chunk) override {
    if (done_) return false;
    try {
      return inner_->next(chunk);
    } catch (const std::exception& e) {
      LOG_ERROR("AgentLLMModel call_stream error: {}", e.what());
      done_ = true;
      chunk.clear();
      chunk.error = LLMError{};
      chunk.error->message = e.what();
      chunk.error->status_code = 500;
      return true;
    }
  }

  void cancel() noexcept override { inner_->cancel(); }

 private:
  std::shared_ptr<Bot> bot_;
  ChunkStreamPtr inner_;
  bool done_ = false;
};

}  // namespace

// `tools` points into `bot`, which this struct keeps alive for as long as it is used.
struct AgentLLMModel::Prepared {
  std::shared_ptr<Bot> bot;
  ToolCallingBot* tools = nullptr;  // the bot's tool-calling side
  ToolCallRequest request;
};

// A null table means the process-wide factory table. The model name is set at once, so `model()`
// is never empty after construction.
AgentLLMModel::AgentLLMModel(const BotFactoryTable* bots)
    : bots_(bots != nullptr ? bots : &bot_factory_table()) {
  std::lock_guard lock(mu_);
  refresh_name_locked();
}

AgentLLMModel::~AgentLLMModel() = default;

// ---- provider ids and bot types ----------------------------------------------------------------

std::string AgentLLMModel::provider_to_bot_type(std::string_view provider_id) {
  // "openai" and "chatGPT" map to each other; the reverse function below undoes this, and every
  // other id passes unchanged.
  if (provider_id == "openai") return "chatGPT";
  return std::string(provider_id);
}

std::string AgentLLMModel::bot_type_to_provider_id(std::string_view bot_type) {
  if (bot_type == "chatGPT") return "openai";
  return std::string(bot_type);
}

// ---- pins --------------------------------------------------------------------------------------

void AgentLLMModel::set_pin(ModelPin& pin, const std::optional<std::string>& provider,
                            const std::optional<std::string>& model) {
  // Values are trimmed before the comparison, so re-applying the same pin keeps the cached bot.
  // Only a real change drops the bot and renames the model.
  ModelPin next{trimmed_or_absent(provider), trimmed_or_absent(model)};
  std::lock_guard lock(mu_);
  if (next == pin) return;
  pin = std::move(next);
  drop_bot_locked();
  refresh_name_locked();
}

void AgentLLMModel::set_agent_default(const std::optional<std::string>& provider,
                                      const std::optional<std::string>& model) {
  set_pin(agent_pin_, provider, model);
}

void AgentLLMModel::set_session_override(const std::optional<std::string>& provider,
                                         const std::optional<std::string>& model) {
  set_pin(session_pin_, provider, model);
}

ModelPin AgentLLMModel::agent_pin() const {
  std::lock_guard lock(mu_);
  return agent_pin_;
}

ModelPin AgentLLMModel::session_pin() const {
  std::lock_guard lock(mu_);
  return session_pin_;
}

// ---- route -------------------------------------------------------------------------------------

std::string AgentLLMModel::primary_model_locked() const {
  // Precedence: session pin, agent pin, configured `model`, DEFAULT_MODEL. The model and provider
  // parts of the two pins are chosen independently.
  if (session_pin_.model) return *session_pin_.model;
  if (agent_pin_.model) return *agent_pin_.model;
  std::string configured = trimmed_setting("model");
  if (!configured.empty()) return configured;
  return std::string(consts::DEFAULT_MODEL);
}

std::string AgentLLMModel::effective_model_locked() const {
  // An engaged fallback replaces the model of every pin and setting.
  if (fallback_) return fallback_->model;
  return primary_model_locked();
}

// The provider order is session pin, agent pin, Zentik, then configured `bot_type`. After that the
// model name decides: the exact-name table, then "minimax" (any case) or "abab6.5-chat", then the
// prefix table matched on the lowercased name. Anything else is "openai".
std::string AgentLLMModel::primary_bot_type_locked(std::string_view model_name) const {
  if (session_pin_.provider) return provider_to_bot_type(*session_pin_.provider);
  if (agent_pin_.provider) return provider_to_bot_type(*agent_pin_.provider);
  if (zentik_enabled()) return "zentik";
  std::string configured = trimmed_setting("bot_type");
  if (!configured.empty()) return configured;
  if (model_name.empty()) return "openai";
  for (const ModelRouteRow& row : MODEL_BOT_TYPE_MAP) {
    if (model_name == row.model) return std::string(row.bot_type);
  }
  const std::string lower = ascii_lower(model_name);
  if (lower.starts_with("minimax") || model_name == "abab6.5-chat") return "minimax";
  for (const ModelRouteRow& row : MODEL_PREFIX_MAP) {
    if (lower.starts_with(row.model)) return std::string(row.bot_type);
  }
  return "openai";
}

std::string AgentLLMModel::resolve_bot_type_locked(std::string_view model_name) const {
  if (fallback_) return provider_to_bot_type(fallback_->provider);
  return primary_bot_type_locked(model_name);
}

// Pins name a provider id directly; otherwise the chosen bot type is turned back into one.
std::string AgentLLMModel::primary_provider_id_locked() const {
  if (session_pin_.provider) return *session_pin_.provider;
  if (agent_pin_.provider) return *agent_pin_.provider;
  return bot_type_to_provider_id(primary_bot_type_locked(primary_model_locked()));
}

AgentLLMModel::Route AgentLLMModel::route_locked() const {
  Route route;
  route.model = effective_model_locked();
  route.bot_type = resolve_bot_type_locked(route.model);
  return route;
}

std::string AgentLLMModel::effective_model() const {
  std::lock_guard lock(mu_);
  return effective_model_locked();
}

std::string AgentLLMModel::resolve_bot_type(std::string_view model_name) const {
  std::lock_guard lock(mu_);
  return resolve_bot_type_locked(model_name);
}

std::string AgentLLMModel::primary_bot_type() const {
  std::lock_guard lock(mu_);
  return primary_bot_type_locked(primary_model_locked());
}

std::string AgentLLMModel::primary_provider_id() const {
  std::lock_guard lock(mu_);
  return primary_provider_id_locked();
}

// Bumping the epoch stops an `acquire_bot` already building for the old route from caching its
// bot.
void AgentLLMModel::drop_bot_locked() {
  bot_.reset();
  bot_model_.clear();
  bot_type_.clear();
  ++bot_epoch_;
}

void AgentLLMModel::refresh_name_locked() {
  std::string name = effective_model_locked();
  if (!model() || *model() != name) set_model(std::move(name));
}

// ---- fallback ----------------------------------------------------------------------------------

std::vector<FallbackLink> AgentLLMModel::fallback_config_locked() const {
  const json setting = conf().get("chat_fallback", json());
  if (!setting.is_object()) return {};
  auto enabled = setting.find("enabled");
  if (enabled == setting.end() || !enabled->is_boolean() || !enabled->get<bool>()) return {};

  json entries = json::array();
  if (auto chain = setting.find("chain"); chain != setting.end() && chain->is_array()) {
    entries = *chain;
  } else {
    entries.push_back(setting);
  }

  std::set<std::pair<std::string, std::string>> seen;
  seen.emplace(primary_provider_id_locked(), primary_model_locked());
  std::vector<FallbackLink> links;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    FallbackLink link{link_part(entry, "provider"), link_part(entry, "model")};
    // Half a link routes nowhere.
    if (link.provider.empty() || link.model.empty()) continue;
    if (!seen.emplace(link.provider, link.model).second) continue;
    links.push_back(std::move(link));
  }
  return links;
}

std::vector<FallbackLink> AgentLLMModel::fallback_config() const {
  std::lock_guard lock(mu_);
  return fallback_config_locked();
}

// The chain is re-read from configuration each time; an empty chain gives zero and answers false.
bool AgentLLMModel::fallback_available() {
  std::lock_guard lock(mu_);
  const size_t length = fallback_config_locked().size();
  return static_cast<size_t>(fallback_depth_) < length * FALLBACK_MAX_PASSES;
}

// Cycles through the chain, FALLBACK_MAX_PASSES times in all. With two links, depths 0, 1, 2, 3
// pick links 0, 1, 0, 1 until the depth reaches 2 × passes. An empty chain returns before the
// modulo. The log line is written after the lock is released.
bool AgentLLMModel::use_fallback() {
  FallbackLink link;
  int depth = 0;
  size_t total = 0;
  {
    std::lock_guard lock(mu_);
    const std::vector<FallbackLink> chain = fallback_config_locked();
    total = chain.size() * FALLBACK_MAX_PASSES;
    if (static_cast<size_t>(fallback_depth_) >= total) return false;
    link = chain[static_cast<size_t>(fallback_depth_) % chain.size()];
    fallback_ = link;
    depth = ++fallback_depth_;
    drop_bot_locked();
    refresh_name_locked();
  }
  LOG_WARNING("[AgentLLMModel] current model failed; falling back to {}/{} (link {}/{})",
              link.provider, link.model, depth, total);
  return true;
}

// Without an engaged fallback nothing changes, so the cached primary bot survives.
void AgentLLMModel::reset_fallback() {
  std::lock_guard lock(mu_);
  if (!fallback_) return;
  fallback_.reset();
  fallback_depth_ = 0;
  drop_bot_locked();
  refresh_name_locked();
}

std::optional<FallbackLink> AgentLLMModel::engaged_fallback() const {
  std::lock_guard lock(mu_);
  return fallback_;
}

int AgentLLMModel::fallback_depth() const {
  std::lock_guard lock(mu_);
  return fallback_depth_;
}

// ---- catalog -----------------------------------------------------------------------------------

std::optional<ModelEntry> AgentLLMModel::catalog_model_entry() const {
  std::string provider;
  std::string model;
  {
    std::lock_guard lock(mu_);
    if (session_pin_.provider) {
      provider = *session_pin_.provider;
    } else if (zentik_enabled()) {
      provider = "zentik";
    } else {
      provider = bot_type_to_provider_id(trimmed_setting("bot_type"));
    }
    model = effective_model_locked();
  }
  if (provider.empty() || model.empty()) return std::nullopt;
  // The catalog reads its file on first use: outside the lock.
  return resolve_model_meta(provider, model);
}

// A failed lookup is logged at debug level and leaves the meta at its defaults.
Result<CatalogModelMeta> AgentLLMModel::catalog_model_meta() const {
  CatalogModelMeta meta;
  try {
    if (std::optional<ModelEntry> entry = catalog_model_entry()) {
      meta.context_window = entry->context_window;
      meta.max_output_tokens = entry->max_output_tokens;
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[AgentLLMModel] catalog lookup failed: {}", e.what());
  }
  return meta;
}

// ---- per-run attributes ------------------------------------------------------------------------

void AgentLLMModel::set_channel_type(std::string channel_type) {
  std::lock_guard lock(mu_);
  channel_type_ = std::move(channel_type);
}

void AgentLLMModel::set_session_id(std::string session_id) {
  std::lock_guard lock(mu_);
  session_id_ = std::move(session_id);
}

void AgentLLMModel::set_agent_id(std::string agent_id) {
  std::lock_guard lock(mu_);
  agent_id_ = std::move(agent_id);
}

std::string AgentLLMModel::channel_type() const {
  std::lock_guard lock(mu_);
  return channel_type_;
}

std::string AgentLLMModel::session_id() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::string AgentLLMModel::agent_id() const {
  std::lock_guard lock(mu_);
  return agent_id_;
}

// ---- calls -------------------------------------------------------------------------------------

namespace {

// Reasoning settings of one call on a route: (thinking on, effort to send).
std::pair<bool, std::optional<std::string>> reasoning_for(const std::string& bot_type,
                                                          const std::string& model) {
  const Config& config = conf();
  const bool thinking = config.get_bool("enable_thinking", false) ||
                        get_reasoning_capability(bot_type, model).thinking_only;
  if (!thinking) return {false, std::nullopt};
  const json per_model = config.get("reasoning_effort_by_model", json::object());
  const json global = config.get("reasoning_effort", json("high"));
  std::optional<std::string> legacy;
  if (global.is_string()) legacy = global.get<std::string>();
  std::optional<std::string> effort = resolve_reasoning_effort(bot_type, model, per_model, legacy);
  if (effort && effort->empty()) effort.reset();
  return {true, std::move(effort)};
}

}  // namespace

// The agent id is sent only to bots that accept it; channel and session ids always go along.
ToolCallRequest AgentLLMModel::build_request_locked(const LLMRequest& request, const Route& route,
                                                    bool accepts_agent_id) const {
  ToolCallRequest out;
  out.messages = request.messages;
  out.tools = request.tools;
  out.model = route.model;
  out.max_tokens = request.max_tokens;
  out.system = request.system;
  out.time_limit = request.time_limit;
  out.channel_type = channel_type_;
  out.session_id = session_id_;
  if (accepts_agent_id) out.agent_id = agent_id_;
  auto [thinking, effort] = reasoning_for(route.bot_type, route.model);
  out.thinking_enabled = thinking;
  out.reasoning_effort = std::move(effort);
  return out;
}

ToolCallRequest AgentLLMModel::build_tool_call_request(const LLMRequest& request,
                                                       bool accepts_agent_id) const {
  std::lock_guard lock(mu_);
  return build_request_locked(request, route_locked(), accepts_agent_id);
}

// The route is read under the lock; the reasoning settings are computed outside it from
// configuration.
std::optional<std::string> AgentLLMModel::normalized_reasoning_effort() const {
  Route route;
  {
    std::lock_guard lock(mu_);
    route = route_locked();
  }
  return reasoning_for(route.bot_type, route.model).second;
}

// A cached bot is reused only when both its model and its bot type match the current route.
// Otherwise a new one is built without the lock and cached only if the epoch did not move. For
// example, epoch 4 is read, a pin change bumps it to 5 mid-build, and the new bot is returned to
// this caller but not cached.
Result<std::shared_ptr<Bot>> AgentLLMModel::acquire_bot(Route& route) {
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    route = route_locked();
    // Keeps `model()` in step with the route this call uses.
    refresh_name_locked();
    if (bot_ && bot_model_ == route.model && bot_type_ == route.bot_type) return bot_;
    epoch = bot_epoch_;
  }
  // The factory runs outside the lock; a route changed meanwhile leaves this bot uncached.
  Result<std::unique_ptr<Bot>> made = bots_->create_bot(route.bot_type, route.bot_type);
  if (!made && !bots_->has_bot_type(route.bot_type)) {
    // A provider this program cannot reach: say what to set instead.
    return fail(made.error().code, made.error().message + ". " + model_setup_hint());
  }
  if (!made) return fail(made.error());
  std::shared_ptr<Bot> built = add_openai_compatible_support(std::move(*made));
  if (!built)
    return fail(ErrorCode::kInternal, "bot factory answered no bot for " + route.bot_type);
  std::lock_guard lock(mu_);
  if (bot_epoch_ == epoch) {
    bot_ = built;
    bot_model_ = route.model;
    bot_type_ = route.bot_type;
  }
  return built;
}

Result<std::shared_ptr<Bot>> AgentLLMModel::bot() {
  Route route;
  return acquire_bot(route);
}

// Both the bot and the request come from the route `acquire_bot` captured, so a pin changed
// between the two steps cannot mix them.
Result<AgentLLMModel::Prepared> AgentLLMModel::prepare(const LLMRequest& request) {
  Route route;
  Result<std::shared_ptr<Bot>> got = acquire_bot(route);
  if (!got) return fail(got.error());
  Prepared prepared;
  prepared.bot = std::move(*got);
  prepared.tools = as_tool_calling(prepared.bot.get());
  if (prepared.tools == nullptr) return fail(ErrorCode::kInternal, "the bot cannot call tools");
  // The request names the route the bot was built for, even if another thread moved it since.
  std::lock_guard lock(mu_);
  prepared.request = build_request_locked(request, route, prepared.tools->accepts_agent_id());
  return prepared;
}

// Exceptions are logged and become kInternal errors instead of leaving the call.
Result<LLMResponse> AgentLLMModel::call(const LLMRequest& request) {
  try {
    Result<Prepared> prepared = prepare(request);
    if (!prepared) {
      LOG_ERROR("AgentLLMModel call error: {}", prepared.error().message);
      return fail(prepared.error());
    }
    return prepared->tools->call_with_tools(prepared->request);
  } catch (const std::exception& e) {
    LOG_ERROR("AgentLLMModel call error: {}", e.what());
    return fail(ErrorCode::kInternal, e.what());
  }
}

Result<ChunkStreamPtr> AgentLLMModel::call_stream(const LLMRequest& request) {
  try {
    Result<Prepared> prepared = prepare(request);
    if (!prepared) {
      LOG_ERROR("AgentLLMModel call_stream error: {}", prepared.error().message);
      return fail(prepared.error());
    }
    ChunkStreamPtr stream = prepared->tools->stream_with_tools(prepared->request);
    if (!stream) {
      LOG_ERROR("AgentLLMModel call_stream error: {}", "the bot answered no stream");
      return fail(ErrorCode::kInternal, "the bot answered no stream");
    }
    // The wrapper keeps the bot alive until the stream is gone, even if the cache drops it.
    return std::make_unique<BotChunkStream>(std::move(prepared->bot), std::move(stream));
  } catch (const std::exception& e) {
    LOG_ERROR("AgentLLMModel call_stream error: {}", e.what());
    return fail(ErrorCode::kInternal, e.what());
  }
}

// ---- OpenAI-compatible tool calling for bots without their own ---------------------------------

std::unique_ptr<Bot> add_openai_compatible_support(std::unique_ptr<Bot> bot) {
  if (!bot) return bot;
  if (as_tool_calling(bot.get()) != nullptr) {
    LOG_DEBUG("[AgentBridge] {} already has native tool calling support", class_name_of(*bot));
    return bot;
  }
  const std::string name = class_name_of(*bot);
  auto enhanced = std::make_unique<OpenAICompatibleEnhancedBot>(std::move(bot));
  LOG_INFO("[AgentBridge] Enhanced {} with OpenAI-compatible tool calling", name);
  return enhanced;
}

// Unwraps one adapter layer to reach the bot as the factory made it; any other bot is answered as
// given.
Bot& original_bot(Bot& bot) {
  if (auto* enhanced = dynamic_cast<OpenAICompatibleEnhancedBot*>(&bot)) return enhanced->inner();
  return bot;
}

}  // namespace kiv

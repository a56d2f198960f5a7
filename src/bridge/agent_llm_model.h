// AgentLLMModel: the model object every agent runtime drives. It decides which model and which
// provider answer a request (a per-conversation pin, a per-agent pin, the global settings, or the
// fallback link the current run moved to), builds and caches the provider bot for that route, and
// forwards each request to the bot's tool-calling road with the reasoning settings filled in. The
// bot's answer (record, error record or chunks) is handed back unchanged.
//
// Route of a model name (resolve_bot_type), first rule that applies: an engaged fallback's
// provider; the session pin's provider; the agent pin's provider; "zentik" when `use_zentik` is
// true and `zentik_api_key` non-empty; the `bot_type` setting as it is; "openai" for an empty
// name; the exact name in MODEL_BOT_TYPE_MAP; "minimax" for names starting with "minimax" (any
// case) and "abab6.5-chat"; the first prefix of MODEL_PREFIX_MAP that starts the lower-cased name;
// "openai". Provider ids become bot types through provider_to_bot_type ("openai" -> "chatGPT").
//
// Fallback chain: the setting `chat_fallback` ({"enabled": true, "chain": [{"provider",
// "model"}...]}, or one link given by the mapping itself), normalised on every read: half links,
// duplicates and the primary's own (provider, model) are dropped. A run may walk the whole chain
// FALLBACK_MAX_PASSES times (A, B, A, B with two links); it never returns to the primary within
// the run. reset_fallback starts the next run on the primary.
//
// Every setting is read from the live configuration at the moment of use. Bots come from a
// BotFactoryTable (the process table unless another is given); a route whose bot type the table
// does not know fails the call that needs the bot. A bot without tool calling of its own is given
// the OpenAI-compatible one (add_openai_compatible_support), which uses the OpenAI key with the
// OpenAI base; a provider's key is never paired with another provider's host.
//
// The base name LLMModel::model() is kept equal to the effective model: it is refreshed whenever
// a pin or the fallback changes and at the start of every call (the `model` setting may have
// changed since). Assigning it through set_model lasts only until the next refresh.
// effective_model() computes the name afresh under the adapter's lock.
//
// Thread-safety: safe for concurrent use (parallel sub-agents share their parent's adapter; the
// console may reset the fallback from another thread, and the run then continues on the primary
// from its next call). A small lock guards the pins, the fallback state, the per-run attributes
// and the cached bot; bots are built and called outside it, and a call keeps the bot it started
// with (shared) even when another thread changes the route meanwhile. The base name
// (LLMModel::model()) has the base class's own lock; effective_model() computes the name afresh.
// A run nested in another run on the same adapter (a sub-agent) leaves the fallback state to the
// outer run: it neither resets it at its start nor starts over on the primary.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/agent_stream_model.h"
#include "agent/protocol/llm.h"
#include "common/result.h"
#include "models/bot.h"
#include "models/bot_factory.h"
#include "models/catalog.h"

namespace kiv {

// How many times a run may walk the whole fallback chain.
inline constexpr int FALLBACK_MAX_PASSES = 2;

struct ModelRouteRow {
  std::string_view model;  // an exact model name, or a lower-case prefix
  std::string_view bot_type;
};

// Exact model name -> bot type (compared as given, case-sensitive).
inline constexpr ModelRouteRow MODEL_BOT_TYPE_MAP[] = {
    {"wenxin", "baidu"},   {"wenxin-4", "baidu"},  {"xunfei", "xunfei"},
    {"qwen", "dashscope"}, {"qianfan", "qianfan"}, {"modelscope", "modelscope"},
};

// Model-name prefix (matched against the lower-cased name) -> bot type; the first match wins.
inline constexpr ModelRouteRow MODEL_PREFIX_MAP[] = {
    {"qwen", "dashscope"}, {"qwq", "dashscope"},     {"qvq", "dashscope"},     {"gemini", "gemini"},
    {"glm", "zhipu"},      {"claude", "claudeAPI"},  {"moonshot", "moonshot"}, {"kimi", "moonshot"},
    {"doubao", "doubao"},  {"deepseek", "deepseek"}, {"ernie", "qianfan"},     {"mimo-", "mimo"},
};

// A pin: provider id and model name, each absent or trimmed non-empty text.
struct ModelPin {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool empty() const { return !provider && !model; }
  friend bool operator==(const ModelPin&, const ModelPin&) = default;
};

// One link of the fallback chain; both parts trimmed and non-empty.
struct FallbackLink {
  std::string provider;  // a provider id ("openai", "deepseek", "custom:<id>", ...)
  std::string model;
  friend bool operator==(const FallbackLink&, const FallbackLink&) = default;
};

class AgentLLMModel : public LLMModel, public ModelFallbackRouting, public ModelCatalogSource {
 public:
  // No pins, no fallback engaged, no bot. `bots` is borrowed and must outlive the adapter; null
  // means the process table (bot_factory_table()).
  explicit AgentLLMModel(const BotFactoryTable* bots = nullptr);
  ~AgentLLMModel() override;

  // ---- provider ids and bot types --------------------------------------------------------------

  // "openai" -> "chatGPT", "" -> "", anything else unchanged.
  static std::string provider_to_bot_type(std::string_view provider_id);
  // "chatGPT" -> "openai", anything else unchanged (a bot type shown as a provider id).
  static std::string bot_type_to_provider_id(std::string_view bot_type);

  // ---- pins ------------------------------------------------------------------------------------

  // The agent's own model (its roster profile). Values are trimmed, blank ones stored as absent.
  // A pin equal to the current one changes nothing (the cached bot stays); any other drops the
  // cached bot.
  void set_agent_default(const std::optional<std::string>& provider,
                         const std::optional<std::string>& model);
  // The conversation's chosen model; (nullopt, nullopt) clears it. Same rules as above.
  void set_session_override(const std::optional<std::string>& provider,
                            const std::optional<std::string>& model);
  ModelPin agent_pin() const;
  ModelPin session_pin() const;

  // ---- route -----------------------------------------------------------------------------------

  // The effective model: the engaged fallback's model; else the first non-empty of the session
  // pin's model, the agent pin's model, the `model` setting, DEFAULT_MODEL.
  std::string effective_model() const;
  // The bot type that serves `model_name` under the current pins and fallback (see the top).
  std::string resolve_bot_type(std::string_view model_name) const;
  // The primary route of the primary model (pins and settings, the fallback ignored).
  std::string primary_bot_type() const;
  // The session pin's provider, else the agent pin's, else the primary route as a provider id.
  std::string primary_provider_id() const;

  // ---- fallback (ModelFallbackRouting) ---------------------------------------------------------

  // The normalised chain of the live `chat_fallback` setting; empty when it is off or malformed.
  std::vector<FallbackLink> fallback_config() const;
  // True while the depth is below chain length x FALLBACK_MAX_PASSES.
  bool fallback_available() override;
  // Engages the link at (depth mod chain length), adds one to the depth and drops the cached bot;
  // false (and nothing changed) when no switch is possible.
  bool use_fallback() override;
  // Back to the primary with depth 0 and the cached bot dropped; nothing at all (the bot stays)
  // when no fallback is engaged.
  void reset_fallback() override;
  std::optional<FallbackLink> engaged_fallback() const;
  int fallback_depth() const;

  // ---- catalog (ModelCatalogSource) ------------------------------------------------------------

  // The user's catalog override for (provider, effective model), the provider being the session
  // pin's, else "zentik" when the platform is on, else the `bot_type` setting as a provider id.
  // The agent pin and an engaged fallback's provider do not count. nullopt when the provider is
  // empty or the user never overrode that model.
  std::optional<ModelEntry> catalog_model_entry() const;
  // context_window and max_output_tokens of that entry (both absent without one). Never fails.
  [[nodiscard]] Result<CatalogModelMeta> catalog_model_meta() const override;

  // ---- per-run attributes (set by the caller before each run) ----------------------------------

  void set_channel_type(std::string channel_type);
  void set_session_id(std::string session_id);
  void set_agent_id(std::string agent_id);
  std::string channel_type() const;
  std::string session_id() const;
  std::string agent_id() const;

  // ---- calls -----------------------------------------------------------------------------------

  // The bot for the current route, built on first use and cached with the model name and bot type
  // it was built for (rebuilt when either differs). The route is passed to the factory as both
  // bot type and credential bot type, so a custom provider uses its own key and base, also as a
  // fallback link. Fails with the factory's error (an unknown bot type).
  [[nodiscard]] Result<std::shared_ptr<Bot>> bot();

  // One non-streaming call through the bot's call_with_tools: the bot's answer unchanged (a
  // provider failure is LLMResponse::error). Fails when the bot cannot be built; logged as
  // "AgentLLMModel call error: {error}".
  [[nodiscard]] Result<LLMResponse> call(const LLMRequest& request) override;
  // One streaming call through the bot's stream_with_tools; the bot's chunks pass unchanged and
  // in order, and nothing is sent before the first next(). The returned stream keeps its bot
  // alive. Fails when the bot cannot be built; logged as "AgentLLMModel call_stream error: ...".
  [[nodiscard]] Result<ChunkStreamPtr> call_stream(const LLMRequest& request) override;

  // What a call would send now: the tool-calling request for `request` (without its bot). Built
  // by call and call_stream: messages and tools as given; model = effective model; max_tokens and
  // system only when set; channel_type and session_id when non-empty; agent_id only when
  // `accepts_agent_id`; thinking on when `enable_thinking` is true or the model is thinking-only
  // for its route; reasoning_effort only with thinking on and an effort resolved for (route,
  // model, `reasoning_effort_by_model`, `reasoning_effort`). The request's temperature and model
  // are not forwarded.
  ToolCallRequest build_tool_call_request(const LLMRequest& request, bool accepts_agent_id) const;
  // The reasoning effort a call would send now (nothing with thinking off or an unsupported
  // model); shown in the loop's run-start log line.
  std::optional<std::string> normalized_reasoning_effort() const;

 private:
  struct Route {
    std::string model;
    std::string bot_type;
  };

  Route route_locked() const;
  std::string effective_model_locked() const;
  std::string primary_model_locked() const;
  std::string primary_bot_type_locked(std::string_view model_name) const;
  std::string resolve_bot_type_locked(std::string_view model_name) const;
  std::string primary_provider_id_locked() const;
  std::vector<FallbackLink> fallback_config_locked() const;
  void drop_bot_locked();
  void refresh_name_locked();
  void set_pin(ModelPin& pin, const std::optional<std::string>& provider,
               const std::optional<std::string>& model);
  ToolCallRequest build_request_locked(const LLMRequest& request, const Route& route,
                                       bool accepts_agent_id) const;
  // The bot for the current route (`route` receives it); the lock is not held on return.
  Result<std::shared_ptr<Bot>> acquire_bot(Route& route);
  // The bot for the current route and the request to send it.
  struct Prepared;
  Result<Prepared> prepare(const LLMRequest& request);

  const BotFactoryTable* bots_;  // borrowed

  mutable std::mutex mu_;
  ModelPin session_pin_;
  ModelPin agent_pin_;
  std::optional<FallbackLink> fallback_;
  int fallback_depth_ = 0;
  std::shared_ptr<Bot> bot_;
  std::string bot_model_;
  std::string bot_type_;
  // Bumped whenever the cached bot is dropped: a bot built before must not be cached.
  uint64_t bot_epoch_ = 0;
  std::string channel_type_;
  std::string session_id_;
  std::string agent_id_;
};

// Gives a bot without tool calling of its own the OpenAI-compatible one: the answer is a bot that
// forwards `reply` (and `call_vision`, when the bot has it) to the original and answers
// call_with_tools / stream_with_tools over the OpenAI wire, its configuration read from the
// settings on every call: api_key `open_ai_api_key`, api_base `open_ai_api_base`, model `model`
// (else DEFAULT_MODEL), and the sampling defaults `temperature` (0.9), `top_p` (1.0),
// `frequency_penalty` (0.0), `presence_penalty` (0.0). A bot that already calls tools is returned
// as it is. Null stays null.
std::unique_ptr<Bot> add_openai_compatible_support(std::unique_ptr<Bot> bot);
// The bot add_openai_compatible_support was given, for its other operations; `bot` itself when it
// was not enhanced.
Bot& original_bot(Bot& bot);

}  // namespace kiv

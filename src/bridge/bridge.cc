/*
 * Works out which provider type serves each role (chat, voice to text, text to voice, translate)
 * from the configuration, then builds and caches those providers on demand through factory tables.
 * One mutex guards the role table, the per-role caches, the per-type chat bots and the
 * AgentBridge. Providers are built outside the lock and cached only if no reset_bot or
 * refresh_voice bumped a generation counter in the meantime. The fetch_ methods turn anything a
 * provider throws into a failed Result, and get_bridge hands out one Bridge for the whole process.
 */
#include "bridge/bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/secrets.h"
#include "common/text_util.h"
#include "config/config.h"

namespace kiv {
namespace {

// Compares only the first p.size() characters, so ("qwen-max", "qwen") is true and an empty prefix
// matches any text.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A key counts as configured when its trimmed text is non-empty and not a template placeholder.
bool key_configured(const Config& config, std::string_view key) {
  std::string value(trim_ascii(config.get_string(key, "")));
  return !value.empty() && value != "YOUR API KEY" && value != "YOUR_API_KEY";
}

// Returns the type of the first key in table order that is configured. For example, with only the
// dashscope and zhipu keys set, "dashscope" wins. With no key set it falls back to "openai".
std::string speech_to_text_by_keys(const Config& config) {
  static const std::pair<const char*, const char*> kOrder[] = {
      {"open_ai_api_key", "openai"}, {"dashscope_api_key", "dashscope"},
      {"zhipu_ai_api_key", "zhipu"}, {"mimo_api_key", "mimo"},
      {"zentik_api_key", "zentik"},
  };
  for (const auto& [key, type] : kOrder)
    if (key_configured(config, key)) return type;
  return "openai";
}

// A zentik_api_key holding placeholder text counts as set here, unlike in key_configured; only an
// empty trimmed key disables the platform.
bool zentik_enabled(const Config& config) {
  return config.get_bool("use_zentik", false) &&
         !std::string(trim_ascii(config.get_string("zentik_api_key", ""))).empty();
}

// The voice roles without the platform rule.
void base_voice_roles(const Config& config, RoleTable& roles) {
  // An explicit voice_to_text setting overrides the key-based guess.
  std::string stt = config.get_string("voice_to_text", "");
  roles[std::string(kRoleVoiceToText)] = stt.empty() ? speech_to_text_by_keys(config) : stt;
  roles[std::string(kRoleTextToVoice)] = config.get_string("text_to_voice", "google");
}

// The voice half of the platform rule.
void zentik_voice_roles(const Config& config, RoleTable& roles) {
  // Only an empty or OpenAI-style setting is redirected, so an explicit choice such as "dashscope"
  // survives. It runs after base_voice_roles, which has already filled both entries.
  std::string stt = config.get_string("voice_to_text", "");
  if (stt.empty() || stt == "openai") roles[std::string(kRoleVoiceToText)] = "zentik";
  std::string tts = config.get_string("text_to_voice", "");
  if (tts.empty() || tts == "openai" || tts == "tts-1" || tts == "tts-1-hd")
    roles[std::string(kRoleTextToVoice)] = "zentik";
}

// The text of the `model` setting; a value that is not text is logged and turned into its text.
std::string model_name(const Config& config) {
  // Only null or an empty name falls back to "deepseek-flash". A number, for instance, is logged
  // and then read again through get_string.
  Json value = config.get("model", Json(""));
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (!value.is_null()) {
    LOG_WARNING("[Bridge] model_type is not a string: {} {}", value.dump(), value.type_name());
    name = config.get_string("model", "");
  }
  return name.empty() ? "deepseek-flash" : name;
}

// Every check runs and a later match overwrites an earlier one, so the last matching rule wins.
// "qwen-max" matches both qwen rules and ends as "dashscope". With use_azure_chatgpt set,
// "claude-3" still ends as "claudeAPI", because the Azure choice holds only when no later rule
// matches. Most tests are case-sensitive; only the qianfan, ernie and minimax tests use the
// lowered name.
std::string chat_type_for_model(const Config& config, const std::string& model) {
  std::string lower = ascii_lower(model);
  auto any_of = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (model == n) return true;
    return false;
  };
  std::string type = "openai";
  if (model == "text-davinci-003") type = "openAI";
  if (config.get_bool("use_azure_chatgpt", false)) type = "chatGPTOnAzure";
  if (any_of({"wenxin", "wenxin-4"})) type = "baidu";
  if (model == "xunfei") type = "xunfei";
  if (any_of({"qwen", "qwen-turbo", "qwen-plus", "qwen-max"})) type = "dashscope";
  if (starts_with(model, "qwen") || starts_with(model, "qwq") || starts_with(model, "qvq"))
    type = "dashscope";
  if (starts_with(model, "gemini")) type = "gemini";
  if (starts_with(model, "glm")) type = "zhipu";
  if (starts_with(model, "claude")) type = "claudeAPI";
  if (any_of({"moonshot", "moonshot-v1-8k", "moonshot-v1-32k", "moonshot-v1-128k"}))
    type = "moonshot";
  if (starts_with(model, "kimi")) type = "moonshot";
  if (starts_with(model, "doubao")) type = "doubao";
  if (starts_with(model, "deepseek")) type = "deepseek";
  if (starts_with(model, "mimo-")) type = "mimo";
  if (lower == "qianfan" || starts_with(lower, "ernie")) type = "qianfan";
  if (model == "modelscope") type = "modelscope";
  if (any_of({"abab6.5-chat", "abab6.5"}) || starts_with(lower, "minimax")) type = "minimax";
  return type;
}

// Runs a provider call so that nothing it throws escapes.
template <typename Fn>
auto guarded(const char* what, Fn&& fn) -> decltype(fn()) {
  // fn's Result type must accept fail(...), which the catch branches return in place of a value.
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, fmt::format("{} failed: {}", what, e.what()));
  } catch (...) {
    return fail(ErrorCode::kInternal, fmt::format("{} failed", what));
  }
}

}  // namespace

// A non-empty bot_type returns early: chat becomes exactly that type and the platform rule changes
// neither chat nor voice. Otherwise the model name decides chat, and an enabled platform replaces
// it with "zentik".
RoleTable derive_role_table(const Config& config) {
  RoleTable roles;
  roles[std::string(kRoleChat)] = "openai";
  base_voice_roles(config, roles);
  roles[std::string(kRoleTranslate)] = config.get_string("translate", "baidu");
  std::string bot_type = config.get_string("bot_type", "");
  if (!bot_type.empty()) {
    roles[std::string(kRoleChat)] = bot_type;
    return roles;
  }
  roles[std::string(kRoleChat)] = chat_type_for_model(config, model_name(config));
  if (zentik_enabled(config)) {
    roles[std::string(kRoleChat)] = "zentik";
    zentik_voice_roles(config, roles);
  }
  return roles;
}

// Unlike derive_role_table, applies the platform voice rule even when bot_type is set, so
// refresh_voice can produce voice roles that reset_bot would not.
RoleTable derive_voice_roles(const Config& config) {
  RoleTable roles;
  base_voice_roles(config, roles);
  if (zentik_enabled(config)) zentik_voice_roles(config, roles);
  return roles;
}

Bridge::Bridge() : Bridge(Factories{}) {}

// A null factory pointer falls back to the global table. Roles are read from conf() once here and
// change only through reset_bot or refresh_voice.
Bridge::Bridge(Factories factories)
    : bots_(factories.bots ? factories.bots : &bot_factory_table()),
      voices_(factories.voices ? factories.voices : &voice_factory_table()),
      roles_(derive_role_table(conf())) {}

// An unknown role yields an empty string rather than a failure.
std::string Bridge::get_bot_type(std::string_view role) const {
  std::lock_guard lock(mu_);
  auto it = roles_.find(role);
  return it == roles_.end() ? std::string() : it->second;
}

RoleTable Bridge::role_table() const {
  std::lock_guard lock(mu_);
  return roles_;
}

template <typename T>
Result<std::shared_ptr<T>> Bridge::role_provider(std::string_view role,
                                                 std::map<std::string, std::shared_ptr<T>>& cache) {
  // A cache hit returns under the lock. Otherwise the type and both generations are snapshotted,
  // so a reset that happens during the unlocked build can be detected afterwards. An unknown role
  // reaches the factory with an empty type.
  std::string type;
  uint64_t generation;
  uint64_t voice_generation;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache.find(std::string(role)); it != cache.end()) return it->second;
    auto r = roles_.find(role);
    type = r == roles_.end() ? std::string() : r->second;
    generation = generation_;
    voice_generation = voice_generation_;
  }
  LOG_INFO("create bot {} for {}", type, role);
  std::shared_ptr<T> built;
  // The factory is picked at compile time; any T other than Bot or VoiceProvider goes to
  // create_translator.
  if constexpr (std::is_same_v<T, Bot>) {
    auto made = bots_->create_bot(type);
    if (!made) return fail(made.error());
    built = std::move(*made);
  } else if constexpr (std::is_same_v<T, VoiceProvider>) {
    auto made = voices_->create_voice(type);
    if (!made) return fail(made.error());
    built = std::move(*made);
  } else {
    auto made = voices_->create_translator(type);
    if (!made) return fail(made.error());
    built = std::move(*made);
  }
  std::lock_guard lock(mu_);
  // The voice generation gates only voice providers, so a refresh_voice during a bot or translator
  // build still lets that result be cached. Example: reset_bot bumps generation_ between snapshot
  // and install, so the caller gets its provider but the cache stays empty.
  const bool voice = std::is_same_v<T, VoiceProvider>;
  if (generation == generation_ && (!voice || voice_generation == voice_generation_))
    cache[std::string(role)] = built;
  return built;
}

Result<std::shared_ptr<Bot>> Bridge::chat_bot() { return role_provider(kRoleChat, bot_cache_); }

Result<std::shared_ptr<VoiceProvider>> Bridge::voice_to_text_provider() {
  return role_provider(kRoleVoiceToText, voice_cache_);
}

Result<std::shared_ptr<VoiceProvider>> Bridge::text_to_voice_provider() {
  return role_provider(kRoleTextToVoice, voice_cache_);
}

Result<std::shared_ptr<Translator>> Bridge::translator() {
  return role_provider(kRoleTranslate, translator_cache_);
}

Result<Reply> Bridge::fetch_reply_content(const std::string& query, Context& context) {
  auto bot = chat_bot();
  if (!bot) return fail(bot.error());
  // Only the reply is scrubbed; a failure from chat_bot() itself passes through unchanged.
  Result<Reply> reply =
      guarded("chat bot reply", [&]() -> Result<Reply> { return (*bot)->reply(query, context); });
  // A provider may echo a key in its error: what the user is shown is masked as the agent's is.
  if (!reply) {
    reply.error().message = scrub_for_display(reply.error().message);
  } else if (reply->type == ReplyType::ERROR && reply->content) {
    reply->content = scrub_for_display(*reply->content);
  }
  return reply;
}

Result<std::optional<Reply>> Bridge::fetch_voice_to_text(const std::string& audio_path) {
  auto provider = voice_to_text_provider();
  if (!provider) return fail(provider.error());
  return guarded("voice to text", [&]() -> Result<std::optional<Reply>> {
    return (*provider)->voice_to_text(audio_path);
  });
}

Result<Reply> Bridge::fetch_text_to_voice(const std::string& text) {
  auto provider = text_to_voice_provider();
  if (!provider) return fail(provider.error());
  return guarded("text to voice",
                 [&]() -> Result<Reply> { return (*provider)->text_to_voice(text); });
}

Result<std::string> Bridge::fetch_translate(const std::string& text, const std::string& from,
                                            const std::string& to) {
  auto tr = translator();
  if (!tr) return fail(tr.error());
  return guarded("translate",
                 [&]() -> Result<std::string> { return (*tr)->translate(text, from, to); });
}

// Cached by bot type, apart from the role cache. Only generation_ is checked, because
// refresh_voice leaves chat_bots_ alone.
Result<std::shared_ptr<Bot>> Bridge::find_chat_bot(const std::string& bot_type) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (auto it = chat_bots_.find(bot_type); it != chat_bots_.end()) return it->second;
    generation = generation_;
  }
  auto made = bots_->create_bot(bot_type);
  if (!made) return fail(made.error());
  std::shared_ptr<Bot> bot = std::move(*made);
  std::lock_guard lock(mu_);
  if (generation == generation_) chat_bots_[bot_type] = bot;
  return bot;
}

// The roles are derived before taking the lock. Bumping voice_generation_ keeps voice providers
// already being built from landing in the cleared cache, while bots and translators stay cached.
void Bridge::refresh_voice() {
  RoleTable voice = derive_voice_roles(conf());
  std::string stt = voice[std::string(kRoleVoiceToText)];
  std::string tts = voice[std::string(kRoleTextToVoice)];
  {
    std::lock_guard lock(mu_);
    roles_[std::string(kRoleVoiceToText)] = stt;
    roles_[std::string(kRoleTextToVoice)] = tts;
    voice_cache_.clear();
    ++voice_generation_;
  }
  LOG_INFO("[Bridge] voice refreshed: voice_to_text={}, text_to_voice={}", stt, tts);
}

// Bumping both generations makes every in-flight build skip caching, and an in-flight
// get_agent_bridge skip installing.
void Bridge::reset_bot() {
  RoleTable roles = derive_role_table(conf());
  // The old AgentBridge stops its threads when it goes: that happens outside the lock, so callers
  // of get_agent_bridge never wait for it.
  std::shared_ptr<AgentBridge> old;
  {
    std::lock_guard lock(mu_);
    roles_ = std::move(roles);
    bot_cache_.clear();
    voice_cache_.clear();
    translator_cache_.clear();
    chat_bots_.clear();
    old = std::move(agent_bridge_);
    ++generation_;
    ++voice_generation_;
  }
  // Callers still holding the old AgentBridge keep it alive, but its nightly runner ends now.
  if (old) old->stop_daily_flush();
}

// start runs while nightly_mu_ is held, so two bridges taking the runner cannot interleave. A
// bridge that takes it again does not stop itself.
void Bridge::take_nightly_runner(AgentBridge& next, const std::function<void()>& start) {
  std::lock_guard lock(nightly_mu_);
  if (nightly_holder_ && nightly_holder_ != &next) nightly_holder_->stop_daily_flush();
  nightly_holder_ = &next;
  start();
}

// Clears the claim only for the current holder, so a replaced bridge releasing late cannot erase
// its successor's claim.
void Bridge::release_nightly_runner(AgentBridge& holder) {
  std::lock_guard lock(nightly_mu_);
  if (nightly_holder_ == &holder) nightly_holder_ = nullptr;
}

Result<std::shared_ptr<AgentBridge>> Bridge::get_agent_bridge() {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (agent_bridge_) return agent_bridge_;
    generation = generation_;
  }
  // Built without the lock (reading the roster may touch the disk). Threads that race here may
  // each build one; the first installed is the one everybody keeps using.
  auto built = AgentBridge::create(*this);
  // Returns on the first of three outcomes: a creation failure, a built bridge that a reset made
  // stale and is not installed, or an installed bridge (one built by a racing thread if it got
  // there first).
  if (!built) return fail(built.error());
  std::shared_ptr<AgentBridge> kept;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return *built;  // a reset happened meanwhile: do not install
    if (agent_bridge_) return agent_bridge_;
    agent_bridge_ = kept = *built;
  }
  // Only the installed bridge starts its background work, outside the lock (a scheduler start may
  // come back to the Bridge).
  kept->start_background_services();
  return kept;
}

Result<Reply> Bridge::fetch_agent_reply(const std::string& query, Context* context,
                                        const AgentEventCallback& on_event, bool clear_history) {
  auto agent_bridge = get_agent_bridge();
  if (!agent_bridge) return fail(agent_bridge.error());
  // Without a context, a local Context serves this one call and is discarded with whatever the
  // turn wrote into it.
  return guarded("agent reply", [&]() -> Result<Reply> {
    if (context) return (*agent_bridge)->agent_reply(query, *context, on_event, clear_history);
    Context local;
    return (*agent_bridge)->agent_reply(query, local, on_event, clear_history);
  });
}

std::shared_ptr<AgentBridge> Bridge::built_agent_bridge() const {
  std::lock_guard lock(mu_);
  return agent_bridge_;
}

namespace {
// Set on every get_bridge call, so built_bridge gives null until the first call and lets callers
// look for the Bridge without constructing it.
std::atomic<Bridge*> g_built_process_bridge{nullptr};
}  // namespace

Bridge& get_bridge() {
  // The function-local static is constructed once, on the first call, with thread-safe
  // initialization guaranteed by the language.
  static NoDestructor<Bridge> bridge;
  g_built_process_bridge.store(bridge.get(), std::memory_order_release);
  return *bridge;
}

Bridge* built_bridge() { return g_built_process_bridge.load(std::memory_order_acquire); }

}  // namespace kiv

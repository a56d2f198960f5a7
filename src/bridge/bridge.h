// Bridge: the process-wide switchboard between channels and providers.
//
// It decides from the configuration which provider type plays each of four roles ("chat",
// "voice_to_text", "text_to_voice", "translate"), builds one provider per role on first use and
// keeps it, keeps a second cache of chat bots by type, and owns the one AgentBridge through which
// channels reach the agents. The role table is derived when the Bridge is built and again on
// reset_bot (everything) or refresh_voice (the two voice roles); configuration changes reach it
// only through those.
//
// Providers come from factory tables filled by upper layers: chat bots from a BotFactoryTable,
// speech providers and translators from a VoiceFactoryTable (the process tables unless others are
// given). A construction failure passes to the caller and nothing is cached, so the next call
// tries again. Failures of provider calls are values too; no exception leaves this class.
//
// Thread-safety: safe for concurrent use. One small lock guards the role table, the caches and
// the AgentBridge slot; providers and the AgentBridge are built outside it (two threads asking
// for the same one at once may both build it; one is kept). Cached objects are shared, so a
// caller keeps what it was given across a reset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/agent_bridge.h"
#include "bridge/voice_provider.h"
#include "common/result.h"
#include "message/context.h"
#include "message/reply.h"
#include "models/bot.h"
#include "models/bot_factory.h"

namespace kiv {

class Config;

inline constexpr std::string_view kRoleChat = "chat";
inline constexpr std::string_view kRoleVoiceToText = "voice_to_text";
inline constexpr std::string_view kRoleTextToVoice = "text_to_voice";
inline constexpr std::string_view kRoleTranslate = "translate";

// Role name -> provider type id.
using RoleTable = std::map<std::string, std::string, std::less<>>;

// The role table the configuration describes (bot_type, model and its name rules,
// use_azure_chatgpt, use_zentik with zentik_api_key, voice_to_text or the configured keys,
// text_to_voice, translate).
RoleTable derive_role_table(const Config& config);
// The two voice roles as refresh_voice derives them (the platform rule applies even when
// bot_type is set).
RoleTable derive_voice_roles(const Config& config);

class Bridge {
 public:
  struct Factories {
    const BotFactoryTable* bots = nullptr;      // null: bot_factory_table()
    const VoiceFactoryTable* voices = nullptr;  // null: voice_factory_table()
  };

  // Derives the role table from conf().
  Bridge();
  explicit Bridge(Factories factories);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The provider type of a role; empty for an unknown role.
  std::string get_bot_type(std::string_view role) const;
  RoleTable role_table() const;

  // The role's provider, built on first use (logs "create bot {type} for {role}").
  [[nodiscard]] Result<std::shared_ptr<Bot>> chat_bot();
  [[nodiscard]] Result<std::shared_ptr<VoiceProvider>> voice_to_text_provider();
  [[nodiscard]] Result<std::shared_ptr<VoiceProvider>> text_to_voice_provider();
  [[nodiscard]] Result<std::shared_ptr<Translator>> translator();

  // The chat bot's plain, tool-less answer.
  [[nodiscard]] Result<Reply> fetch_reply_content(const std::string& query, Context& context);
  // The speech-to-text provider's answer (nullopt when it does not transcribe).
  [[nodiscard]] Result<std::optional<Reply>> fetch_voice_to_text(const std::string& audio_path);
  [[nodiscard]] Result<Reply> fetch_text_to_voice(const std::string& text);
  [[nodiscard]] Result<std::string> fetch_translate(const std::string& text,
                                                    const std::string& from = "",
                                                    const std::string& to = "en");

  // A chat bot of that type from the chat-bot cache, built on first use.
  [[nodiscard]] Result<std::shared_ptr<Bot>> find_chat_bot(const std::string& bot_type);

  // Re-derives the two voice roles and drops their providers; logs "[Bridge] voice refreshed:
  // voice_to_text=..., text_to_voice=...". The chat role and the AgentBridge stay.
  void refresh_voice();
  // The construction again: roles derived anew, both caches emptied, the AgentBridge forgotten.
  void reset_bot();

  // The bot factory table this Bridge builds from (agent model adapters use the same one).
  const BotFactoryTable* bot_table() const { return bots_; }

  // The AgentBridge, built on first use with this Bridge as owner; fails with the roster's error.
  [[nodiscard]] Result<std::shared_ptr<AgentBridge>> get_agent_bridge();
  // The AgentBridge if one was built and kept, else null; never builds.
  std::shared_ptr<AgentBridge> built_agent_bridge() const;
  // One nightly memory runner per agent: `next` becomes the AgentBridge whose nightly thread
  // serves the agents, after the previous holder's thread was stopped and joined; `start` then
  // starts the new thread, still under the hand-over lock, so two never run at once.
  void take_nightly_runner(AgentBridge& next, const std::function<void()>& start);
  // Forgets `holder` as the runner (its destructor); nothing when another bridge holds it.
  void release_nightly_runner(AgentBridge& holder);
  // agent_reply of the AgentBridge; also fails when the AgentBridge cannot be built.
  [[nodiscard]] Result<Reply> fetch_agent_reply(const std::string& query, Context* context,
                                                const AgentEventCallback& on_event = {},
                                                bool clear_history = false);

 private:
  template <typename T>
  Result<std::shared_ptr<T>> role_provider(std::string_view role,
                                           std::map<std::string, std::shared_ptr<T>>& cache);

  const BotFactoryTable* bots_;
  const VoiceFactoryTable* voices_;

  // Held while the nightly runner changes hands (it may join the old runner's thread); declared
  // before agent_bridge_ so that it outlives the AgentBridge this Bridge destroys.
  std::mutex nightly_mu_;
  AgentBridge* nightly_holder_ = nullptr;  // guarded by nightly_mu_
  mutable std::mutex mu_;
  RoleTable roles_;
  std::map<std::string, std::shared_ptr<Bot>> bot_cache_;
  std::map<std::string, std::shared_ptr<VoiceProvider>> voice_cache_;
  std::map<std::string, std::shared_ptr<Translator>> translator_cache_;
  std::map<std::string, std::shared_ptr<Bot>> chat_bots_;
  std::shared_ptr<AgentBridge> agent_bridge_;
  // Bumped by resets: a build started before must not be cached. refresh_voice bumps only the
  // voice generation, so that it never discards a chat bot or an AgentBridge being built.
  uint64_t generation_ = 0;
  uint64_t voice_generation_ = 0;
};

// The process-wide Bridge over the process factory tables, built on first use; never destroyed.
Bridge& get_bridge();
// The process-wide Bridge if get_bridge built it, else null; never builds.
Bridge* built_bridge();

}  // namespace kiv

// Plain-chat conversation sessions: the recent history a session-keeping bot holds per session id
// (in memory only), trimmed to the token budget `conversation_max_tokens` before each request.
//
// `Session` is the base; the vendor classes below differ in their default model, whether the
// history begins with a system message, where trimming starts and how tokens are counted:
//   ChatGPTSession      keep-first, tokenizer ("cl100k_base") or characters for some models
//   OpenAISession       prompt trimming over the completion-prompt text, tokenizer by model
//   BaiduWenxinSession  no system message, pairs trimming, characters
//   DashscopeSession, DeepSeekSession, DoubaoSession, MimoSession, MinimaxSession,
//   ModelScopeSession, MoonshotSession, QianfanSession, ZhipuAISession
//                       keep-first, characters
//
// Thread-safety: a Session is changed by one turn at a time (the channel framework runs one turn
// per session); it has no lock of its own. A SessionManager is safe for concurrent use: its map
// is guarded by a mutex that is never held while tokens are counted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/expired_dict.h"
#include "common/result.h"

namespace kiv {

// One block of a content given in block form (vision questions and the like).
struct SessionContentBlock {
  std::string type;  // "text", "image_url", ...
  std::optional<std::string> text;
  std::optional<std::string> image_url;
  friend bool operator==(const SessionContentBlock&, const SessionContentBlock&) = default;
};

// One history message. The content is text unless `blocks` is set, in which case the content is
// that block list and `content` is unused.
struct SessionMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  std::optional<std::vector<SessionContentBlock>> blocks;
  std::optional<std::string> name;
  friend bool operator==(const SessionMessage&, const SessionMessage&) = default;
};

class Session {
 public:
  // `system_prompt` absent: the configured `character_desc` (default ""). A base Session starts
  // with an empty history.
  explicit Session(std::optional<std::string> session_id,
                   std::optional<std::string> system_prompt = std::nullopt);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::string& system_prompt() const { return system_prompt_; }
  std::vector<SessionMessage>& messages() { return messages_; }
  const std::vector<SessionMessage>& messages() const { return messages_; }

  // The history becomes the single system message holding the system prompt.
  virtual void reset();
  // Stores a new system prompt, then reset() (the history is dropped).
  void set_system_prompt(std::string prompt);
  void add_query(std::string query);
  void add_reply(std::string reply);

  // Trims the history until it fits `max_tokens` and answers the count after trimming. When the
  // history cannot be counted, `cur_tokens` (the vendor's count) is used instead, lowered by
  // `max_tokens` per removal; without it the counting error is answered. Base: kInternal.
  [[nodiscard]] virtual Result<int64_t> discard_exceeding(int64_t max_tokens,
                                                          std::optional<int64_t> cur_tokens);
  // The token count of the history. Base: kInternal.
  [[nodiscard]] virtual Result<int64_t> calc_tokens() const;

 protected:
  // Keep-first trimming: the system message at position 0 stays, the oldest after it goes first,
  // the newest user question is never dropped.
  Result<int64_t> discard_keep_first(int64_t max_tokens, std::optional<int64_t> cur_tokens);
  // Pairs trimming: the oldest question and answer go together.
  Result<int64_t> discard_pairs(int64_t max_tokens, std::optional<int64_t> cur_tokens);
  // The characters of every message's content (text blocks counted by their text).
  int64_t count_characters() const;

  std::optional<std::string> session_id_;
  std::string system_prompt_;
  std::vector<SessionMessage> messages_;
};

// Sessions with a model name, used only for counting.
class ModelSession : public Session {
 public:
  ModelSession(std::optional<std::string> session_id, std::optional<std::string> system_prompt,
               std::string model);
  const std::string& model() const { return model_; }

 protected:
  std::string model_;
};

// Keep-first trimming over a character count; the base of the character-counting vendors.
class CharacterSession : public ModelSession {
 public:
  // Starts with the system message.
  CharacterSession(std::optional<std::string> session_id, std::optional<std::string> system_prompt,
                   std::string model);
  Result<int64_t> discard_exceeding(int64_t max_tokens, std::optional<int64_t> cur_tokens) override;
  Result<int64_t> calc_tokens() const override;
};

class ChatGPTSession : public ModelSession {
 public:
  static constexpr std::string_view kDefaultModel = "gpt-3.5-turbo";
  explicit ChatGPTSession(std::optional<std::string> session_id,
                          std::optional<std::string> system_prompt = std::nullopt,
                          std::optional<std::string> model = std::nullopt);
  Result<int64_t> discard_exceeding(int64_t max_tokens, std::optional<int64_t> cur_tokens) override;
  // Characters for "wenxin", "xunfei" and "gemini*"; otherwise the chat-message token count in
  // "cl100k_base". Fails when a content is not text or the tokenizer data is missing.
  Result<int64_t> calc_tokens() const override;
};

class OpenAISession : public ModelSession {
 public:
  static constexpr std::string_view kDefaultModel = "text-davinci-003";
  explicit OpenAISession(std::optional<std::string> session_id,
                         std::optional<std::string> system_prompt = std::nullopt,
                         std::optional<std::string> model = std::nullopt);
  Result<int64_t> discard_exceeding(int64_t max_tokens, std::optional<int64_t> cur_tokens) override;
  // Tokens of prompt_text() in the model's encoding; fails for a model without a known encoding.
  Result<int64_t> calc_tokens() const override;
  // The legacy completion prompt built from the history.
  std::string prompt_text() const;
};

class BaiduWenxinSession : public ModelSession {
 public:
  static constexpr std::string_view kDefaultModel = "gpt-3.5-turbo";
  // The history has no system message: the bot passes the system prompt separately.
  explicit BaiduWenxinSession(std::optional<std::string> session_id,
                              std::optional<std::string> system_prompt = std::nullopt,
                              std::optional<std::string> model = std::nullopt);
  // Empties the history.
  void reset() override;
  Result<int64_t> discard_exceeding(int64_t max_tokens, std::optional<int64_t> cur_tokens) override;
  Result<int64_t> calc_tokens() const override;
};

#define KIV_CHARACTER_SESSION(Name, default_model)                                    \
  class Name : public CharacterSession {                                              \
   public:                                                                            \
    static constexpr std::string_view kDefaultModel = default_model;                  \
    explicit Name(std::optional<std::string> session_id,                              \
                  std::optional<std::string> system_prompt = std::nullopt,            \
                  std::optional<std::string> model = std::nullopt)                    \
        : CharacterSession(std::move(session_id), std::move(system_prompt),           \
                           model ? std::move(*model) : std::string(kDefaultModel)) {} \
  };
KIV_CHARACTER_SESSION(DashscopeSession, "qwen-turbo")
KIV_CHARACTER_SESSION(DeepSeekSession, "deepseek-flash")
KIV_CHARACTER_SESSION(DoubaoSession, "doubao-seed-2-1-pro-260628")
KIV_CHARACTER_SESSION(MimoSession, "mimo-v2.6-pro")
KIV_CHARACTER_SESSION(MinimaxSession, "minimax")
KIV_CHARACTER_SESSION(ModelScopeSession, "Qwen/Qwen2.5-7B-Instruct")
KIV_CHARACTER_SESSION(MoonshotSession, "moonshot-v1-128k")
KIV_CHARACTER_SESSION(QianfanSession, "ernie-5.1")
#undef KIV_CHARACTER_SESSION

class ZhipuAISession : public CharacterSession {
 public:
  static constexpr std::string_view kDefaultModel = "glm-4";
  // Logs a warning when the resolved system prompt is empty.
  explicit ZhipuAISession(std::optional<std::string> session_id,
                          std::optional<std::string> system_prompt = std::nullopt,
                          std::optional<std::string> model = std::nullopt);
};

// The legacy completion prompt of a history: the system text, "Q: " questions and "A: " answers
// separated by end-of-text markers, ending in "A: " when the last message is a question.
std::string completion_prompt(const std::vector<SessionMessage>& messages);

// The encoding name the tokenizer uses for an OpenAI model name ("cl100k_base", "p50k_base");
// nullopt for a model without one.
std::optional<std::string> encoding_for_model(std::string_view model);

// The sessions of one bot, by session id. When `expires_in_seconds` is set and not zero (read at
// construction) a session untouched that long is forgotten; otherwise sessions live until
// cleared. The budget `conversation_max_tokens` (default 1000) is read at every call.
class SessionManager {
 public:
  using SessionPtr = std::shared_ptr<Session>;
  // Builds a new session from an id (absent: a throw-away session) and a system prompt (absent:
  // the configured one).
  using SessionFactory = std::function<SessionPtr(std::optional<std::string> session_id,
                                                  std::optional<std::string> system_prompt)>;

  // `clock` is borrowed and must outlive the manager.
  explicit SessionManager(SessionFactory factory, const Clock& clock = system_clock());
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // A manager of sessions of class S built with `model` (absent: the class's default).
  template <typename S>
  static std::unique_ptr<SessionManager> of(std::optional<std::string> model = std::nullopt,
                                            const Clock& clock = system_clock()) {
    return std::make_unique<SessionManager>(
        [model](std::optional<std::string> id, std::optional<std::string> prompt) -> SessionPtr {
          return std::make_shared<S>(std::move(id), std::move(prompt), model);
        },
        clock);
  }

  // Absent id: a new session that is not stored. Unknown id: a new session stored under it. A
  // known id with a system prompt: set_system_prompt (its history is dropped). Answers the
  // (stored) session.
  SessionPtr build_session(const std::optional<std::string>& session_id,
                           const std::optional<std::string>& system_prompt = std::nullopt);
  // Appends the query and trims to the budget; a counting failure is logged and leaves the
  // session untrimmed.
  SessionPtr session_query(std::string query, const std::optional<std::string>& session_id);
  // Appends the reply and trims, with the vendor's `total_tokens` as the fallback count.
  SessionPtr session_reply(std::string reply, const std::optional<std::string>& session_id,
                           std::optional<int64_t> total_tokens = std::nullopt);
  void clear_session(const std::string& session_id);
  void clear_all_session();

  // Stored live sessions (for tests and the console).
  size_t size() const;

 private:
  SessionFactory factory_;
  mutable std::mutex mu_;
  // Exactly one of the two is used, chosen at construction.
  mutable std::optional<ExpiredDict<std::string, SessionPtr>> expiring_;  // size() purges
  std::unordered_map<std::string, SessionPtr> plain_;
};

}  // namespace kiv

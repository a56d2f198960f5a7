/*
 * Keeps per-session chat histories and trims each one to a token budget after every new question
 * or answer. SessionManager::session_query and session_reply find or create a session through
 * build_session, append the message, then call the session's virtual discard_exceeding with
 * `conversation_max_tokens` from the configuration. Each session class picks a trimming order
 * (keep-first, pairs, or oldest-first over the completion prompt) and a counter (characters, the
 * chat-message recipe in cl100k_base, or the completion prompt in the model's encoding). When
 * precise counting fails, starting_count falls back to the caller's count. The manager's map is
 * guarded by `mu_`, which is released before any counting.
 */
#include "models/session_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/log.h"
#include "common/utf8.h"
#include "config/config.h"
#include "models/tokenizer.h"

namespace kiv {
namespace {

// Fallback for `conversation_max_tokens` in session_query and session_reply when the key is not
// configured.
constexpr int64_t kDefaultMaxTokens = 1000;

// substr clamps to the size of `s`, so a shorter `s` compares unequal instead of throwing; an
// empty prefix matches every string.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Block messages are measured by their text blocks only, so an image block adds 0 and a message
// made only of images counts 0.
int64_t content_characters(const SessionMessage& m) {
  if (!m.blocks) return static_cast<int64_t>(utf8::length(m.content));
  int64_t n = 0;
  for (const auto& b : *m.blocks)
    if (b.text) n += static_cast<int64_t>(utf8::length(*b.text));
  return n;
}

Result<std::shared_ptr<const Tokenizer>> encoding(std::string_view name) {
  return get_encoding(name);
}

// The chat-message count of the published recipe: a fixed cost per message and per name, the
// tokens of every field, and 3 for the reply priming.
Result<int64_t> chat_message_tokens(const std::vector<SessionMessage>& messages,
                                    std::string_view model) {
  constexpr std::array<std::string_view, 5> kAs35 = {
      "gpt-3.5-turbo-0301", "gpt-35-turbo", "gpt-3.5-turbo-1106", "moonshot", "zentik-3.5"};
  constexpr std::array<std::string_view, 20> kAs4 = {"gpt-4-0314",
                                                     "gpt-4-0613",
                                                     "gpt-4-32k",
                                                     "gpt-4-32k-0613",
                                                     "gpt-3.5-turbo-0613",
                                                     "gpt-3.5-turbo-16k",
                                                     "gpt-3.5-turbo-16k-0613",
                                                     "gpt-35-turbo-16k",
                                                     "gpt-4-turbo-preview",
                                                     "gpt-4-1106-preview",
                                                     "gpt-4-vision-preview",
                                                     "gpt-4-0125-preview",
                                                     "gpt-4o",
                                                     "gpt-4o-2024-08-06",
                                                     "gpt-4o-mini",
                                                     "zentik-4o",
                                                     "zentik-4-turbo",
                                                     "gpt-5",
                                                     "gpt-5-mini",
                                                     "gpt-5-nano"};
  // `counted` selects the recipe. Exact "gpt-3.5-turbo" and "gpt-4" match below unchanged; any
  // other unlisted name, for example "llama", keeps its own name and is counted with the 3.5
  // constants after the debug log.
  std::string_view counted = model;
  if (std::find(kAs35.begin(), kAs35.end(), model) != kAs35.end() ||
      starts_with(model, "claude-3")) {
    counted = "gpt-3.5-turbo";
  } else if (std::find(kAs4.begin(), kAs4.end(), model) != kAs4.end()) {
    counted = "gpt-4";
  }
  // The 3.5 recipe charges 4 per message and -1 for a name; gpt-4 charges 3 and +1. Example with
  // gpt-4: one message whose role and content are one token each costs 3+1+1, plus the final 3,
  // giving 8.
  int64_t per_message = 4;
  int64_t per_name = -1;
  if (counted == "gpt-4") {
    per_message = 3;
    per_name = 1;
  } else if (counted != "gpt-3.5-turbo") {
    LOG_DEBUG(
        "num_tokens_from_messages() is not implemented for model {}. Returning num tokens "
        "assuming gpt-3.5-turbo.",
        model);
  }
  // Any block message fails the whole count before the tokenizer is loaded, and callers then fall
  // back through starting_count.
  for (const auto& m : messages)
    if (m.blocks) return fail(ErrorCode::kInvalidArgument, "message content is not text");
  // Both recipes count in cl100k_base (also the encoding for names the tokenizer does not know).
  auto tok = encoding("cl100k_base");
  // A missing or broken tokenizer data file surfaces here as the load error.
  if (!tok) return fail(tok.error());
  int64_t n = 0;
  for (const auto& m : messages) {
    n += per_message;
    n += static_cast<int64_t>((*tok)->count(m.role));
    n += static_cast<int64_t>((*tok)->count(m.content));
    if (m.name) n += static_cast<int64_t>((*tok)->count(*m.name)) + per_name;
  }
  // An empty history still counts 3.
  return n + 3;
}

}  // namespace

// ---- Session -------------------------------------------------------------------------------

Session::Session(std::optional<std::string> session_id, std::optional<std::string> system_prompt)
    : session_id_(std::move(session_id)),
      system_prompt_(system_prompt ? std::move(*system_prompt)
                                   : conf().get_string("character_desc", "")) {}

Session::~Session() = default;

// The system message is stored even when the prompt is empty. The base constructor does not call
// this, so only subclasses that call it in their constructors start with a system message.
void Session::reset() { messages_ = {SessionMessage{"system", system_prompt_, std::nullopt, {}}}; }

// The prompt must be stored before reset(), because reset() copies `system_prompt_` into the new
// system message.
void Session::set_system_prompt(std::string prompt) {
  system_prompt_ = std::move(prompt);
  reset();
}

void Session::add_query(std::string query) {
  messages_.push_back(SessionMessage{"user", std::move(query), std::nullopt, {}});
}

void Session::add_reply(std::string reply) {
  messages_.push_back(SessionMessage{"assistant", std::move(reply), std::nullopt, {}});
}

// The base has no trimming, so callers through SessionManager only log this error.
Result<int64_t> Session::discard_exceeding(int64_t, std::optional<int64_t>) {
  return fail(ErrorCode::kInternal, "discard_exceeding is not implemented for this session");
}

// Failing here makes starting_count use the caller's count, or answer the error when there is
// none.
Result<int64_t> Session::calc_tokens() const {
  return fail(ErrorCode::kInternal, "calc_tokens is not implemented for this session");
}

// The system message is included in the sum.
int64_t Session::count_characters() const {
  int64_t n = 0;
  for (const auto& m : messages_) n += content_characters(m);
  return n;
}

// The common start: a precise count, or the caller's count when counting fails.
static Result<std::pair<int64_t, bool>> starting_count(const Session& s,
                                                       std::optional<int64_t> cur_tokens) {
  // `precise` tells the trimming loops whether they may recount after each removal. Otherwise each
  // removal subtracts `max_tokens`. Example: cur_tokens 2500 and max 1000 give 1500 after one
  // removal and 500 after two, and the loop stops.
  auto counted = s.calc_tokens();
  if (counted) return std::pair<int64_t, bool>{*counted, true};
  if (!cur_tokens) return fail(counted.error());
  LOG_DEBUG("Exception when counting tokens precisely for query: {}", counted.error().message);
  return std::pair<int64_t, bool>{*cur_tokens, false};
}

Result<int64_t> Session::discard_keep_first(int64_t max_tokens, std::optional<int64_t> cur_tokens) {
  auto start = starting_count(*this, cur_tokens);
  if (!start) return fail(start.error());
  auto [tokens, precise] = *start;
  // Recounts after a removal when the first count was precise, or else lowers the estimate by
  // `max_tokens`.
  auto after_removal = [&]() -> Result<void> {
    if (!precise) {
      tokens -= max_tokens;
      return {};
    }
    auto c = calc_tokens();
    if (!c) return fail(c.error());
    tokens = *c;
    return {};
  };
  while (tokens > max_tokens) {
    // Position 1 is the oldest message after the system message at 0, which this order relies on
    // being the system message.
    if (messages_.size() > 2) {
      messages_.erase(messages_.begin() + 1);
      if (auto r = after_removal(); !r) return fail(r.error());
    } else if (messages_.size() == 2 && messages_[1].role == "assistant") {
      messages_.erase(messages_.begin() + 1);
      if (auto r = after_removal(); !r) return fail(r.error());
      break;
    } else if (messages_.size() == 2 && messages_[1].role == "user") {
      LOG_WARNING("user message exceed max_tokens. total_tokens={}", tokens);
      break;
    } else {
      LOG_DEBUG("max_tokens={}, total_tokens={}, len(messages)={}", max_tokens, tokens,
                messages_.size());
      break;
    }
  }
  return tokens;
}

Result<int64_t> Session::discard_pairs(int64_t max_tokens, std::optional<int64_t> cur_tokens) {
  auto start = starting_count(*this, cur_tokens);
  if (!start) return fail(start.error());
  auto [tokens, precise] = *start;
  while (tokens > max_tokens) {
    // Example: [user, assistant, user] over budget loses the first pair; if the lone question is
    // still over, this branch stops the loop.
    if (messages_.size() < 2) {
      LOG_DEBUG("max_tokens={}, total_tokens={}, len(messages)={}", max_tokens, tokens,
                messages_.size());
      break;
    }
    // The two oldest messages are dropped whatever their roles, so a history that begins with a
    // system message would lose it here.
    messages_.erase(messages_.begin(), messages_.begin() + 2);
    if (precise) {
      auto c = calc_tokens();
      if (!c) return fail(c.error());
      tokens = *c;
    } else {
      tokens -= max_tokens;
    }
  }
  return tokens;
}

ModelSession::ModelSession(std::optional<std::string> session_id,
                           std::optional<std::string> system_prompt, std::string model)
    : Session(std::move(session_id), std::move(system_prompt)), model_(std::move(model)) {}

// ---- character sessions --------------------------------------------------------------------

CharacterSession::CharacterSession(std::optional<std::string> session_id,
                                   std::optional<std::string> system_prompt, std::string model)
    : ModelSession(std::move(session_id), std::move(system_prompt), std::move(model)) {
  // Runs Session::reset, since CharacterSession does not override it, so every character-counting
  // vendor starts with the system message.
  reset();
}

Result<int64_t> CharacterSession::discard_exceeding(int64_t max_tokens,
                                                    std::optional<int64_t> cur_tokens) {
  return discard_keep_first(max_tokens, cur_tokens);
}

// Character counting cannot fail, so the caller's `cur_tokens` is never used for these sessions.
Result<int64_t> CharacterSession::calc_tokens() const { return count_characters(); }

ZhipuAISession::ZhipuAISession(std::optional<std::string> session_id,
                               std::optional<std::string> system_prompt,
                               std::optional<std::string> model)
    : CharacterSession(std::move(session_id), std::move(system_prompt),
                       model ? std::move(*model) : std::string(kDefaultModel)) {
  // By this point the Session constructor has already replaced an absent prompt with
  // `character_desc`, so this checks the resolved text.
  if (system_prompt_.empty()) LOG_WARNING("[ZhiPu] `character_desc` can not be empty");
}

// ---- ChatGPTSession ------------------------------------------------------------------------

ChatGPTSession::ChatGPTSession(std::optional<std::string> session_id,
                               std::optional<std::string> system_prompt,
                               std::optional<std::string> model)
    : ModelSession(std::move(session_id), std::move(system_prompt),
                   model ? std::move(*model) : std::string(kDefaultModel)) {
  reset();
}

Result<int64_t> ChatGPTSession::discard_exceeding(int64_t max_tokens,
                                                  std::optional<int64_t> cur_tokens) {
  return discard_keep_first(max_tokens, cur_tokens);
}

Result<int64_t> ChatGPTSession::calc_tokens() const {
  // These models are measured in characters. Every other model goes through the chat recipe, which
  // fails on block content or missing tokenizer data.
  if (model_ == "wenxin" || model_ == "xunfei" || starts_with(model_, "gemini"))
    return count_characters();
  return chat_message_tokens(messages_, model_);
}

// ---- OpenAISession -------------------------------------------------------------------------

OpenAISession::OpenAISession(std::optional<std::string> session_id,
                             std::optional<std::string> system_prompt,
                             std::optional<std::string> model)
    : ModelSession(std::move(session_id), std::move(system_prompt),
                   model ? std::move(*model) : std::string(kDefaultModel)) {
  reset();
}

std::string OpenAISession::prompt_text() const { return completion_prompt(messages_); }

// Roles other than the three are skipped, and block content is ignored because only `content` is
// read. Example: [system "S", user "hi"] gives "S<|endoftext|>\n\n\nQ: hi\nA: ".
std::string completion_prompt(const std::vector<SessionMessage>& messages) {
  std::string prompt;
  for (const auto& m : messages) {
    if (m.role == "system") {
      prompt += m.content + "<|endoftext|>\n\n\n";
    } else if (m.role == "user") {
      prompt += "Q: " + m.content + "\n";
    } else if (m.role == "assistant") {
      prompt += "\n\nA: " + m.content + "<|endoftext|>\n";
    }
  }
  if (!messages.empty() && messages.back().role == "user") prompt += "A: ";
  return prompt;
}

// The default "text-davinci-003" maps to p50k_base. The markers in the prompt are counted as
// ordinary text, because the tokenizer never produces special tokens from input.
Result<int64_t> OpenAISession::calc_tokens() const {
  auto name = encoding_for_model(model_);
  if (!name)
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("Could not automatically map {} to a tokeniser.", model_));
  auto tok = encoding(*name);
  if (!tok) return fail(tok.error());
  return static_cast<int64_t>((*tok)->count(prompt_text()));
}

Result<int64_t> OpenAISession::discard_exceeding(int64_t max_tokens,
                                                 std::optional<int64_t> cur_tokens) {
  auto start = starting_count(*this, cur_tokens);
  if (!start) return fail(start.error());
  auto [tokens, precise] = *start;
  auto recount = [&]() -> Result<void> {
    if (!precise) {
      // The imprecise fallback measures the prompt text with utf8::length instead of subtracting
      // `max_tokens` as keep-first trimming does.
      tokens = static_cast<int64_t>(utf8::length(prompt_text()));
      return {};
    }
    auto c = calc_tokens();
    if (!c) return fail(c.error());
    tokens = *c;
    return {};
  };
  while (tokens > max_tokens) {
    // Oldest-first from position 0, so the system message is the first to go here, unlike
    // keep-first trimming.
    if (messages_.size() > 1) {
      messages_.erase(messages_.begin());
      if (auto r = recount(); !r) return fail(r.error());
    } else if (messages_.size() == 1 && messages_[0].role == "assistant") {
      messages_.erase(messages_.begin());
      if (auto r = recount(); !r) return fail(r.error());
      break;
    } else if (messages_.size() == 1 && messages_[0].role == "user") {
      LOG_WARNING("user question exceed max_tokens. total_tokens={}", tokens);
      break;
    } else {
      LOG_DEBUG("max_tokens={}, total_tokens={}, len(conversation)={}", max_tokens, tokens,
                messages_.size());
      break;
    }
  }
  return tokens;
}

// ---- BaiduWenxinSession --------------------------------------------------------------------

BaiduWenxinSession::BaiduWenxinSession(std::optional<std::string> session_id,
                                       std::optional<std::string> system_prompt,
                                       std::optional<std::string> model)
    : ModelSession(std::move(session_id), std::move(system_prompt),
                   model ? std::move(*model) : std::string(kDefaultModel)) {}

// The constructor never calls reset, so the history also starts empty.
void BaiduWenxinSession::reset() { messages_.clear(); }

Result<int64_t> BaiduWenxinSession::discard_exceeding(int64_t max_tokens,
                                                      std::optional<int64_t> cur_tokens) {
  return discard_pairs(max_tokens, cur_tokens);
}

Result<int64_t> BaiduWenxinSession::calc_tokens() const { return count_characters(); }

// ---- encodings -----------------------------------------------------------------------------

std::optional<std::string> encoding_for_model(std::string_view model) {
  // Exact names are checked before the prefixes. Example: "gpt-4-0613" matches the prefix "gpt-4-"
  // and gets cl100k_base, while "gpt-4o" matches neither list and gets nullopt.
  constexpr std::array<std::string_view, 8> kP50k = {
      "text-davinci-003", "text-davinci-002", "code-davinci-002", "code-davinci-001",
      "code-cushman-002", "code-cushman-001", "davinci-codex",    "cushman-codex"};
  constexpr std::array<std::string_view, 5> kCl100k = {"gpt-4", "gpt-3.5-turbo", "gpt-3.5",
                                                       "gpt-35-turbo", "text-embedding-ada-002"};
  constexpr std::array<std::string_view, 3> kCl100kPrefixes = {"gpt-4-", "gpt-3.5-turbo-",
                                                               "gpt-35-turbo-"};
  if (std::find(kP50k.begin(), kP50k.end(), model) != kP50k.end()) return "p50k_base";
  if (std::find(kCl100k.begin(), kCl100k.end(), model) != kCl100k.end()) return "cl100k_base";
  for (auto prefix : kCl100kPrefixes)
    if (starts_with(model, prefix)) return "cl100k_base";
  return std::nullopt;
}

// ---- SessionManager ------------------------------------------------------------------------

SessionManager::SessionManager(SessionFactory factory, const Clock& clock)
    : factory_(std::move(factory)) {
  // Zero, a negative value or an absent key selects the plain map for the manager's whole life.
  double expires = conf().get_double("expires_in_seconds", 0);
  if (expires > 0) expiring_.emplace(expires, clock);
}

SessionManager::~SessionManager() = default;

SessionManager::SessionPtr SessionManager::build_session(
    const std::optional<std::string>& session_id, const std::optional<std::string>& system_prompt) {
  // Built outside the lock and never stored, so each call with no id gets a fresh session. A query
  // or reply appended to it lives only in the returned pointer.
  if (!session_id) return factory_(std::nullopt, system_prompt);
  SessionPtr session;
  bool created = false;
  {
    // Find-or-create under one lock so that two first requests of an id share one session.
    // Building a session only reads the configuration.
    std::lock_guard lock(mu_);
    if (expiring_) {
      // A missing or expired entry yields nullptr, which leads to creation below.
      session = expiring_->get(*session_id, nullptr);
    } else if (auto it = plain_.find(*session_id); it != plain_.end()) {
      session = it->second;
    }
    if (!session) {
      session = factory_(session_id, system_prompt);
      created = true;
      if (expiring_) {
        expiring_->set(*session_id, session);
      } else {
        plain_[*session_id] = session;
      }
    }
  }
  // Runs outside the lock because it rebuilds the history. A freshly created session already holds
  // the prompt, so only a found one is reset, even when the prompt is unchanged.
  if (!created && system_prompt) session->set_system_prompt(*system_prompt);
  return session;
}

SessionManager::SessionPtr SessionManager::session_query(
    std::string query, const std::optional<std::string>& session_id) {
  SessionPtr session = build_session(session_id);
  session->add_query(std::move(query));
  // Read on every call, so a configuration change applies to the next message.
  int64_t max_tokens = conf().get_int("conversation_max_tokens", kDefaultMaxTokens);
  // The count includes the query just appended. With no vendor count, a counting failure ends
  // trimming before any message is removed.
  auto used = session->discard_exceeding(max_tokens, std::nullopt);
  if (used) {
    LOG_DEBUG("prompt tokens used={}", *used);
  } else {
    LOG_WARNING("Exception when counting tokens precisely for prompt: {}", used.error().message);
  }
  return session;
}

SessionManager::SessionPtr SessionManager::session_reply(
    std::string reply, const std::optional<std::string>& session_id,
    std::optional<int64_t> total_tokens) {
  SessionPtr session = build_session(session_id);
  session->add_reply(std::move(reply));
  int64_t max_tokens = conf().get_int("conversation_max_tokens", kDefaultMaxTokens);
  // The vendor's total is used only when the session's own count fails.
  auto used = session->discard_exceeding(max_tokens, total_tokens);
  if (used) {
    LOG_DEBUG("raw total_tokens={}, savesession tokens={}",
              total_tokens ? std::to_string(*total_tokens) : std::string("None"), *used);
  } else {
    LOG_WARNING("Exception when counting tokens precisely for session: {}", used.error().message);
  }
  return session;
}

// Only the map entry goes; callers still holding the shared pointer keep using the session.
void SessionManager::clear_session(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (expiring_) {
    expiring_->erase(session_id);
  } else {
    plain_.erase(session_id);
  }
}

void SessionManager::clear_all_session() {
  std::lock_guard lock(mu_);
  if (expiring_) {
    expiring_->clear();
  } else {
    plain_.clear();
  }
}

size_t SessionManager::size() const {
  std::lock_guard lock(mu_);
  if (expiring_) return expiring_->size();
  return plain_.size();
}

}  // namespace kiv

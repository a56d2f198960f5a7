/*
 * Validates the delegation policy from configuration JSON, derives session ids from a SHA-256
 * digest of the root session, and builds a delegated turn's prompt, result text and Context. It
 * also keeps process-wide relay locks per session. DelegationDeadline pairs a cancel-registry
 * event with a jthread timer. The timer, settle and expire_now share mu_: whichever of them sets
 * expired_ while settled_ is still false leads to stop_the_run. The destructor stops and joins the
 * timer before it unregisters the event.
 */
#include "bridge/delegation.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/log.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

Result<DelegationPolicy> delegation_invalid(const char* reason) {
  return fail(ErrorCode::kInvalidArgument, reason);
}

// A number from a policy value (a JSON number, or a numeric text); none for anything else.
std::optional<double> delegation_number(const Json& value) {
  // Booleans count as 1 or 0, so `"max_depth": true` reads as 1.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text(utf8::strip_space(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const double parsed = std::stod(text, &used);
    // stod accepts a leading prefix, so any unparsed rest is rejected: "3x" parses 3 with used 1
    // of 2 characters and yields none. Surrounding spaces were stripped, so " 5 " still gives 5.
    if (used != text.size()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Containers and strings are truthy when non-empty, so the string "false" counts as true for
// `enabled`.
bool delegation_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::string delegation_digest16(std::string_view root_session_id) {
  return sha256_hex(root_session_id).substr(0, 16);
}

bool delegation_is_web_address(std::string_view text) {
  const std::string lower = ascii_lower(text.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

Result<DelegationPolicy> DelegationPolicy::from_config(const Json& raw) {
  DelegationPolicy policy;
  // Null keeps every default, while a boolean changes only `enabled`.
  if (raw.is_null()) return policy;
  if (raw.is_boolean()) {
    policy.enabled = raw.get<bool>();
    return policy;
  }
  if (!raw.is_object()) return delegation_invalid("agent_delegation must be an object or boolean");

  if (auto it = raw.find("enabled"); it != raw.end()) policy.enabled = delegation_truthy(*it);
  // A null allowed_targets stays unset, meaning anyone but itself. An empty object sets an empty
  // map, under which no source may delegate.
  if (auto it = raw.find("allowed_targets"); it != raw.end() && !it->is_null()) {
    if (!it->is_object())
      return delegation_invalid("allowed_targets must map source Agent IDs to lists");
    std::map<std::string, std::vector<std::string>> allowed;
    for (const auto& [source, targets] : it->items()) {
      if (!targets.is_array())
        return delegation_invalid("allowed_targets entries must contain lists");
      std::vector<std::string> ids;
      for (const Json& target : targets) {
        if (!target.is_string()) return delegation_invalid("allowed target IDs must be strings");
        ids.push_back(target.get<std::string>());
      }
      allowed[source] = std::move(ids);
    }
    policy.allowed_targets = std::move(allowed);
  }
  struct IntKey {
    const char* key;
    int* field;
    int low;
    int high;
    const char* message;
  };
  for (const IntKey& k :
       {IntKey{"max_depth", &policy.max_depth, 1, 8, "max_depth must be between 1 and 8"},
        IntKey{"max_message_chars", &policy.max_message_chars, 1, 100000,
               "max_message_chars must be between 1 and 100000"}}) {
    auto it = raw.find(k.key);
    if (it == raw.end() || it->is_null()) continue;
    const std::optional<double> number = delegation_number(*it);
    if (!number || !std::isfinite(*number)) return delegation_invalid(k.message);
    // Values are truncated before the range check: 8.9 becomes 8 and is accepted, 0.5 becomes 0
    // and is rejected, and the text "3" is accepted.
    const double whole = std::trunc(*number);
    if (whole < k.low || whole > k.high) return delegation_invalid(k.message);
    *k.field = static_cast<int>(whole);
  }
  if (auto it = raw.find("timeout_seconds"); it != raw.end() && !it->is_null()) {
    const std::optional<double> number = delegation_number(*it);
    // The timeout is not truncated, so fractional seconds such as 0.5 are kept.
    if (!number || !std::isfinite(*number) || *number < 0.01 || *number > 3600)
      return delegation_invalid("timeout_seconds must be between 0.01 and 3600");
    policy.timeout_seconds = *number;
  }
  return policy;
}

bool DelegationPolicy::allows(std::string_view source_id, std::string_view target_id) const {
  if (!enabled) return false;
  // With no allow-list only self-delegation is refused. With a list, a source may reach itself
  // when its list names it or holds "*".
  if (!allowed_targets) return source_id != target_id;
  auto it = allowed_targets->find(std::string(source_id));
  if (it == allowed_targets->end()) return false;
  for (const std::string& id : it->second)
    if (id == "*" || id == target_id) return true;
  return false;
}

Result<DelegationPolicy> read_delegation_policy() {
  const std::optional<Json> section = conf().get("agent_delegation");
  // An absent section becomes a JSON null, which from_config turns into the defaults.
  return DelegationPolicy::from_config(section ? *section : Json());
}

std::string delegated_session_id(std::string_view source_id, std::string_view target_id,
                                 std::string_view root_session_id) {
  // The same source, target and root session always give the same id, so repeated delegations
  // within one conversation reuse one session.
  return fmt::format("delegate_{}_{}_{}", source_id, target_id,
                     delegation_digest16(root_session_id));
}

std::string team_session_id(std::string_view root_session_id) {
  return "team_" + delegation_digest16(root_session_id);
}

std::string delegated_prompt(std::string_view source_name, std::string_view source_id,
                             std::string_view task) {
  return fmt::format(
      "Delegated by Agent '{}' ({}).\n\nTask:\n{}\n\nReturn a concise result to the delegating "
      "Agent. Do not address the user directly.",
      source_name, source_id, task);
}

std::string delegated_result_text(const Reply* reply) {
  if (!reply) return {};
  // A reply without a type is handled as TEXT, and its content is returned as is.
  const ReplyType type = reply->type.value_or(ReplyType::TEXT);
  if (type != ReplyType::IMAGE_URL && type != ReplyType::FILE) return reply->content.value_or("");
  std::vector<std::string> pieces;
  if (reply->text_content && !reply->text_content->empty()) pieces.push_back(*reply->text_content);
  auto add_file = [&pieces](const Reply& file) {
    const std::string content = file.content.value_or("");
    if (content.empty()) return;
    // Only images at web addresses become Markdown images; an image given as a local path, and any
    // file, is added as plain text.
    if (file.type == ReplyType::IMAGE_URL && delegation_is_web_address(content))
      pieces.push_back("![](" + content + ")");
    else
      pieces.push_back(content);
  };
  add_file(*reply);
  for (const Reply& extra : reply->extra_replies) add_file(extra);
  std::string text;
  for (const std::string& piece : pieces) {
    // Empty pieces are skipped so no doubled blank lines appear.
    if (piece.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += piece;
  }
  return text;
}

std::string shortest_number(double value) {
  // Whole values below 1e15 print through long long without a decimal part (600.0 gives "600");
  // the bound keeps the cast in range. Everything else uses fmt's shortest form (0.5 gives "0.5").
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
    return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

std::string random_uuid_text() {
  std::string hex = random_hex(32);
  // Index 12 starts the third group and holds the version digit 4.
  hex[12] = '4';
  static constexpr char kVariant[] = "89ab";
  // The variant digit is picked from 8, 9, a, b by the random digit mod 4: 'e' is 14, 14 % 4 is 2,
  // giving 'a'.
  hex[16] = kVariant[std::stoi(hex.substr(16, 1), nullptr, 16) % 4];
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

std::shared_ptr<std::timed_mutex> delegation_relay_lock(const std::string& session_id) {
  // Both are heap-allocated and never freed, so they stay valid during static destruction. Entries
  // are never removed, so a session id maps to one mutex for the process's life.
  static auto* guard = new std::mutex();
  static auto* locks = new std::map<std::string, std::shared_ptr<std::timed_mutex>>();
  std::lock_guard lock(*guard);
  auto& slot = (*locks)[session_id];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}

bool lock_within(std::timed_mutex& lock, double seconds) {
  // `!(seconds > 0)` also sends NaN to the single immediate attempt; long budgets are capped at
  // one day.
  if (!(seconds > 0)) return lock.try_lock();
  return lock.try_lock_for(std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

Context make_delegated_context(const DelegatedTurn& turn) {
  Context context(ContextType::TEXT, turn.task);
  ContextKeys& keys = *context.keys();
  keys.session_id = turn.session_id;
  keys.request_id = turn.request_id;
  keys.receiver = turn.target_id;
  keys.isgroup = false;
  keys.channel_type = "agent";
  keys.agent_id = turn.target_id;
  keys.is_delegated_task = true;
  keys.extras.set(kDelegatedByKey, turn.source_id);
  keys.extras.set(kDelegationDepthKey, turn.depth);
  keys.extras.set(kDelegationTraceKey, turn.trace);
  keys.extras.set(kDelegationRootKey, turn.root_session_id);
  keys.extras.set(kDelegationMembersKey, turn.members);
  keys.run_id = turn.run_id;
  keys.parent_run_id = turn.parent_run_id;
  keys.task_source = std::string(TASK_SOURCE);
  if (turn.permission_mode) keys.delegated_permission_mode = *turn.permission_mode;
  return context;
}

// ---- the run deadline ---------------------------------------------------------------------------

DelegationDeadline::DelegationDeadline(std::string cancel_key, const std::string& session_key,
                                       double seconds, SessionReach reach)
    : cancel_key_(std::move(cancel_key)), session_key_(session_key), reach_(reach) {
  event_ = get_cancel_registry().register_request(cancel_key_, session_key);
  timer_ = std::jthread([this, seconds](std::stop_token stop) { run(stop, seconds); });
}

DelegationDeadline::~DelegationDeadline() {
  timer_.request_stop();
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  // The key is unregistered only while it still maps to this deadline's event, so a later
  // registration under the same key is left alone.
  if (!cancel_key_.empty() && get_cancel_registry().get_event(cancel_key_) == event_)
    get_cancel_registry().unregister(cancel_key_);
}

void DelegationDeadline::run(std::stop_token stop, double seconds) {
  try {
    std::unique_lock lock(mu_);
    // The budget is clamped to between zero and one day, so a negative value fires at once.
    const auto budget = std::chrono::duration<double>(std::max(0.0, std::min(seconds, 86400.0)));
    // The wait ends on settle's notification, on a stop request from the destructor, or when the
    // budget runs out.
    const bool ended = cv_.wait_for(lock, stop, budget, [this] { return settled_; });
    // A settled or stopped run is left alone; only a plain timeout marks the deadline expired.
    if (ended || stop.stop_requested() || settled_) return;
    expired_ = true;
    // The lock is released before stopping the run so that a concurrent settle or expired call is
    // not blocked while events are set.
    lock.unlock();
    stop_the_run();
  } catch (const std::exception& e) {
    LOG_WARNING("[AgentDelegate] deadline timer failed: {}", e.what());
  }
}

bool DelegationDeadline::settle() {
  std::lock_guard lock(mu_);
  settled_ = true;
  cv_.notify_all();
  return expired_;
}

bool DelegationDeadline::expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

void DelegationDeadline::expire_now() {
  {
    std::lock_guard lock(mu_);
    // A run already settled is never turned into an expiry.
    if (settled_) return;
    expired_ = true;
  }
  stop_the_run();
}

// expired_ is left false here, so a later settle still reports no expiry.
void DelegationDeadline::stop_run() { stop_the_run(); }

void DelegationDeadline::stop_the_run() {
  // The own event is set in both reaches; only kWholeSession also cancels every event grouped
  // under the session.
  if (event_) event_->set();
  // A turn that found the key taken files its own event beside it, grouped under the session.
  if (reach_ == SessionReach::kWholeSession && !session_key_.empty())
    get_cancel_registry().cancel_session(session_key_);
}

}  // namespace kiv

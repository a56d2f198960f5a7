// The inbound half of ChatChannel: context composition, produce and the "/cancel" and "/steer"
// fast paths.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/protocol/cancel_registry.h"
#include "bridge/bridge.h"
#include "channel/chat_channel.h"
#include "channel/text_rules.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/text_util.h"
#include "config/config.h"
#include "message/chat_message.h"
#include "plugins/event.h"
#include "plugins/plugin_manager.h"

namespace kiv {
namespace {

// compose_context drops any text that contains this marker on its first pass, logging it as a
// reference query.
constexpr std::string_view kReferenceMarker = "」\n- - - - - - -";

// True only when the list exists and holds the value exactly. An absent list (nullopt) matches
// nothing, so an unset white list admits no group by name.
bool contains(const std::optional<std::vector<std::string>>& list, std::string_view value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

// A list setting: absent or null gives nullopt, a text a list of that one text, a list its texts.
std::optional<std::vector<std::string>> as_list(const nlohmann::json& value) {
  // A missing setting arrives here as null. Only null gives nullopt; a number, boolean or object
  // gives an empty list. Callers treat the two differently: they replace nullopt with a default
  // but keep an empty list. Non-string array items are skipped, so ["a", 1, "b"] gives {"a", "b"}.
  if (value.is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string steer_reply_text(SteerStatus status) {
  using i18n::t;
  switch (status) {
    case SteerStatus::ACCEPTED:
      return t("↪️ 已引导当前任务。", "↪️ Active task redirected.");
    case SteerStatus::INACTIVE:
      return t("当前没有可引导的任务。", "No active task to steer.");
    case SteerStatus::CLOSING:
      return t("当前任务已结束，无法再引导。", "The active task is already finishing.");
    case SteerStatus::AMBIGUOUS:
      return t("当前会话有多个任务在运行，无法确定引导目标。",
               "Multiple tasks are active in this session; the steering target is ambiguous.");
    case SteerStatus::FULL:
      return t("引导指令过多，请等待当前任务处理后再试。",
               "Too many steering updates are pending; try again after the agent processes them.");
    case SteerStatus::INVALID:
      break;
  }
  // SteerStatus::INVALID breaks out of the switch and gets the usage text.
  return t("用法：/steer <引导指令>", "Usage: /steer <instruction>");
}

}  // namespace

// Setting a key again replaces its values in place, so each key appears once and keeps the
// position it was first given.
void ChatChannel::set_local_setting(std::string key, std::vector<std::string> values) {
  for (auto& [k, v] : local_settings_) {
    if (k == key) {
      v = std::move(values);
      return;
    }
  }
  local_settings_.emplace_back(std::move(key), std::move(values));
}

// A local setting wins over the live configuration, and the configuration is read on every call. A
// key missing from both gives nullopt through as_list.
std::optional<std::vector<std::string>> ChatChannel::setting_list(std::string_view key) const {
  for (const auto& [k, v] : local_settings_)
    if (k == key) return v;
  return as_list(conf().get(key, nlohmann::json()));
}

void ChatChannel::sleep_for(std::chrono::milliseconds duration) const {
  // Goes through the injected sleep when one was given; otherwise the thread really sleeps.
  if (options_.sleep) {
    options_.sleep(duration);
    return;
  }
  std::this_thread::sleep_for(duration);
}

Result<void> ChatChannel::emit(EventContext& event) const {
  // Goes through the injected emitter when one was given; otherwise through the process plugin
  // manager.
  if (options_.emit) return options_.emit(event);
  return get_plugin_manager().emit_event(event);
}

Result<std::shared_ptr<Context>> ChatChannel::compose_context(ContextType type,
                                                              std::optional<std::string> content,
                                                              ContextKeys keys) {
  auto context = std::make_shared<Context>(type, std::move(content),
                                           std::make_shared<ContextKeys>(std::move(keys)));
  ContextKeys& stamped = *context->keys();
  // The caller's channel_type is kept when set. origin_ctype keeps the type the message first
  // arrived with, even after set_type changes it. A voice message that comes back as TEXT
  // therefore still counts as from_voice below.
  if (!stamped.channel_type) stamped.channel_type = channel_type();
  stamp_instance_context(*context);
  if (type == ContextType::TEXT && context->content()) stamp_speaker(*context, *context->content());
  if (!stamped.origin_ctype) stamped.origin_ctype = type;

  // A context that already has a receiver is on a second pass. The user overrides, group
  // admission, session choice, ON_RECEIVE_MESSAGE and the self-message check are skipped for it.
  const bool first_pass = !stamped.receiver;
  // Every first pass and every text needs `msg`. On a non-text second pass `msg` may be null; only
  // the first-pass and text branches dereference it.
  if ((first_pass || type == ContextType::TEXT) && !stamped.msg)
    return fail(ErrorCode::kNotFound, "key not found: msg");
  std::shared_ptr<ChatMessage> msg = stamped.msg;
  const bool isgroup = stamped.isgroup.value_or(false);

  if (first_pass) {
    if (msg->from_user_id) {
      // Per-user data can override openai_api_key and gpt_model for this context. Only string
      // values are copied.
      nlohmann::json user = conf().get_user_data(*msg->from_user_id);
      for (auto [key, field] : {std::pair{"openai_api_key", &ContextKeys::openai_api_key},
                                std::pair{"gpt_model", &ContextKeys::gpt_model}}) {
        if (user.is_object() && user.contains(key) && user[key].is_string())
          stamped.*field = user[key].get<std::string>();
      }
    }
    if (isgroup) {
      const std::string group_name = msg->other_user_nickname.value_or("");
      const std::string group_id = msg->other_user_id.value_or("");
      // A group is admitted when its name is in group_name_white_list, when that list holds
      // ALL_GROUP, or when its name contains a keyword from group_name_keyword_white_list.
      auto white = setting_list("group_name_white_list");
      bool admitted = contains(white, group_name) || contains(white, "ALL_GROUP") ||
                      check_contain(group_name, setting_list("group_name_keyword_white_list"));
      if (!admitted) {
        LOG_DEBUG("No need reply, groupName not in whitelist, group_name={}", group_name);
        return std::shared_ptr<Context>();
      }
      // Group members share one session, the group id, unless group_shared_session is false. Then
      // each sender gets a session of its own unless the group, or ALL_GROUP, is listed in
      // group_chat_in_one_session. The receiver stays the group id either way.
      std::string session_id = group_id;
      if (!conf().get_bool("group_shared_session", true)) {
        auto one_session = setting_list("group_chat_in_one_session");
        if (!contains(one_session, group_name) && !contains(one_session, "ALL_GROUP"))
          session_id = msg->actual_user_id.value_or("");
      }
      stamped.session_id = session_id;
      stamped.receiver = group_id;
    } else {
      const std::string peer = msg->other_user_id.value_or("");
      stamped.session_id = peer;
      stamped.receiver = peer;
    }

    EventContext event(Event::ON_RECEIVE_MESSAGE, {{"channel", this}, {"context", context}});
    auto emitted = emit(event);
    if (!emitted) return fail(emitted.error());
    const auto* after = event.get<std::shared_ptr<Context>>("context");
    // A plugin may replace the context or null it. A pass result, or a null context, is returned
    // at once and skips every rule below.
    context = after ? *after : nullptr;
    if (event.is_pass() || !context) return context;

    // Messages from the bot's own user id are dropped only when trigger_by_self is false, and its
    // default is true.
    if (bot_user_id_ && msg->from_user_id == bot_user_id_ &&
        !conf().get_bool("trigger_by_self", true)) {
      LOG_DEBUG("[chat_channel]self message skipped");
      return std::shared_ptr<Context>();
    }
  }

  if (type == ContextType::TEXT) {
    std::string text = context->content().value_or("");
    if (first_pass && text.find(kReferenceMarker) != std::string::npos) {
      LOG_DEBUG("[chat_channel]reference query skipped");
      return std::shared_ptr<Context>();
    }
    const auto black_list = setting_list("nick_name_black_list");
    const bool from_voice = context->keys()->origin_ctype == ContextType::VOICE;
    if (isgroup) {
      auto match_prefix = check_prefix(text, setting_list("group_chat_prefix"));
      auto match_contain = check_contain(text, setting_list("group_chat_keyword"));
      bool triggered = false;
      // The trigger rules run only when to_user_id differs from actual_user_id. Otherwise
      // triggered stays false and the message is dropped below.
      if (msg->to_user_id != msg->actual_user_id) {
        if (match_prefix || match_contain) {
          triggered = true;
          // A matched prefix or keyword triggers the reply, but only a non-empty prefix is
          // stripped. With prefix "@bot", "@bot hello" becomes "hello".
          if (match_prefix && !match_prefix->empty())
            text = std::string(strip_space(remove_first(text, *match_prefix)));
        }
        // A blacklisted sender who mentions the bot is dropped even if a prefix already matched.
        // group_at_off only stops the mention from triggering; the mentions are still stripped.
        if (msg->is_at) {
          if (msg->actual_user_nickname && contains(black_list, *msg->actual_user_nickname)) {
            LOG_WARNING("[chat_channel] Nickname {} in blacklist, ignore",
                        *msg->actual_user_nickname);
            return std::shared_ptr<Context>();
          }
          LOG_INFO("[chat_channel]receive group at");
          if (!conf().get_bool("group_at_off", false)) triggered = true;
          std::string stripped = remove_mentions(text, bot_name_);
          if (msg->at_list)
            for (const std::string& at : *msg->at_list) stripped = remove_mentions(stripped, at);
          // When neither the bot name nor any at_list name changed the text, the mention is
          // stripped by self_display_name instead.
          if (stripped == text && msg->self_display_name)
            stripped = remove_mentions(text, *msg->self_display_name);
          text = std::move(stripped);
        }
      }
      if (!triggered) {
        if (from_voice) LOG_INFO("[chat_channel]receive group voice, but checkprefix didn't match");
        return std::shared_ptr<Context>();
      }
    } else {
      if (msg->from_user_nickname && contains(black_list, *msg->from_user_nickname)) {
        LOG_WARNING("[chat_channel] Nickname '{}' in blacklist, ignore", *msg->from_user_nickname);
        return std::shared_ptr<Context>();
      }
      auto single = setting_list("single_chat_prefix");
      // An absent single_chat_prefix is treated as a single empty prefix. An explicitly empty list
      // is kept as it is.
      if (!single) single = std::vector<std::string>{""};
      auto match_prefix = check_prefix(text, single);
      if (match_prefix) {
        text = std::string(strip_space(remove_first(text, *match_prefix)));
      } else if (!from_voice) {
        LOG_INFO("[chat_channel]receive single chat msg, but checkprefix didn't match");
        return std::shared_ptr<Context>();
      }
    }
    text = std::string(strip_space(text));
    auto image_prefixes = setting_list("image_create_prefix");
    if (!image_prefixes) image_prefixes = std::vector<std::string>{""};
    auto image_prefix = check_prefix(text, image_prefixes);
    // Only a non-empty image prefix turns the context into IMAGE_CREATE. Otherwise the type is
    // reset to TEXT.
    if (image_prefix && !image_prefix->empty()) {
      text = remove_first(text, *image_prefix);
      context->set_type(ContextType::IMAGE_CREATE);
    } else {
      context->set_type(ContextType::TEXT);
    }
    context->set_content(std::string(strip_space(text)));
    std::optional<ReplyType>& desire = context->keys()->desire_rtype;
    // A voice reply is requested only when none was requested already and the channel supports
    // voice replies.
    if (!desire && conf().get_bool("always_reply_voice", false) &&
        supports_reply_type(ReplyType::VOICE))
      desire = ReplyType::VOICE;
  } else if (type == ContextType::VOICE) {
    std::optional<ReplyType>& desire = context->keys()->desire_rtype;
    // Voice input asks for a voice reply when voice_reply_voice or always_reply_voice is set.
    if (!desire &&
        (conf().get_bool("voice_reply_voice", false) ||
         conf().get_bool("always_reply_voice", false)) &&
        supports_reply_type(ReplyType::VOICE))
      desire = ReplyType::VOICE;
  }
  return context;
}

ProduceResult ChatChannel::submit(ContextType type, std::optional<std::string> content,
                                  ContextKeys keys) {
  auto composed = compose_context(type, std::move(content), std::move(keys));
  // A failed composition is logged. A null context, meaning a rule or plugin dropped it, gives
  // kDropped silently.
  if (!composed) {
    LOG_ERROR("[chat_channel] compose context failed: {}", composed.error().message);
    return ProduceResult::kDropped;
  }
  if (!*composed) return ProduceResult::kDropped;
  return produce(std::move(*composed));
}

ProduceResult ChatChannel::produce(std::shared_ptr<Context> context) {
  if (!context) return ProduceResult::kDropped;
  if (!context->keys()->session_id) {
    LOG_ERROR("[chat_channel] context without session_id dropped: {}", context->to_string());
    return ProduceResult::kDropped;
  }
  const std::string session_id = *context->keys()->session_id;

  // The queue key falls back to the bare session id when the agent bridge is unavailable, or when
  // routing fails for any reason other than a disabled agent.
  std::string key = session_id;
  auto agent_bridge = bridge().get_agent_bridge();
  if (!agent_bridge) {
    LOG_WARNING("[chat_channel] Agent route failed, using default: {}",
                agent_bridge.error().message);
  } else {
    auto routed = (*agent_bridge)->route_context(*context);
    if (routed) {
      // This is the same key that /cancel gives the cancel registry, so one routed conversation
      // maps to one queue.
      key = AgentBridge::cancel_key(*routed, session_id,
                                    (*agent_bridge)->agent_registry()->default_agent_id());
    } else if (is_agent_unavailable(routed.error())) {
      LOG_WARNING("[chat_channel] {}", routed.error().message);
      // A disabled agent is answered at once with a notice. The context is never queued, and the
      // passive claim is released.
      send_reply(context, Reply(ReplyType::TEXT,
                                i18n::t("该助手当前已停用，请联系管理员。",
                                        "This assistant is currently disabled. Please contact "
                                        "an administrator.")));
      release_passive_claim(*context, session_id);
      return ProduceResult::kAnswered;
    } else {
      LOG_WARNING("[chat_channel] Agent route failed, using default: {}", routed.error().message);
    }
  }

  const bool is_text = context->type() == ContextType::TEXT;
  const std::string content = context->content().value_or("");
  // Commands are matched without regard to case, on the trimmed text. "/steer" must stand alone or
  // be followed by whitespace, so "/steerx" is queued as ordinary text. The instruction is cut
  // from the original-case trimmed text: "/STEER  go left" gives "go left".
  if (is_text && !content.empty()) {
    std::string_view trimmed = strip_space(content);
    std::string lowered = ascii_lower(trimmed);
    if (lowered == "/cancel") {
      handle_cancel_command(context, session_id);
      release_passive_claim(*context, session_id);
      return ProduceResult::kAnswered;
    }
    if (lowered.rfind("/steer", 0) == 0 &&
        (lowered.size() == 6 || starts_with_space(std::string_view(lowered).substr(6)))) {
      std::string instruction(strip_space(trimmed.substr(6)));
      handle_steer_command(context, session_id, instruction);
      release_passive_claim(*context, session_id);
      return ProduceResult::kAnswered;
    }
  }

  // Only a leading "#" in the untrimmed content moves a text to the front of its queue, so " #x"
  // waits in line.
  const bool front = is_text && !content.empty() && content[0] == '#';
  if (!file_context(key, std::move(context), front)) return ProduceResult::kDropped;
  return ProduceResult::kQueued;
}

void ChatChannel::handle_cancel_command(const std::shared_ptr<Context>& context,
                                        const std::string& session_id) {
  auto agent_bridge = bridge().get_agent_bridge();
  // When the bridge or the route fails, only a warning is logged and no reply is sent. produce
  // still reports kAnswered.
  if (!agent_bridge) {
    LOG_WARNING("[chat_channel] /cancel fast-path failed: {}", agent_bridge.error().message);
    return;
  }
  auto routed = (*agent_bridge)->route_context(*context);
  if (!routed) {
    LOG_WARNING("[chat_channel] /cancel fast-path failed: {}", routed.error().message);
    return;
  }
  std::string key = AgentBridge::cancel_key(*routed, session_id,
                                            (*agent_bridge)->agent_registry()->default_agent_id());
  // Cancels every run registered under the routed key. A count above zero chooses the
  // confirmation; zero gives "Nothing to cancel."
  int cancelled = get_cancel_registry().cancel_session(key);
  std::string text = cancelled > 0 ? i18n::t("🛑 已中止", "🛑 Cancelled")
                                   : i18n::t("当前没有可中止的任务。", "Nothing to cancel.");
  LOG_INFO("[chat_channel] /cancel fast-path: session={}, cancelled={}", session_id, cancelled);
  send_reply(context, Reply(ReplyType::TEXT, std::move(text)));
}

void ChatChannel::handle_steer_command(const std::shared_ptr<Context>& context,
                                       const std::string& session_id,
                                       const std::string& instruction) {
  auto agent_bridge = bridge().get_agent_bridge();
  if (!agent_bridge) {
    LOG_WARNING("[chat_channel] /steer fast-path failed: {}", agent_bridge.error().message);
    return;
  }
  auto routed = (*agent_bridge)->route_context(*context);
  if (!routed) {
    LOG_WARNING("[chat_channel] /steer fast-path failed: {}", routed.error().message);
    return;
  }
  // Steering uses the bare session id together with the route. Each status returned maps to its
  // own reply text; failures are only logged.
  auto result = (*agent_bridge)->steer_session(session_id, instruction, *routed);
  if (!result) {
    LOG_WARNING("[chat_channel] /steer fast-path failed: {}", result.error().message);
    return;
  }
  LOG_INFO("[chat_channel] /steer fast-path: session={}, status={}", session_id,
           to_string(result->status));
  send_reply(context, Reply(ReplyType::TEXT, steer_reply_text(result->status)));
}

}  // namespace kiv

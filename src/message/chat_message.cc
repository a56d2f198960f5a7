/*
 * Implements ChatMessage's run-once prepare step and its text form for logs, where absent
 * optionals print as None and flags as True or False.
 */
#include "message/chat_message.h"

#include <fmt/format.h>

#include <exception>

#include "common/log.h"

namespace kiv {
namespace {

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

std::string flag_text(bool b) { return b ? "True" : "False"; }

// {"a", "b"} gives "['a', 'b']", an empty list "[]", an absent one "None".
std::string list_text(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "None";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ", ";
    out += "'" + (*list)[i] + "'";
  }
  return out + "]";
}

}  // namespace

ChatMessage::ChatMessage(std::any raw_msg) : raw_msg_(std::move(raw_msg)) {}

ChatMessage::~ChatMessage() = default;

void ChatMessage::prepare() {
  // Without a prepare function the flag stays down, so prepared() keeps answering false.
  if (!prepare_fn_) return;
  // The flag goes up before the call, so a failed or concurrent first call is never repeated.
  if (prepared_.exchange(true)) return;
  // Catching everything keeps a throwing prepare function from reaching the caller; the logged
  // message id tells which message was not prepared.
  try {
    prepare_fn_();
  } catch (const std::exception& e) {
    LOG_WARNING("[ChatMessage] prepare failed for message {}: {}", opt_text(msg_id), e.what());
  } catch (...) {
    LOG_WARNING("[ChatMessage] prepare failed for message {}", opt_text(msg_id));
  }
}

// my_msg and self_display_name are not part of this text; the other fields appear in declaration
// order.
std::string ChatMessage::to_string() const {
  return fmt::format(
      "ChatMessage: id={}, create_time={}, ctype={}, content={}, from_user_id={}, "
      "from_user_nickname={}, to_user_id={}, to_user_nickname={}, other_user_id={}, "
      "other_user_nickname={}, is_group={}, is_at={}, actual_user_id={}, "
      "actual_user_nickname={}, at_list={}",
      opt_text(msg_id), create_time ? std::to_string(*create_time) : "None",
      ctype ? kiv::to_string(*ctype) : "None", opt_text(content), opt_text(from_user_id),
      opt_text(from_user_nickname), opt_text(to_user_id), opt_text(to_user_nickname),
      opt_text(other_user_id), opt_text(other_user_nickname), flag_text(is_group), flag_text(is_at),
      opt_text(actual_user_id), opt_text(actual_user_nickname), list_text(at_list));
}

}  // namespace kiv

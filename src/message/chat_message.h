// ChatMessage: an inbound platform message in channel-neutral form.
//
// Each channel derives a class whose constructor takes the platform's raw message, keeps it and
// fills the public fields from it. Media that must be fetched before use (a voice file, a picture)
// is fetched lazily: the channel installs a prepare function, and consumers call prepare() before
// they touch content as a file.
//
// Thread-safety: the fields are written by the channel before the message is handed on and only
// read afterwards. prepare() may be called from any thread; the prepare function runs at most once.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/context.h"

namespace kiv {

class ChatMessage {
 public:
  // Keeps the platform's raw message.
  explicit ChatMessage(std::any raw_msg = {});
  virtual ~ChatMessage();
  ChatMessage(const ChatMessage&) = delete;
  ChatMessage& operator=(const ChatMessage&) = delete;

  std::optional<std::string> msg_id;   // the platform's message id (a number in its decimal text)
  std::optional<int64_t> create_time;  // when the message was created (platform units)
  std::optional<ContextType> ctype;
  // The text, or the local file path of voice, image, file or video.
  std::optional<std::string> content;
  std::optional<std::string> from_user_id;
  std::optional<std::string> from_user_nickname;
  std::optional<std::string> to_user_id;
  std::optional<std::string> to_user_nickname;
  // The receiver when this bot sent the message, the sender when it received it, and always the
  // group id for a group message.
  std::optional<std::string> other_user_id;
  std::optional<std::string> other_user_nickname;
  bool my_msg = false;                           // sent by this bot's own account
  std::optional<std::string> self_display_name;  // this bot's display name in the group
  bool is_group = false;
  bool is_at = false;                               // @-mentions this bot
  std::optional<std::string> actual_user_id;        // in a group: the member who sent it
  std::optional<std::string> actual_user_nickname;  // in a group: that member's display name
  std::optional<std::vector<std::string>> at_list;  // names @-mentioned in the message

  // Installs the deferred work (downloading the media file and the like). Call before the
  // message is handed on.
  void set_prepare_fn(std::function<void()> fn) { prepare_fn_ = std::move(fn); }
  bool has_prepare_fn() const { return static_cast<bool>(prepare_fn_); }
  // Whether prepare() has started the prepare function.
  bool prepared() const { return prepared_.load(); }

  // Runs the prepare function at most once over the message's life: the flag is set first, then
  // the function is called; later calls do nothing, also when the first one failed. Does nothing
  // without a prepare function. A failure inside the function is logged, never thrown. Subclasses
  // may override to add work; they should call this base.
  virtual void prepare();

  const std::any& raw_msg() const { return raw_msg_; }

  // "ChatMessage: id=..., create_time=..., ctype=..., content=..., from_user_id=..., ..."
  std::string to_string() const;

 private:
  std::any raw_msg_;
  std::function<void()> prepare_fn_;
  std::atomic<bool> prepared_{false};
};

}  // namespace kiv

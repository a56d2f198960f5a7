// The terminal channel (`--cmd`): one person talks to the agent from the console the service was
// started in. Each line read from standard input becomes a private text message of the one
// session "Chatgpt"; the agent's run is rendered live as it streams, then the reply is printed.
//
// Threads: startup() is the input loop on the channel's own thread; run events and send() come
// from the pool worker of each turn. Renderers are handed between them under a lock; output of
// concurrent turns may interleave (one turn per session runs at a time, so replies do not).
// The end of input, or Ctrl+C, ends the whole process with status 0 after the terminal's settings
// are restored.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "channel/chat_channel.h"
#include "channel/terminal/terminal_renderer.h"
#include "common/log.h"
#include "message/chat_message.h"
#include "net/outbound_policy.h"

namespace kiv {

// A line typed in the terminal.
class TerminalMessage : public ChatMessage {
 public:
  TerminalMessage(int number, std::string text);
};

struct TerminalChannelOptions {
  std::istream* in = nullptr;   // null: standard input
  std::ostream* out = nullptr;  // null: standard output
  std::optional<bool> styling;  // null: on when standard output is a terminal
  // Ends the process at the end of input; null: exit_process(0). Tests record the call instead.
  std::function<void()> on_exit;
  // Decides which picture addresses of IMAGE_URL replies may be fetched; it is forced on for the
  // download. Null: the process URL guard. Borrowed; must outlive the channel.
  const OutboundUrlPolicy* url_policy = nullptr;
  ChatChannelOptions chat;
};

class TerminalChannel : public ChatChannel {
 public:
  explicit TerminalChannel(TerminalChannelOptions options = {});
  ~TerminalChannel() override;

  std::vector<ReplyType> not_support_reply_types() const override { return {ReplyType::VOICE}; }
  // The input loop; returns only when `on_exit` returns (tests).
  Result<void> startup() override;
  Result<void> send(const Reply& reply, Context& context) override;

  // Registers `types` with the process channel factory ("terminal", a new object per request).
  static void register_channel_type();
  // The console log level `terminal_log_level` asks for (default and unknown names: ERROR).
  static log::Level configured_log_level();

 protected:
  // A turn that failed before it was answered still ends with the failure and a new prompt.
  void fail_callback(const std::string& queue_key, const Error& error, Context& context) override;

 private:
  void handle_line(int number, std::string line);
  void print(const std::string& text);
  void shut_down();
  Result<void> show_remote_image(const std::string& url);

  TerminalChannelOptions options_;
  std::istream& in_;
  std::ostream& out_;
  TerminalStyle style_;
  std::mutex renderers_mu_;
  std::map<std::string, std::shared_ptr<TerminalAgentRenderer>> renderers_;
};

}  // namespace kiv

/*
 * Runs a console conversation: each input line becomes a private text turn, and the run's events
 * and final reply are printed. Before produce, handle_line files a TerminalAgentRenderer in
 * renderers_ under the request id, which is the line number. send takes that renderer out again,
 * and a dropped turn removes it. From what the renderer already printed, send decides whether the
 * answer still needs printing. Picture replies are written to a temporary file, or downloaded and
 * checked. At end of input, shut_down either calls on_exit or ends the process through exit
 * actions that restore the terminal.
 */
#include "channel/terminal/terminal_channel.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "channel/channel_factory.h"
#include "common/atomic_write.h"
#include "common/exit_actions.h"
#include "common/i18n.h"
#include "common/log.h"
#include "common/state_dir.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"
#include "documents/image_utils.h"
#include "net/media_download.h"
#include "net/url_safety.h"

namespace kiv {

using nlohmann::json;

namespace {

// The most bytes a remote picture download may take.
constexpr uint64_t kRemoteImageBytes = 10485760;  // 10 MiB
// Pixel ceiling passed to verify_image for downloaded pictures.
constexpr uint64_t kRemoteImagePixels = 40000000;

// Decided once: whether standard output is a terminal.
bool stdout_is_terminal() {
  // Evaluated once on first call and reused after that.
  static const bool tty = ::isatty(STDOUT_FILENO) == 1;
  return tty;
}

// Trims and upper-cases the name, then compares it with each level's own name; "WARN" is an extra
// alias. For example, " warn " becomes "WARN" and gives kWarning. Unknown names give nullopt.
std::optional<log::Level> level_named(std::string_view name) {
  const std::string upper = ascii_upper(trim_ascii(name));
  for (log::Level level : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarning,
                           log::Level::kError, log::Level::kCritical}) {
    if (upper == log::level_name(level)) return level;
  }
  if (upper == "WARN") return log::Level::kWarning;
  return std::nullopt;
}

// With the key absent, the single empty prefix matches every line, so nothing is prepended. A
// value that is neither a string nor an array yields an empty list, and so does an array without
// strings.
std::vector<std::string> single_chat_prefixes() {
  std::optional<json> value = conf().get("single_chat_prefix");
  if (!value) return {""};
  std::vector<std::string> prefixes;
  if (value->is_array()) {
    for (const json& item : *value) {
      if (item.is_string()) prefixes.push_back(item.get<std::string>());
    }
  } else if (value->is_string()) {
    prefixes.push_back(value->get<std::string>());
  }
  return prefixes;
}

// Saves the terminal's settings and restores them at exit (also when the process ends from
// another thread). Only when standard input is a terminal.
void install_terminal_guard(bool styling) {
  // Only a terminal on standard input has settings to save and restore.
  if (::isatty(STDIN_FILENO) != 1) return;
  // Shared so that the exit action's copy keeps the saved settings alive after this call returns.
  auto saved = std::make_shared<termios>();
  if (::tcgetattr(STDIN_FILENO, saved.get()) != 0) {
    LOG_DEBUG("[Terminal] terminal guard not installed: tcgetattr failed (errno {})", errno);
    return;
  }
  // Flushes pending output first. TCSADRAIN applies the settings once queued output is written.
  // The reset sequence is written only if styling was on.
  add_exit_action([saved, styling] {
    std::fflush(stdout);
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, saved.get());
    if (styling) {
      std::fwrite(TerminalStyle::kReset.data(), 1, TerminalStyle::kReset.size(), stdout);
      std::fflush(stdout);
    }
  });
}

}  // namespace

// Every line gets the same fixed user ids, so all lines belong to one conversation; the message id
// is the line number.
TerminalMessage::TerminalMessage(int number, std::string text) {
  msg_id = std::to_string(number);
  ctype = ContextType::TEXT;
  content = std::move(text);
  from_user_id = "User";
  to_user_id = "Chatgpt";
  other_user_id = "Chatgpt";
}

// in_ and out_ are declared after options_ and so are initialised after it; a null stream pointer
// selects std::cin or std::cout. Styling defaults on whether stdout is a terminal, even when `out`
// is another stream.
TerminalChannel::TerminalChannel(TerminalChannelOptions options)
    : ChatChannel(options.chat),
      options_(std::move(options)),
      in_(options_.in != nullptr ? *options_.in : std::cin),
      out_(options_.out != nullptr ? *options_.out : std::cout),
      style_(options_.styling.value_or(stdout_is_terminal())) {}

TerminalChannel::~TerminalChannel() = default;

void TerminalChannel::register_channel_type() {
  kiv::register_channel_type("terminal", fresh_every_call<TerminalChannel>());
}

// Flushed after each write so the prompt is visible before input blocks.
void TerminalChannel::print(const std::string& text) {
  out_ << text;
  out_.flush();
}

log::Level TerminalChannel::configured_log_level() {
  // An unset key reads as "ERROR"; an unknown name also falls back to kError.
  return level_named(conf().get_string("terminal_log_level", "ERROR")).value_or(log::Level::kError);
}

Result<void> TerminalChannel::startup() {
  log::set_console_level(configured_log_level());
  if (!options_.on_exit) {
    // However the process ends (end of input, Ctrl+C on the signal thread): the terminal's
    // settings are restored first (registered below, so it runs before this), then the farewell.
    add_exit_action([] {
      std::fputs("\nExiting...\n", stdout);
      std::fflush(stdout);
    });
  }
  // Only the real standard input is a terminal whose settings are ours to restore.
  if (options_.in == nullptr) install_terminal_guard(style_.enabled());
  report_startup_success();

  print("\nPlease input your question:\nUser: ");
  std::string line;
  // Numbering starts at 1 and serves as both message id and request id.
  for (int number = 1;; ++number) {
    out_.flush();
    // End of input or a stream failure ends the loop, and shut_down follows.
    if (!std::getline(in_, line)) break;
    handle_line(number, std::move(line));
  }
  shut_down();
  return {};
}

void TerminalChannel::handle_line(int number, std::string line) {
  // Drops the carriage return that CRLF input leaves at the end of the line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8::is_valid(line)) {
    LOG_WARNING("[Terminal] line {} is not valid UTF-8; invalid bytes were replaced", number);
    line = utf8::to_valid(line);
  }
  const std::vector<std::string> prefixes = single_chat_prefixes();
  bool matched = false;
  for (const std::string& prefix : prefixes) {
    // rfind at position 0 is a starts-with test. With prefixes {"bot"}, "hi" becomes "bothi": the
    // first prefix is prepended without a separator. An empty list prepends nothing.
    if (line.rfind(prefix, 0) == 0) {
      matched = true;
      break;
    }
  }
  if (!matched && !prefixes.empty()) line = prefixes.front() + line;

  ContextKeys keys;
  keys.msg = std::make_shared<TerminalMessage>(number, line);
  Result<std::shared_ptr<Context>> composed =
      compose_context(ContextType::TEXT, line, std::move(keys));
  // An error is logged; a successful but null context (the rules declined the text) is not. Both
  // print the not-handled notice and a new prompt.
  if (!composed || !*composed) {
    if (!composed)
      LOG_WARNING("[Terminal] line {} not handled: {}", number, composed.error().message);
    print(i18n::t("（这条消息没有被处理）", "(This message was not handled.)") + "\nUser: ");
    return;
  }
  std::shared_ptr<Context> context = *composed;
  const std::string request_id = std::to_string(number);
  context->keys()->isgroup = false;
  // send looks the renderer up by this id.
  context->keys()->request_id = request_id;
  auto renderer = std::make_shared<TerminalAgentRenderer>(out_, style_);
  {
    std::lock_guard lock(renderers_mu_);
    renderers_[request_id] = renderer;
  }
  context->keys()->on_event = [renderer](const std::string& type, const json& data) {
    renderer->handle_event(type, data);
  };
  // A dropped turn's renderer is removed here and the notice printed, so the map does not keep it.
  if (produce(context) == ProduceResult::kDropped) {
    {
      std::lock_guard lock(renderers_mu_);
      renderers_.erase(request_id);
    }
    print(i18n::t("（这条消息没有被处理）", "(This message was not handled.)") + "\nUser: ");
  }
}

void TerminalChannel::shut_down() {
  if (options_.on_exit) {
    // This path runs no exit actions, so styling is reset here before the farewell.
    if (style_.enabled()) out_ << TerminalStyle::kReset;
    print("\nExiting...\n");
    options_.on_exit();
    return;
  }
  out_.flush();
  // Ends the process with status 0; the registered exit actions restore the terminal and print the
  // farewell.
  exit_process(0);  // the exit actions restore the terminal and say goodbye
}

void TerminalChannel::fail_callback(const std::string& queue_key, const Error& error,
                                    Context& context) {
  // The base handling runs first. The error then goes through send, which finishes the renderer
  // and prints a new prompt.
  ChatChannel::fail_callback(queue_key, error, context);
  send(Reply(ReplyType::ERROR, "❌ " + error.message), context);
}

Result<void> TerminalChannel::send(const Reply& reply, Context& context) {
  std::shared_ptr<TerminalAgentRenderer> renderer;
  {
    std::lock_guard lock(renderers_mu_);
    // A context without a request id looks up "" and usually finds no renderer, so it is treated
    // as not streamed.
    auto it = renderers_.find(context.keys()->request_id.value_or(""));
    if (it != renderers_.end()) {
      renderer = it->second;
      // Removed on lookup, so each renderer serves one reply.
      renderers_.erase(it);
    }
  }
  bool streamed = false;
  bool answer_shown = false;
  if (renderer) {
    // Read before finish(), which may still print closing newlines.
    streamed = renderer->has_printed();
    answer_shown = renderer->final_answer_shown();
    renderer->finish();
  }
  const std::string content = reply.content.value_or("");
  const ReplyType type = reply.type.value_or(ReplyType::TEXT);
  // Example: the run streamed its answer, so only a newline is printed. It printed only tool
  // lines, so the content follows them. It printed nothing, so "Agent:" and the content are
  // printed.
  if (type == ReplyType::IMAGE) {
    if (!streamed) print("\nAgent: \n");
    // The content bytes are checked as a picture and written verbatim with mode 0600; only the
    // file path is printed.
    Result<std::string> saved = tmp_file("terminal_image_", ".png");
    if (saved && verify_image(content) &&
        write_text_atomic(*saved, content, WriteOptions{NewlineMode::kVerbatim, 0600})) {
      print("<IMAGE> " + *saved + "\n");
    } else {
      LOG_WARNING("[Terminal] picture not shown: {}", "not a readable picture");
      print("Image unavailable\n");
    }
  } else if (type == ReplyType::IMAGE_URL) {
    if (!streamed) print("\nAgent: \n");
    if (Result<void> shown = show_remote_image(content); !shown) {
      LOG_WARNING("[Terminal] remote image unavailable: {}", error_code_name(shown.error().code));
      print("Image unavailable\n");
    }
  } else if (streamed && (answer_shown || content.empty())) {
    print("\n");
  } else if (streamed) {
    // The run printed its progress (tool lines) but not this answer.
    print(content + "\n");
  } else {
    print("\nAgent: \n" + content + "\n");
  }
  print("\nUser: ");
  return {};
}

Result<void> TerminalChannel::show_remote_image(const std::string& url) {
  // Only http and https addresses are fetched.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return fail(ErrorCode::kInvalidArgument, "not a downloadable address");
  }
  // The address comes from a model's answer: it goes through the outbound URL guard.
  strict_url_guard guarded({});
  DownloadOptions options;
  options.max_bytes = kRemoteImageBytes;
  options.connect_timeout = std::chrono::seconds(5);
  options.read_timeout = std::chrono::seconds(15);
  options.max_seconds = std::chrono::seconds(60);
  // A policy from the options replaces the process URL guard.
  options.guard = options_.url_policy != nullptr ? options_.url_policy : &url_guard();
  Result<std::string> bytes = download_bytes(url, options);
  if (!bytes) return fail(bytes.error());
  Result<std::pair<int, int>> size = verify_image(*bytes, kRemoteImagePixels);
  if (!size) return fail(size.error());
  // The URL is printed only after the download and the picture check both succeed.
  print(url + "\n");
  return {};
}

}  // namespace kiv

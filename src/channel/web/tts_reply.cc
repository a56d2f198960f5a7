// The console's spoken replies: the voice-reply mode, the speech-provider readiness test, the
// publishing of an audio file into an agent's upload folder, and the synthesis threads that speak
// a streamed text reply after its `done`.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "bridge/bridge.h"
#include "channel/web/api/voice_routes.h"
#include "channel/web/core/multipart.h"
#include "channel/web/core/tts_audio.h"
#include "channel/web/core/upload_helpers.h"
#include "channel/web/web_channel.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/runtime_identity.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;

// The speech vendors whose API key makes a speech provider usable, in the order they are looked
// at, each with the setting that holds its key.
struct SuggestedTtsProvider {
  std::string_view provider;
  std::string_view api_key_field;
};
constexpr std::array<SuggestedTtsProvider, 4> TTS_PROVIDERS_SUGGEST_ORDER = {{
    {"openai", "open_ai_api_key"},
    {"minimax", "minimax_api_key"},
    {"dashscope", "dashscope_api_key"},
    {"zentik", "zentik_api_key"},
}};

// How many fresh names a publish tries before giving up on a crowded folder.
constexpr int kReplyNameAttempts = 8;

// Reads a string setting with surrounding whitespace removed, so a value made only of spaces
// counts as unset; a missing setting gives "".
std::string stripped_setting(std::string_view key) {
  return std::string(utf8::strip_space(conf().get_string(key, "")));
}

}  // namespace

// The always setting wins: with both always_reply_voice and voice_reply_voice true the mode is
// "always". With neither true it is "off".
std::string WebChannel::resolve_voice_reply_mode() {
  if (conf().get_bool("always_reply_voice", false)) return "always";
  if (conf().get_bool("voice_reply_voice", false)) return "voice_if_voice";
  return "off";
}

// Delegates to the free function, so the channel and other callers share one readiness test.
bool WebChannel::tts_provider_ready() { return web::tts_provider_ready(); }

std::string WebChannel::publish_tts_audio(const std::string& audio_path,
                                          const std::string& agent_id) {
  return web::publish_tts_audio(audio_path, agent_id);
}

// Ready when text_to_voice names a provider, or when any listed vendor key is set to something
// other than the two placeholder spellings. For example, a minimax_api_key of "  abc " strips to
// "abc" and makes it ready, while "YOUR API KEY" does not; any_of stops at the first usable key.
bool tts_provider_ready() {
  if (!stripped_setting("text_to_voice").empty()) return true;
  return std::any_of(TTS_PROVIDERS_SUGGEST_ORDER.begin(), TTS_PROVIDERS_SUGGEST_ORDER.end(),
                     [](const SuggestedTtsProvider& suggested) {
                       const std::string key = stripped_setting(suggested.api_key_field);
                       return !key.empty() && key != "YOUR API KEY" && key != "YOUR_API_KEY";
                     });
}

// Moves the synthesised file into the agent's upload folder under a fresh timestamped name and
// returns its uploads link. Every failure is logged and gives "", so callers test for an empty
// string rather than catch.
std::string publish_tts_audio(const std::string& audio_path, const std::string& agent_id) {
  try {
    std::error_code ec;
    // A link is not followed: what lands in a served folder is the provider's own file.
    if (audio_path.empty() || !fs::is_regular_file(fs::symlink_status(audio_path, ec))) {
      LOG_WARNING("[WebChannel] publish_tts_audio missing source: '{}'", audio_path);
      return "";
    }
    // Fails for an unknown or disabled agent, or for a folder that cannot be created; the throw
    // lands in the shared catch below.
    Result<fs::path> upload_dir = get_upload_dir(agent_id);
    if (!upload_dir) throw std::runtime_error(upload_dir.error().message);
    // The source's lower-cased extension is kept so the published file keeps its kind; a name with
    // no extension, such as "speech", is published as .mp3.
    std::string extension = upload_extension(fs::path(audio_path).filename().string());
    if (extension.empty()) extension = ".mp3";

    UploadedFile source;
    source.stored_path = audio_path;
    // The store refuses to overwrite, so a name collision shows up as EEXIST and another
    // timestamped name is tried. The loop throws after kReplyNameAttempts (8) collisions, or at
    // once on any other error.
    for (int attempt = 1;; ++attempt) {
      const std::string name = timestamped_audio_name("voice_reply_", extension);
      const fs::path target = *upload_dir / name;
      Result<void> moved = store_uploaded_file(source, target, /*replace=*/false);
      if (moved) {
        LOG_DEBUG("[WebChannel] TTS audio moved: {} -> {}", audio_path, target.string());
        return uploads_link(name, agent_id);
      }
      if (moved.error().sys_errno != EEXIST || attempt >= kReplyNameAttempts)
        throw std::runtime_error(moved.error().message);
    }
  } catch (const std::exception& e) {
    LOG_WARNING("[WebChannel] publish_tts_audio failed: {}", e.what());
  } catch (...) {
    LOG_WARNING("[WebChannel] publish_tts_audio failed: unknown error");
  }
  return "";
}

// Starts a background synthesis for a finished reply when the voice mode, the input kind and the
// provider allow it. Returns true only when a thread was started; refusals, including the thread
// cap, are logged at debug level and give false.
bool WebChannel::maybe_dispatch_auto_tts(const std::string& request_id,
                                         const std::string& session_id, const std::string& text,
                                         const Context& context) {
  try {
    const std::string mode = resolve_voice_reply_mode();
    if (mode == "off") return false;
    if (mode == "voice_if_voice" && !context.get("is_voice_input", false)) return false;
    if (!tts_provider_ready()) return false;
    const std::string agent_id = context.get("agent_id", "");

    std::vector<TtsThread> finished;  // declared first: joined after the lock is released
    std::lock_guard lock(tts_mu_);
    // Threads whose flag is set have finished their body. They are moved into `finished` so their
    // jthreads join in its destructor after the lock is released, and only running threads count
    // against kMaxTtsThreads.
    auto running_end = std::partition(tts_threads_.begin(), tts_threads_.end(),
                                      [](const TtsThread& t) { return !t.finished->load(); });
    std::move(running_end, tts_threads_.end(), std::back_inserter(finished));
    tts_threads_.erase(running_end, tts_threads_.end());
    if (tts_threads_.size() >= kMaxTtsThreads)
      throw std::runtime_error(
          fmt::format("{} syntheses are running already", tts_threads_.size()));

    // Shared by the thread and its tts_threads_ entry, so a later dispatch can tell the thread has
    // ended without joining it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread continues the run that produced the reply: it runs in that run's context.
    auto body = wrap([this, done, request_id, session_id, text, agent_id] {
      synthesize_tts_async(request_id, session_id, text, agent_id);
      done->store(true);
    });
    tts_threads_.reserve(tts_threads_.size() + 1);  // the push below cannot fail after the start
    tts_threads_.push_back(
        TtsThread{std::jthread([body = std::move(body)]() mutable { body(); }), done});
    return true;
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] auto-tts dispatch skipped: {}", e.what());
  } catch (...) {
    LOG_DEBUG("[WebChannel] auto-tts dispatch skipped: unknown error");
  }
  return false;
}

// Runs on a synthesis thread. It asks the bridge for speech, publishes the audio, records its link
// on the session's last assistant message and pushes a voice_attach event to the request's SSE
// log. Whatever happens before, it then tries to publish stream_end so the client stops waiting.
void WebChannel::synthesize_tts_async(const std::string& request_id, const std::string& session_id,
                                      const std::string& text, const std::string& agent_id) {
  try {
    [&] {
      // A bridge given to the channel takes precedence over the process-wide one.
      Bridge& bridge = bridge_ ? *bridge_ : get_bridge();
      Result<Reply> reply = bridge.fetch_text_to_voice(text);
      if (!reply) throw std::runtime_error(reply.error().message);
      // A reply that is not voice, or whose content is missing or empty, has no file to publish;
      // the lambda returns and only stream_end follows.
      if (reply->type != ReplyType::VOICE || reply->content.value_or("").empty()) {
        LOG_WARNING("[WebChannel] TTS produced no audio for request {}: reply={}", request_id,
                    reply->to_string());
        return;
      }
      const std::string url = publish_tts_audio(*reply->content, agent_id);
      if (url.empty()) {
        LOG_WARNING("[WebChannel] TTS publish failed for request {}", request_id);
        return;
      }

      // Persisting the link is best effort: a failure is logged at debug level, and the live event
      // is still pushed.
      try {
        auto registry = get_agent_registry();
        if (!registry) throw std::runtime_error(registry.error().message);
        auto profile = (*registry)->get(agent_id);
        if (!profile) throw std::runtime_error(profile.error().message);
        const nlohmann::json extras = {{"audio", {{"url", url}, {"kind", "tts"}}}};
        if (!get_conversation_store(profile->workspace)
                 ->attach_extras_to_last_assistant(session_id, extras))
          throw std::runtime_error("no assistant message to attach the audio to");
      } catch (const std::exception& e) {
        LOG_DEBUG("[WebChannel] tts persist skipped: {}", e.what());
      }

      // The log can be gone when synthesis outlasts the stream; the audio link then survives only
      // in the stored conversation, if persisting succeeded.
      std::shared_ptr<SseEventLog> log = event_logs().get(request_id);
      if (!log) {
        LOG_WARNING("[WebChannel] TTS ready but SSE stream already closed for request {} (url={})",
                    request_id, url);
        return;
      }
      nlohmann::ordered_json event;
      event["type"] = "voice_attach";
      event["url"] = url;
      event["request_id"] = request_id;
      event["timestamp"] = unix_now();
      log->publish(event);
      LOG_INFO("[WebChannel] TTS voice_attach pushed for request {}: {}", request_id, url);
    }();
  } catch (const std::exception& e) {
    LOG_WARNING("[WebChannel] TTS synthesis failed: {}", e.what());
  } catch (...) {
    LOG_WARNING("[WebChannel] TTS synthesis failed: unknown error");
  }
  try {
    // Refused harmlessly when the log is gone or already complete.
    event_logs().publish(request_id, nlohmann::ordered_json{{"type", "stream_end"}});
  } catch (const std::exception& e) {
    LOG_WARNING("[WebChannel] TTS stream end not published for request {}: {}", request_id,
                e.what());
  }
}

}  // namespace kiv::web

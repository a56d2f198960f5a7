/*
 * Serves the two voice routes: speech to text takes a recording from a multipart form, stores it
 * in the agent's upload folder under a "voice_input_" name and asks the Bridge to transcribe it;
 * text to speech sends a JSON body's text to the Bridge, publishes the audio and can attach its
 * link to a stored assistant message. Both run inside guarded, so an exception becomes a logged
 * error answer and each route replies HTTP 200 with JSON. voice_input_extension,
 * timestamped_audio_name and uploads_link build the stored name and link that the speech-to-text
 * path answers with.
 */
#include "channel/web/api/voice_routes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "agent/memory/conversation_store.h"
#include "agent/registry.h"
#include "bridge/bridge.h"
#include "channel/web/core/json_answer.h"
#include "channel/web/core/multipart.h"
#include "channel/web/core/roster.h"
#include "channel/web/core/route_table.h"
#include "channel/web/core/tts_audio.h"
#include "channel/web/core/upload_helpers.h"
#include "common/log.h"
#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// How many fresh names storing a recording tries before giving up on a crowded folder.
constexpr int kVoiceNameAttempts = 8;
// A recording sent as a plain form value (no file name) carries this name.
constexpr std::string_view kDefaultRecordingName = "recording.webm";

using web::error_json;
// The error answer that also carries the recording's link, so the page can still play the
// recording back after a failed transcription; the one-argument web::error_json stays usable
// beside it.
std::string error_json(std::string_view message, const std::string& audio_url) {
  ordered_json body;
  body["status"] = "error";
  body["message"] = std::string(message);
  body["audio_url"] = audio_url;
  return dump_json(body);
}

// Writes `bytes` to a new file at `path` (never through a link, never over an existing file: that
// fails with sys_errno EEXIST). A failed write leaves no file behind.
Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  // Each write is retried on EINTR. A close error counts only when no write failed before it and
  // it is not EINTR; after any error the partly written file is unlinked.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return fail(errno_error("Cannot create " + path.string(), err));
  }
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(errno_error("Cannot write " + path.string(), err));
  }
  return {};
}

// Stores the recording (a spooled file part, or the bytes of a plain value) in `upload_dir` under
// a fresh "voice_input_" name; answers the name.
Result<std::string> store_recording(UploadedFile* part, const std::string& bytes,
                                    const fs::path& upload_dir, std::string_view extension) {
  // A spooled part is moved with replace off, a plain value is written as a new file; like a
  // generated upload name, only EEXIST retries, at most eight times. Names combine the second with
  // a random 0 to 9999, so two recordings in one second collide only if the number repeats.
  for (int attempt = 1;; ++attempt) {
    std::string name = timestamped_audio_name("voice_input_", extension);
    Result<void> stored = part ? store_uploaded_file(*part, upload_dir / name, /*replace=*/false)
                               : write_new_file(upload_dir / name, bytes);
    if (stored) return name;
    if (stored.error().sys_errno != EEXIST || attempt >= kVoiceNameAttempts)
      return fail(stored.error());
  }
}

std::string asr_answer(HttpRequest& request, Bridge& bridge) {
  const SpoolDirPicker spool_dir = [&](const RequestFields& so_far) -> Result<fs::path> {
    return get_upload_dir(scoped_agent_id(request, so_far).value_or(""));
  };
  // The form may hold up to kDefaultMaxParts parts; parts are spooled in the upload folder of the
  // agent named by the fields read before them.
  Result<MultipartForm> parsed = multipart_lists(request, kDefaultMaxParts, spool_dir);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  MultipartForm& form = *parsed;
  const std::optional<std::string> agent = scoped_agent_id(request, form.fields);

  UploadedFile* part = first_file(form, "file");
  std::string bytes;
  std::string file_name;
  // A file part wins; a part without a file name is stored as "recording.webm". Otherwise the
  // first text value under "file" is passed to read_uploaded_file_bytes, and the bytes it answers
  // are stored under the default name.
  if (part) {
    file_name = part->filename.empty() ? std::string(kDefaultRecordingName) : part->filename;
  } else if (auto it = form.fields.find("file"); it != form.fields.end() && !it->second.empty()) {
    Result<std::string> read = read_uploaded_file_bytes(std::string_view(it->second.front()));
    if (!read) throw std::runtime_error(read.error().message);
    bytes = std::move(*read);
    file_name = kDefaultRecordingName;
  } else {
    return error_json("no audio file");
  }

  Result<fs::path> upload_dir = get_upload_dir(agent.value_or(""));
  if (!upload_dir) throw std::runtime_error(upload_dir.error().message);
  Result<std::string> name =
      store_recording(part, bytes, *upload_dir, voice_input_extension(file_name));
  if (!name) throw std::runtime_error(name.error().message);
  const fs::path stored = *upload_dir / *name;
  // The link carries the agent only when the request named one, since an empty agent_id adds no
  // query.
  const std::string audio_url = uploads_link(*name, agent.value_or(""));
  LOG_INFO("[VoiceAsrHandler] recording stored: {}", stored.string());

  // The recording stays whatever the outcome, so that the page can play it back.
  Result<std::optional<Reply>> reply = bridge.fetch_voice_to_text(stored.string());
  // A Bridge error is thrown and answered by guarded without the link; no reply, or a reply that
  // is not TEXT, answers an error with the link; a TEXT reply answers its content, which may be
  // empty.
  if (!reply) throw std::runtime_error(reply.error().message);
  if (!*reply) return error_json("ASR returned no reply", audio_url);
  const Reply& answer = **reply;
  const std::string content = answer.content.value_or("");
  if (answer.type != ReplyType::TEXT)
    return error_json(content.empty() ? std::string("ASR failed") : content, audio_url);
  ordered_json body;
  body["status"] = "success";
  body["text"] = content;
  body["audio_url"] = audio_url;
  return dump_json(body);
}

// The whole number of at least 0 that `value` is; none for anything else (booleans, texts,
// fractions, negatives).
std::optional<int64_t> message_seq_of(const nlohmann::json& value) {
  // Examples: 5 gives 5; -1 gives none; an unsigned value above the int64_t maximum gives none;
  // 3.0 is stored as a floating number, so it gives none as well.
  if (value.is_number_unsigned()) {
    const uint64_t seq = value.get<uint64_t>();
    if (seq > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(seq);
  }
  if (value.is_number_integer()) {
    const int64_t seq = value.get<int64_t>();
    if (seq >= 0) return seq;
  }
  return std::nullopt;
}

// A missing key or a value that is not a string both give an empty text.
std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The store and the captured state of the assistant message the audio is meant for.
struct AttachTarget {
  std::shared_ptr<ConversationStore> store;
  AssistantSnapshot snapshot;
};

Result<std::optional<AttachTarget>> attach_target(const std::string& agent_id,
                                                  const std::string& session_id, int64_t seq) {
  // Registry and profile errors are returned; a store that finds no such assistant message answers
  // an empty optional, meaning there is nothing to attach to.
  auto registry = get_agent_registry();
  if (!registry) return fail(registry.error());
  auto profile = (*registry)->get(agent_id);
  if (!profile) return fail(profile.error());
  std::shared_ptr<ConversationStore> store = get_conversation_store(profile->workspace);
  auto snapshot = store->get_assistant_message_snapshot(session_id, seq);
  if (!snapshot) return fail(snapshot.error());
  if (!*snapshot) return std::optional<AttachTarget>();
  return std::optional<AttachTarget>(AttachTarget{std::move(store), **snapshot});
}

std::string tts_answer(const std::string& body, Bridge& bridge) {
  nlohmann::json data = nlohmann::json::parse(body, nullptr, false);
  // A body that does not parse, or is not an object, is read as an empty object and so answers
  // "empty text".
  if (data.is_discarded() || !data.is_object()) data = nlohmann::json::object();
  const std::string text(utf8::strip_space(text_or_empty(data, "text")));
  if (text.empty()) return error_json("empty text");
  if (!tts_provider_ready()) return error_json("tts not configured");
  const std::string session_id = text_or_empty(data, "session_id");
  const std::string agent_id = text_or_empty(data, "agent_id");
  const auto seq_it = data.find("message_seq");
  const std::optional<int64_t> seq = seq_it == data.end() ? std::nullopt : message_seq_of(*seq_it);

  // Captured before the synthesis: the audio is attached only if the message is still this one
  // when the audio is ready.
  std::optional<AttachTarget> target;
  // A snapshot is taken only for a non-empty session and a valid seq; if taking it fails, the
  // failure is logged at debug level and synthesis goes ahead without attaching.
  if (!session_id.empty() && seq) {
    auto taken = attach_target(agent_id, session_id, *seq);
    if (taken)
      target = std::move(*taken);
    else
      LOG_DEBUG("[VoiceTtsHandler] snapshot skipped: {}", taken.error().message);
  }

  Result<Reply> reply = bridge.fetch_text_to_voice(text);
  if (!reply) throw std::runtime_error(reply.error().message);
  const std::string content = reply->content.value_or("");
  // Success needs a VOICE reply with content; that content goes to publish_tts_audio, and an empty
  // link from it answers "publish failed".
  if (reply->type != ReplyType::VOICE || content.empty())
    return error_json(content.empty() ? std::string("tts failed") : content);
  const std::string url = publish_tts_audio(content, agent_id);
  if (url.empty()) return error_json("publish failed");

  if (target) {
    // The extras have the shape {"audio": {"url": <link>, "kind": "tts"}}, passed with the earlier
    // snapshot so the store can compare the message.
    const nlohmann::json extras = {{"audio", {{"url", url}, {"kind", "tts"}}}};
    // The store logs its own failures and leaves a message that changed meanwhile alone.
    target->store->attach_extras_to_assistant(session_id, *seq, extras, target->snapshot);
  }
  ordered_json answer;
  answer["status"] = "success";
  answer["audio_url"] = url;
  return dump_json(answer);
}

// Runs a route's work so that nothing it throws escapes; a failure answers its text.
template <typename Fn>
std::string guarded(std::string_view tag, Fn&& fn) {
  // A std::exception answers its own what() text; anything else answers "unknown error". Both are
  // logged under the route's tag.
  try {
    return fn();
  } catch (const std::exception& e) {
    LOG_ERROR("[{}] failed: {}", tag, e.what());
    return error_json(e.what());
  } catch (...) {
    LOG_ERROR("[{}] failed: unknown error", tag);
    return error_json("unknown error");
  }
}

}  // namespace

std::string voice_input_extension(std::string_view file_name) {
  // Only extensions listed in VOICE_INPUT_EXTENSIONS are kept; anything else, including a name
  // with no extension, becomes ".webm".
  const std::string extension = upload_extension(file_name);
  const bool kept = std::find(VOICE_INPUT_EXTENSIONS.begin(), VOICE_INPUT_EXTENSIONS.end(),
                              extension) != VOICE_INPUT_EXTENSIONS.end();
  return kept ? extension : ".webm";
}

std::string timestamped_audio_name(std::string_view prefix, std::string_view extension) {
  // The name is the prefix, the local time as 14 digits (year to second), "_", a number from 0 to
  // 9999 without padding, then the extension, e.g. "voice_input_<14 digits>_7.webm". Each thread
  // seeds its own generator once.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
  thread_local std::mt19937 rng{std::random_device{}()};
  const int number = std::uniform_int_distribution<int>(0, 9999)(rng);
  return fmt::format("{}{}_{}{}", prefix, stamp, number, extension);
}

std::string uploads_link(std::string_view name, std::string_view agent_id) {
  std::string link = "/uploads/" + percent_encode(name);
  if (!agent_id.empty()) link += "?agent_id=" + percent_encode(agent_id);
  return link;
}

std::string voice_asr(HttpRequest& request, Bridge& bridge) {
  return guarded("VoiceAsrHandler", [&] { return asr_answer(request, bridge); });
}

std::string voice_tts(const std::string& body, Bridge& bridge) {
  return guarded("VoiceTtsHandler", [&] { return tts_answer(body, bridge); });
}

std::vector<Route> voice_routes(Bridge* bridge) {
  // A null bridge is resolved with get_bridge() on every request. ASR streams its multipart body,
  // while TTS needs the whole body read before the handler runs.
  auto asr = [bridge](HttpRequest& request, HttpResponse& response) {
    response.json(200, voice_asr(request, bridge ? *bridge : get_bridge()));
  };
  auto tts = [bridge](HttpRequest& request, HttpResponse& response) {
    response.json(200, voice_tts(request.body, bridge ? *bridge : get_bridge()));
  };
  return {
      {"POST", "/api/voice/asr", asr, SignIn::kRequired, BodyMode::kStream},
      {"POST", "/api/voice/tts", tts, SignIn::kRequired, BodyMode::kWhole},
  };
}

void register_voice_routes(RouteTable& table, Bridge* bridge) {
  table.add_or_log(voice_routes(bridge));
}

}  // namespace kiv::web

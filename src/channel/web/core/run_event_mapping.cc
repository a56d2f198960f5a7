/*
 * Turns an agent run's events and its replies into the JSON events the web page reads, and
 * rewrites relative image references in reply text into file links. RunEventMapper::map takes one
 * event type and payload at a time and keeps state across calls (reasoning characters sent,
 * whether the truncation notice went out, errors seen), so a mapper is fed one request's events in
 * order. map_stream_reply and map_poll_reply shape a Reply for the stream or the poll, calling the
 * optional ReplyServices callbacks for the working folder and message sequence numbers. Each
 * mapping catches exceptions, logs them and yields an empty result instead of throwing.
 */
#include "channel/web/core/run_event_mapping.h"

// PCRE2 needs the code unit width defined before its header; 8 selects the byte API used on UTF-8
// text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/i18n.h"
#include "common/log.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "message/turn_events.h"

namespace kiv::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One shared empty object, built once, so a payload that is not an object can still be read with
// field() without building a new value each time.
const json& empty_object() {
  static const json value = json::object();
  return value;
}

// A value as the front end should read it when it is not text already.
std::string as_text(const json& value) {
  // Strings pass through, null becomes "" so callers' emptiness checks treat it as missing, and
  // anything else is dumped compactly with invalid UTF-8 replaced rather than thrown: 42 gives
  // "42", {"a":1} gives {"a":1}.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Follows loose truthiness: null, false, zero, "" and empty arrays or objects are false; the
// string "0" is true because it is not empty.
bool truthy(const json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// A missing key yields a reference to a static null, so callers can chain reads without checking
// for presence.
const json& field(const json& data, const char* key) {
  static const json null_value;
  auto it = data.find(key);
  return it == data.end() ? null_value : *it;
}

// The text of `key`, or `fallback` when it is missing, null or empty.
std::string text_or(const json& data, const char* key, std::string_view fallback) {
  // Only an empty text falls back: a value of 0 becomes "0" and is kept.
  std::string text = as_text(field(data, key));
  return text.empty() ? std::string(fallback) : text;
}

// Only a missing or null value is replaced; false, 0 and "" are kept as they are, and the result
// is a copy.
json value_or(const json& data, const char* key, json fallback) {
  const json& value = field(data, key);
  return value.is_null() ? fallback : value;
}

// A string counts only when it parses to its end: "1.5" gives 1.5, "1.5s" and "abc" give 0.
double number_or_zero(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      size_t used = 0;
      const std::string& text = value.get_ref<const std::string&>();
      double parsed = std::stod(text, &used);
      if (used == text.size()) return parsed;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// Non-finite values become 0 so the event stays valid JSON; 2.346 gives 2.35.
double round2(double value) {
  if (!std::isfinite(value)) return 0;
  return std::round(value * 100.0) / 100.0;
}

// `text` cut to `limit` characters followed by "…" when it is longer.
std::string cut_with_ellipsis(const std::string& text, size_t limit) {
  // Length and cut are in UTF-8 characters, so the result has limit+1 characters: "abcdef" with
  // limit 3 gives "abc…".
  if (utf8::length(text) <= limit) return text;
  return std::string(utf8::prefix(text, limit)) + "…";
}

// "a/b.txt" gives "b.txt", a path without '/' is returned whole, and a trailing '/' gives "".
std::string last_component(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_blank(std::string_view text) { return utf8::strip_space(text).empty(); }

bool is_remote_url(std::string_view text) {
  return starts_with_ascii_ci(text, "http://") || starts_with_ascii_ci(text, "https://");
}

// A missing callback or one that throws gives null, so one failing preview does not drop the whole
// event.
json preview_or_null(const PreviewUrlFn& preview_url, const std::string& path) {
  if (!preview_url) return nullptr;
  try {
    return preview_url(path);
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] preview link failed for {}: {}", path, e.what());
    return nullptr;
  }
}

// The shape shared by done, cancelled and phase events.
json timed_event(std::string_view type, std::string content, const std::string& request_id,
                 double timestamp) {
  return json{{"type", type},
              {"content", std::move(content)},
              {"request_id", request_id},
              {"timestamp", timestamp}};
}

// ---- relative media ---------------------------------------------------------------------------

struct Pattern {
  // Null when compiling failed; rewrite_with then returns the text unchanged.
  pcre2_code* code = nullptr;
  int ref_group = 0;  // the capture group that holds the reference
};

// PCRE2_MATCH_INVALID_UTF lets matching run on text holding invalid UTF-8 instead of failing; a
// compile failure is logged and yields null.
pcre2_code* compile(const char* pattern, uint32_t flags) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   flags | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                                   &offset, nullptr);
  if (code == nullptr) LOG_ERROR("[WebChannel] media pattern failed to compile ({})", error);
  return code;
}

const Pattern& markdown_image_pattern() {
  // Markdown images with an optional quoted title; group 1 is the reference, which holds no space
  // or ')': ![x](img/a.png "t") captures img/a.png. Compiled once, on first use.
  static const Pattern pattern{compile(R"(!\[[^\]]*\]\(([^)\s]+)\s*(?:"[^"]*")?\s*\))", 0), 1};
  return pattern;
}

const Pattern& html_image_pattern() {
  // An <img> tag's quoted src, any letter case; group 1 is the value inside the quotes.
  static const Pattern pattern{compile(R"(<img\b[^>]*?src=["']([^"']+)["'])", PCRE2_CASELESS), 1};
  return pattern;
}

// Rejects anything with a URL scheme ("http:", "data:", and a one-letter drive such as "C:"),
// paths starting with '/' or '~', and "C:\" forms: "img/a.png" passes, "mailto:x" does not.
bool is_relative_reference(std::string_view ref) {
  if (ref.empty()) return false;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (is_alpha(ref[0])) {
    size_t i = 1;
    while (i < ref.size() && (is_alpha(ref[i]) || is_digit(ref[i]) || ref[i] == '+' ||
                              ref[i] == '.' || ref[i] == '-')) {
      ++i;
    }
    if (i < ref.size() && ref[i] == ':') return false;  // a URL scheme (or a drive letter)
  }
  if (ref[0] == '/' || ref[0] == '~') return false;  // also "//"
  if (ref.size() >= 3 && is_alpha(ref[0]) && ref[1] == ':' && (ref[2] == '/' || ref[2] == '\\')) {
    return false;
  }
  return true;
}

// The file link for a reference, or nothing when it must stay as it is.
std::optional<std::string> resolve_reference(std::string_view raw, const fs::path& root) {
  std::string_view ref = utf8::strip_space(raw);
  if (!is_relative_reference(ref)) return std::nullopt;
  size_t cut = ref.find_first_of("?#");
  if (cut != std::string_view::npos) ref = ref.substr(0, cut);
  if (ref.empty()) return std::nullopt;
  std::error_code ec;
  // canonical() follows links and fails when the target does not exist, so only existing files get
  // links.
  fs::path target = fs::canonical(root / fs::path(std::string(ref)), ec);
  if (ec) return std::nullopt;
  const std::string root_text = root.string();
  const std::string target_text = target.string();
  // The prefix must end at a path separator, so /ws-other is not taken as inside /ws, and the root
  // itself does not count as inside.
  const bool inside = target_text.size() > root_text.size() &&
                      target_text.compare(0, root_text.size(), root_text) == 0 &&
                      (root_text.back() == '/' || target_text[root_text.size()] == '/');
  if (!inside) return std::nullopt;
  if (!fs::is_regular_file(target, ec) || ec) return std::nullopt;
  return file_link(target_text);
}

// Copies the text between matches and replaces only the captured reference span; `copied` is how
// far the input has been written to `out`.
std::string rewrite_with(const Pattern& pattern, const std::string& text, const fs::path& root) {
  if (pattern.code == nullptr || text.empty()) return text;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern.code, nullptr);
  if (match == nullptr) return text;
  std::string out;
  size_t copied = 0;
  size_t start = 0;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    int rc = pcre2_match(pattern.code, subject, text.size(), start, 0, match, nullptr);
    // A negative code is also the normal end when no further match exists.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match);
    const size_t match_end = ov[1];
    const size_t ref_begin = ov[2 * pattern.ref_group];
    const size_t ref_end = ov[2 * pattern.ref_group + 1];
    if (ref_begin != PCRE2_UNSET && ref_end != PCRE2_UNSET) {
      if (auto link = resolve_reference(
              std::string_view(text).substr(ref_begin, ref_end - ref_begin), root)) {
        // The text before the reference, up to where the last copy stopped.
        out.append(text, copied, ref_begin - copied);
        out += *link;
        copied = ref_end;
      }
    }
    // Both patterns consume at least one character, so the search always moves on.
    start = match_end > ov[0] ? match_end : match_end + 1;
  }
  pcre2_match_data_free(match);
  // Nothing was replaced, so the input is returned without rebuilding it.
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// Only TEXT replies with content are rewritten, and only when a working-folder service exists; an
// unknown folder or any exception leaves the content as it was.
std::string rewrite_reply_text(const Reply& reply, const std::string& content,
                               const ReplyFacts& facts, const ReplyServices& services) {
  if (reply.type != ReplyType::TEXT || content.empty() || !services.workspace_root) {
    return content;
  }
  try {
    Result<std::string> root = services.workspace_root(facts.session_id, facts.agent_id);
    if (!root) {
      LOG_DEBUG("[WebChannel] working folder unknown for {}: {}", facts.request_id,
                root.error().message);
      return content;
    }
    return rewrite_relative_media(content, *root);
  } catch (const std::exception& e) {
    LOG_DEBUG("[WebChannel] media rewrite failed for {}: {}", facts.request_id, e.what());
    return content;
  }
}

// user_seq, bot_seq and usage come from fetch_pair_seqs; a missing service, a throw or a
// non-object result leaves all three null.
json done_with_seqs(std::string content, const ReplyFacts& facts, const ReplyServices& services) {
  json seqs;
  if (services.fetch_pair_seqs) {
    try {
      seqs = services.fetch_pair_seqs(facts.session_id, facts.context_agent_id);
    } catch (const std::exception& e) {
      LOG_DEBUG("[WebChannel] _fetch_latest_pair_seqs failed: {}", e.what());
    }
  }
  if (!seqs.is_object()) seqs = json::object();
  json event = timed_event("done", std::move(content), facts.request_id, facts.timestamp);
  event["user_seq"] = value_or(seqs, "user_seq", nullptr);
  event["bot_seq"] = value_or(seqs, "bot_seq", nullptr);
  event["usage"] = value_or(seqs, "usage", nullptr);
  return event;
}

}  // namespace

// '/' is left unencoded so the path keeps its separators.
std::string percent_encode_path(std::string_view path) { return percent_encode(path, "/"); }

std::string file_link(std::string_view path) {
  return "/api/file?path=" + percent_encode_path(path);
}

// Null when the payload has no path; rel_path and file_name default to the path's last component,
// kind to "file" and size to 0.
json build_artifact_payload(const json& data, const PreviewUrlFn& preview_url) {
  const json& d = data.is_object() ? data : empty_object();
  const std::string path = as_text(field(d, "path"));
  if (path.empty()) return nullptr;
  const std::string name = last_component(path);
  return json{{"type", "artifact"},
              {"abs_path", path},
              {"rel_path", text_or(d, "rel_path", name)},
              {"file_name", text_or(d, "file_name", name)},
              {"kind", text_or(d, "kind", "file")},
              {"previewable", truthy(field(d, "previewable"))},
              {"size", value_or(d, "size", 0)},
              {"raw_url", file_link(path)},
              {"preview_url", preview_or_null(preview_url, path)}};
}

// The folder is made canonical first, so resolve_reference compares real paths; the Markdown pass
// runs before the HTML pass, and an empty text or folder, or a folder that cannot be resolved,
// leaves the text unchanged.
std::string rewrite_relative_media(std::string_view content, std::string_view working_folder) {
  std::string text(content);
  if (text.empty() || working_folder.empty()) return text;
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(std::string(working_folder)), ec);
  if (ec) return text;
  text = rewrite_with(markdown_image_pattern(), text, root);
  return rewrite_with(html_image_pattern(), text, root);
}

// ---- run events -------------------------------------------------------------------------------

RunEventMapper::RunEventMapper(Options options) : options_(std::move(options)) {}

// The injected clock when set, else wall-clock seconds since the epoch as a double.
double RunEventMapper::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MappedRunEvent RunEventMapper::map(std::string_view type, const json& raw) {
  MappedRunEvent out;
  const json& data = raw.is_object() ? raw : empty_object();
  const std::string& request_id = options_.request_id;
  try {
    if (type == "reasoning_update") {
      std::string delta = as_text(field(data, "delta"));
      if (delta.empty()) return out;
      // With a cap of 100 and 95 characters already sent, a 10-character delta sends 5 and reaches
      // the cap; the next delta sends the truncation notice once, and later ones send nothing.
      if (reasoning_chars_ >= MAX_REASONING_STREAM_CHARS) {
        if (!reasoning_notice_sent_) {
          reasoning_notice_sent_ = true;
          out.events.push_back({{"type", "reasoning"},
                                {"content", "\n\n... [reasoning truncated for display] ..."}});
        }
        return out;
      }
      std::string piece(utf8::prefix(delta, MAX_REASONING_STREAM_CHARS - reasoning_chars_));
      reasoning_chars_ += utf8::length(piece);
      out.events.push_back({{"type", "reasoning"}, {"content", std::move(piece)}});
    } else if (type == "message_update") {
      std::string delta = as_text(field(data, "delta"));
      if (!delta.empty()) out.events.push_back({{"type", "delta"}, {"content", std::move(delta)}});
    } else if (type == "peer_message_start") {
      json event{{"type", "peer_start"}};
      // Each of the five keys is copied, as null when the payload lacks it.
      for (const char* key : {"card_id", "agent_id", "agent_name", "source_id", "source_name"}) {
        event[key] = field(data, key);
      }
      out.events.push_back(std::move(event));
    } else if (type == "peer_message_end") {
      out.events.push_back({{"type", "peer_end"},
                            {"card_id", field(data, "card_id")},
                            {"agent_id", field(data, "agent_id")},
                            {"status", text_or(data, "status", "done")}});
    } else if (type == "tool_retrieval") {
      json event{{"type", "tool_retrieval"}};
      for (const char* key :
           {"mode", "total_mcp_tools", "selected_mcp_tools", "builtin_tools", "top_k",
            "candidate_count", "selected_tools", "ranked_tools", "fallback_reason"}) {
        // Unlike peer_start, only keys the payload has are copied.
        if (data.contains(key)) event[key] = data.at(key);
      }
      out.events.push_back(std::move(event));
    } else if (type == "tool_execution_start") {
      out.events.push_back({{"type", "tool_start"},
                            {"tool_call_id", field(data, "tool_call_id")},
                            {"tool", text_or(data, "tool_name", "tool")},
                            {"arguments", value_or(data, "arguments", json::object())}});
    } else if (type == "tool_execution_progress") {
      // Keeps the last characters of the message, so the page shows the latest progress.
      std::string message = as_text(field(data, "message"));
      out.events.push_back(
          {{"type", "tool_progress"},
           {"tool_call_id", field(data, "tool_call_id")},
           {"tool", text_or(data, "tool_name", "tool")},
           {"content", std::string(utf8::suffix(message, MAX_TOOL_PROGRESS_STREAM_CHARS))}});
    } else if (type == "tool_execution_end") {
      json event{{"type", "tool_end"},
                 {"tool_call_id", field(data, "tool_call_id")},
                 {"tool", text_or(data, "tool_name", "tool")},
                 {"status", text_or(data, "status", "success")},
                 {"result",
                  cut_with_ellipsis(as_text(field(data, "result")), MAX_TOOL_RESULT_STREAM_CHARS)},
                 {"execution_time", round2(number_or_zero(field(data, "execution_time")))}};
      // Only a boolean true counts; 1 or "true" do not add the permission fields.
      if (field(data, "permission_denied") == json(true)) {
        event["permission_denied"] = true;
        event["permission_mode"] = field(data, "permission_mode");
      }
      const json& display = field(data, "display");
      if (truthy(display)) {
        event["display"] = cut_with_ellipsis(as_text(display), MAX_DISPLAY_STREAM_CHARS);
      }
      out.events.push_back(std::move(event));
    } else if (type == "subagent_step") {
      // A falsy arguments value (null, empty, false) is sent as an empty object.
      const json& arguments = field(data, "arguments");
      out.events.push_back({{"type", "subagent_step"},
                            {"card_id", field(data, "card_id")},
                            {"step_id", field(data, "step_id")},
                            {"phase", field(data, "phase")},
                            {"tool", text_or(data, "tool_name", "tool")},
                            {"arguments", truthy(arguments) ? arguments : json::object()},
                            {"status", field(data, "status")},
                            {"error", field(data, "error")},
                            {"execution_time", value_or(data, "execution_time", 0)}});
    } else if (type == "model_retry") {
      // The call waits to retry a failed or rate-limited request: the page shows it as a note.
      std::string message = as_text(field(data, "message"));
      if (!message.empty()) out.events.push_back({{"type", "phase"}, {"content", message}});
    } else if (type == "message_end") {
      // Sent only when the message asked for tool calls; otherwise the event is dropped.
      if (truthy(field(data, "tool_calls"))) {
        out.events.push_back({{"type", "message_end"}, {"has_tool_calls", true}});
      }
    } else if (type == "error") {
      std::string error = text_or(data, "error", "unknown error");
      LOG_WARNING("[WebChannel] agent_stream emitted error for request {}: {}", request_id, error);
      // Recorded so a later agent_end does not send the empty-answer fallback on top of this
      // error's done.
      errors_.push_back(error);
      out.events.push_back(timed_event("done", "❌ " + error, request_id, now()));
      out.events.push_back({{"type", "stream_end"}});
    } else if (type == kConversationUnsavedEvent) {
      // The store refuses this conversation's writes: the page shows it beside the answer.
      out.events.push_back({{"type", "notice"},
                            {"level", "error"},
                            {"content", as_text(field(data, "message"))},
                            {"reason", as_text(field(data, "reason"))}});
    } else if (type == "agent_cancelled") {
      out.events.push_back(
          timed_event("cancelled", as_text(field(data, "final_response")), request_id, now()));
    } else if (type == "agent_end") {
      // The fallback done goes out only when the final response is blank and no error event has
      // been mapped by this mapper.
      if (!is_blank(as_text(field(data, "final_response"))) || !errors_.empty()) return out;
      LOG_WARNING(
          "[WebChannel] agent_end with empty final_response for request {}, sending fallback done",
          request_id);
      out.events.push_back(timed_event(
          "done",
          i18n::t("(模型未返回任何内容，请重试或换一种方式描述你的需求)",
                  "(The model returned no content. Please retry or rephrase your request.)"),
          request_id, now()));
      out.events.push_back({{"type", "stream_end"}});
    } else if (type == "file_to_send") {
      const std::string path = as_text(field(data, "path"));
      const std::string file_type = text_or(data, "file_type", "file");
      const std::string url = as_text(field(data, "url"));
      const bool remote = is_remote_url(url);
      // A remote url wins over the path; file types other than "image" show as "file" while
      // file_type keeps the given value.
      json event{{"type", file_type == "image" ? "image" : "file"},
                 {"content", remote ? url : file_link(path)},
                 {"file_name", text_or(data, "file_name", last_component(path))},
                 {"file_type", file_type}};
      if (!remote && !path.empty()) {
        event["abs_path"] = path;
        // The artifact details are added only for local files whose payload has a truthy kind.
        if (truthy(field(data, "kind"))) {
          event["rel_path"] = text_or(data, "rel_path", event["file_name"].get<std::string>());
          event["kind"] = field(data, "kind");
          event["previewable"] = truthy(field(data, "previewable"));
          event["size"] = value_or(data, "size", 0);
          event["preview_url"] = preview_or_null(options_.preview_url, path);
        }
      }
      out.events.push_back(std::move(event));
    } else if (type == "artifact") {
      json payload = build_artifact_payload(data, options_.preview_url);
      if (!payload.is_null()) out.events.push_back(std::move(payload));
    } else if (type == "agent_start") {
      // agent_start and turn_end only move the stored point; they send no events.
      out.stored_point = StoredPointAction::kMark;
    } else if (type == "turn_end") {
      out.stored_point = StoredPointAction::kAdvance;
    }
  } catch (const std::exception& e) {
    // Events built before the exception are dropped, so a half-mapped event is never sent.
    LOG_WARNING("[WebChannel] run event {} not mapped for request {}: {}", type, request_id,
                e.what());
    out.events.clear();
  }
  return out;
}

// ---- replies ----------------------------------------------------------------------------------

bool is_local_file_reply(const Reply& reply) {
  return (reply.type == ReplyType::IMAGE_URL || reply.type == ReplyType::FILE) && reply.content &&
         reply.content->starts_with("file://");
}

// Cases in order: an SSE phase becomes a phase event; a local file sends its text_content as done
// only when it has some and the log holds no done yet; a remote file or image sends nothing;
// anything else sends done with the rewritten text, marks non-blank TEXT as spoken and ends unless
// spoken. Any exception yields an empty plan.
StreamReplyPlan map_stream_reply(const Reply& reply, const ReplyFacts& facts, bool log_has_done,
                                 const ReplyServices& services) {
  StreamReplyPlan plan;
  const std::string content = reply.content.value_or("");
  try {
    if (facts.sse_phase) {
      plan.events.push_back(timed_event("phase", content, facts.request_id, facts.timestamp));
      return plan;
    }
    if (is_local_file_reply(reply)) {
      if (reply.text_content && !reply.text_content->empty() && !log_has_done) {
        plan.events.push_back(done_with_seqs(*reply.text_content, facts, services));
        plan.end = StreamEnd::kIfPublished;
      }
      return plan;
    }
    if ((reply.type == ReplyType::FILE || reply.type == ReplyType::IMAGE_URL) &&
        (content.starts_with("http://") || content.starts_with("https://"))) {
      return plan;
    }
    plan.events.push_back(
        done_with_seqs(rewrite_reply_text(reply, content, facts, services), facts, services));
    if (reply.type == ReplyType::TEXT && !is_blank(content)) plan.spoken_text = content;
    plan.end = StreamEnd::kUnlessSpoken;
  } catch (const std::exception& e) {
    LOG_ERROR("Error in send method: {}", e.what());
    return StreamReplyPlan{};
  }
  return plan;
}

json map_poll_reply(const Reply& reply, const ReplyFacts& facts, bool context_has_on_event,
                    const ReplyServices& services) {
  // With an on_event context, text and local-file replies are sent through the event stream, so
  // the poll returns null for them.
  if (context_has_on_event && (is_local_file_reply(reply) || reply.type == ReplyType::TEXT)) {
    return nullptr;
  }
  try {
    const std::string content = reply.content.value_or("");
    // A reply without a type is named "None".
    return json{{"type", reply.type ? to_string(*reply.type) : std::string("None")},
                {"content", rewrite_reply_text(reply, content, facts, services)},
                {"timestamp", facts.timestamp},
                {"request_id", facts.request_id}};
  } catch (const std::exception& e) {
    LOG_ERROR("Error in send method: {}", e.what());
    return nullptr;
  }
}

}  // namespace kiv::web

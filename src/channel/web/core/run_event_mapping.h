// The console's event vocabulary: how the agent loop's run events and the replies of a console
// request become console stream events (published to the request's event log) or poll items.
//
// Everything here is a pure mapping: nothing is published, queued or stored. The caller (the
// console channel) owns the event log, the poll queues and the conversation store; it checks that
// the request still has an event log before handing a run event over, publishes the answered
// events in order, and records the stored point the mapping asks for. The services the mapping
// needs from the console (preview links, message numbers, working folders, the clock) come in as
// callbacks.
//
// Every event answered is a JSON object with `type` and its fields; publishing adds `seq`.
// Texts are cut by Unicode code points. No function here throws.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "message/reply.h"

namespace kiv::web {

inline constexpr size_t MAX_REASONING_STREAM_CHARS = 4096;
inline constexpr size_t MAX_DISPLAY_STREAM_CHARS = 32768;
inline constexpr size_t MAX_TOOL_RESULT_STREAM_CHARS = 2000;
inline constexpr size_t MAX_TOOL_PROGRESS_STREAM_CHARS = 4096;

// The preview link of a local file (the file service's preview URL builder).
using PreviewUrlFn = std::function<std::string(const std::string& path)>;
// Unix time in seconds, fractional.
using NowFn = std::function<double()>;

// "/api/file?path=" followed by the percent-encoded path ("/" kept).
std::string file_link(std::string_view path);
// Percent-encoding of every byte except ASCII letters, digits, "_.-~" and "/".
std::string percent_encode_path(std::string_view path);

// The `artifact` event for artifact run-event data (also what the history view shows), or null
// when the data has no `path`. `preview_url` is null when no builder is given.
nlohmann::json build_artifact_payload(const nlohmann::json& data, const PreviewUrlFn& preview_url);

// `content` with every relative Markdown or HTML image reference that names an existing regular
// file inside `working_folder` (links resolved) replaced by its file link; everything else is
// left as it was. Empty content or an empty working folder come back unchanged.
std::string rewrite_relative_media(std::string_view content, std::string_view working_folder);

// What the caller does with the stored point after a run event.
enum class StoredPointAction {
  kNone,
  kMark,     // agent_start: record the stored point
  kAdvance,  // turn_end: record it, advance only
};

struct MappedRunEvent {
  std::vector<nlohmann::json> events;  // to publish, in order
  StoredPointAction stored_point = StoredPointAction::kNone;
};

// The per-request callback state: one mapper per streamed request, owned by the caller. Not safe
// for concurrent use: the run's events may come from tool threads, so the caller serialises calls
// to map() (one mutex per request is enough; the mapping itself never blocks).
class RunEventMapper {
 public:
  struct Options {
    std::string request_id;
    PreviewUrlFn preview_url;  // may be empty: `preview_url` fields are then null
    NowFn now;                 // may be empty: the system clock
  };
  explicit RunEventMapper(Options options);

  // The console events for one run event. `data` that is not an object counts as empty. Logs the
  // warnings of the error and empty-answer cases.
  MappedRunEvent map(std::string_view type, const nlohmann::json& data);

  // Reasoning characters published so far, and whether the truncation notice went out.
  size_t reasoning_chars() const { return reasoning_chars_; }
  bool reasoning_notice_sent() const { return reasoning_notice_sent_; }
  // The error texts the run reported.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  double now() const;

  Options options_;
  size_t reasoning_chars_ = 0;
  bool reasoning_notice_sent_ = false;
  std::vector<std::string> errors_;
};

// ---- replies ----------------------------------------------------------------------------------

// The facts about one reply's request that the mapping needs.
struct ReplyFacts {
  std::string request_id;
  std::string session_id;
  std::optional<std::string> context_agent_id;  // the context's `agent_id` (message numbers)
  std::optional<std::string> agent_id;          // the resolved agent (working folder)
  bool sse_phase = false;                       // the reply is marked as a phase
  double timestamp = 0;                         // Unix seconds for the events or the poll item
};

struct ReplyServices {
  // {`user_seq`, `bot_seq`, `usage`} of the conversation; failures are the callback's to log and
  // answer as nulls. When empty, both numbers and `usage` are null.
  std::function<nlohmann::json(const std::string& session_id,
                               const std::optional<std::string>& agent_id)>
      fetch_pair_seqs;
  // The request's working folder. When empty or failing, text is not rewritten.
  std::function<Result<std::string>(const std::string& session_id,
                                    const std::optional<std::string>& agent_id)>
      workspace_root;
};

// How a streamed reply ends the stream after its events are published.
enum class StreamEnd {
  kNone,
  kIfPublished,   // publish `stream_end` only when the `done` event was accepted by the log
  kUnlessSpoken,  // offer `spoken_text` (when not empty) for a spoken reply; publish `stream_end`
                  // unless that took over the end of the stream
};

struct StreamReplyPlan {
  std::vector<nlohmann::json> events;  // `phase` or `done`, to publish in order
  StreamEnd end = StreamEnd::kNone;
  std::string spoken_text;  // the TEXT reply's text when not blank
};

// A reply for a request that has an event log. `log_has_done`: the log already holds a `done`.
StreamReplyPlan map_stream_reply(const Reply& reply, const ReplyFacts& facts, bool log_has_done,
                                 const ReplyServices& services);

// The poll item {`type`, `content`, `timestamp`, `request_id`} of a reply for a conversation with
// a poll queue, or null when the reply must be skipped because the request was streamed
// (`context_has_on_event`).
nlohmann::json map_poll_reply(const Reply& reply, const ReplyFacts& facts,
                              bool context_has_on_event, const ReplyServices& services);

// Whether the reply is a local file ("file://") of type IMAGE_URL or FILE.
bool is_local_file_reply(const Reply& reply);

}  // namespace kiv::web

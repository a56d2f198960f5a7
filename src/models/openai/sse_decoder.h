// Server-sent-event decoding for OpenAI-compatible streams.
//
// SseDecoder is the byte-level part: it takes the body in pieces of any size, split anywhere
// (inside a line, between "\r" and "\n", inside a UTF-8 character), and hands out the data text
// of every event as soon as the blank line closing it has arrived. OpenAIEventDecoder adds what
// the OpenAI wire puts on top: "[DONE]" ends the stream, empty data is skipped, data that is not
// JSON is skipped (logged at debug level), everything else is parsed.
//
// Both are plain values with no I/O and no shared state: one instance per stream, used from one
// thread at a time.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class SseDecoder {
 public:
  // The longest event (its pending line plus the data already collected) the decoder holds before
  // it gives up on the stream, so a peer that never sends a line break cannot exhaust memory.
  static constexpr size_t DEFAULT_MAX_EVENT_BYTES = 32 * 1024 * 1024;

  explicit SseDecoder(size_t max_event_bytes = DEFAULT_MAX_EVENT_BYTES)
      : max_event_bytes_(max_event_bytes) {}

  // Consumes the next piece of the body and appends the data text of every event it completes
  // to `events`, in order. Lines end at "\r\n", "\r" or "\n"; each line is decoded as UTF-8 with
  // invalid bytes replaced, the first line of the stream without a leading byte-order mark.
  // Comment lines (":...") and fields other than `data` are ignored; the values of several
  // `data` lines of one event are joined by "\n"; one space after the colon is dropped. Once the
  // decoder has overflowed it ignores all further input.
  void feed(std::string_view bytes, std::vector<std::string>& events);

  // End of body: an unterminated last line is processed like any other and data still collected
  // is emitted as a final event.
  void finish(std::vector<std::string>& events);

  // True once an event outgrew the limit; the events before it were delivered, nothing after.
  bool overflowed() const { return overflowed_; }

 private:
  void process_line(std::string_view line, std::vector<std::string>& events);
  void check_size();

  size_t max_event_bytes_;
  std::string pending_;  // bytes of the current, unterminated line
  std::string data_;     // data lines of the current event, joined by "\n"
  bool has_data_ = false;
  bool skip_lf_ = false;  // the previous piece ended in "\r": a leading "\n" completes that pair
  bool first_line_ = true;
  bool overflowed_ = false;
};

// SseDecoder plus the OpenAI stream conventions; answers parsed event records.
class OpenAIEventDecoder {
 public:
  explicit OpenAIEventDecoder(size_t max_event_bytes = SseDecoder::DEFAULT_MAX_EVENT_BYTES);

  // Appends the records of the events completed by `bytes`. Answers false once the stream has
  // ended ("[DONE]" arrived, or the decoder overflowed): the caller should stop reading; later
  // input is ignored.
  bool feed(std::string_view bytes, std::vector<nlohmann::json>& out);
  // End of body (see SseDecoder::finish).
  void finish(std::vector<nlohmann::json>& out);

  bool done() const { return done_; }
  bool overflowed() const { return sse_.overflowed(); }

 private:
  void take(std::vector<std::string>& texts, std::vector<nlohmann::json>& out);

  SseDecoder sse_;
  std::vector<std::string> texts_;  // reused between calls
  bool done_ = false;
};

}  // namespace kiv

/*
 * Turns a streamed body into event texts and then into JSON records. SseDecoder::feed cuts each
 * piece at line ends, and a line split across pieces waits in pending_ until its end arrives.
 * process_line strips a leading byte-order mark from the first line, repairs invalid UTF-8, and
 * collects `data` values until a blank line emits them. check_size discards everything once
 * pending_ plus data_ pass the limit. OpenAIEventDecoder sends SseDecoder's output into the reused
 * texts_ buffer, and take parses each text, stopping at "[DONE]".
 */
#include "models/openai/sse_decoder.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/utf8.h"

namespace kiv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first "\r" or "\n" at or after `from`; memchr keeps this fast on long JSON lines.
size_t find_line_end(std::string_view bytes, size_t from) {
  const char* begin = bytes.data() + from;
  const size_t size = bytes.size() - from;
  const void* lf = std::memchr(begin, '\n', size);
  const size_t lf_at = lf != nullptr ? static_cast<const char*>(lf) - begin : size;
  // Searching for "\r" only before the first "\n" picks whichever comes first: for "ab\r\n" lf_at
  // is 3 and cr is at 2, so 2 is returned and feed then steps over the "\n".
  const void* cr = std::memchr(begin, '\r', lf_at);
  const size_t at = cr != nullptr ? static_cast<const char*>(cr) - begin : lf_at;
  return at == size ? std::string_view::npos : from + at;
}

bool is_ascii(std::string_view text) {
  size_t i = 0;
  // Checks eight bytes at a time: a byte with its top bit set makes the masked word non-zero.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void SseDecoder::feed(std::string_view bytes, std::vector<std::string>& events) {
  if (overflowed_) return;
  // That "\n" finishes the "\r" that ended the previous piece; read as a line end, it would give
  // an empty line and close the event early.
  if (skip_lf_ && !bytes.empty()) {
    if (bytes.front() == '\n') bytes.remove_prefix(1);
    skip_lf_ = false;
  }
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = find_line_end(bytes, start);
    if (end == std::string_view::npos) break;
    std::string_view tail = bytes.substr(start, end - start);
    // With nothing pending, the line is processed straight from the input, without a copy.
    if (pending_.empty()) {
      process_line(tail, events);
    } else {
      pending_.append(tail);
      process_line(pending_, events);
      pending_.clear();
    }
    // process_line can overflow, and once it has, no later line of this piece is handled.
    if (overflowed_) return;
    if (bytes[end] == '\r') {
      // A "\r" at the very end of the piece ends the line now; its "\n" may open the next piece.
      if (end + 1 == bytes.size()) {
        skip_lf_ = true;
      } else if (bytes[end + 1] == '\n') {
        ++end;
      }
    }
    start = end + 1;
  }
  // The unterminated rest waits for the next piece or finish, and it counts toward the size limit.
  if (start < bytes.size()) {
    pending_.append(bytes.substr(start));
    check_size();
  }
}

void SseDecoder::finish(std::vector<std::string>& events) {
  if (overflowed_) return;
  if (!pending_.empty()) {
    process_line(pending_, events);
    pending_.clear();
  }
  // process_line above can itself overflow, so the flag is checked again.
  if (has_data_ && !overflowed_) {
    events.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
  }
}

void SseDecoder::process_line(std::string_view line, std::vector<std::string>& events) {
  if (first_line_) {
    first_line_ = false;
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      line.remove_prefix(kByteOrderMark.size());
    }
  }
  // `repaired` owns the replacement text that `line` then views, so it must live as long as `line`
  // is used.
  std::string repaired;
  if (!is_ascii(line) && !utf8::is_valid(line)) {
    repaired = utf8::to_valid(line);
    line = repaired;
  }
  // A blank line ends the event; a blank line with no data collected emits nothing.
  if (line.empty()) {
    if (has_data_) {
      events.push_back(std::move(data_));
      data_.clear();
      has_data_ = false;
    }
    return;
  }
  if (line.front() == ':') return;
  // A line with no colon is a field name with an empty value: a bare "data" adds an empty data
  // line.
  const size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return;
  // Data lines "a" and "b" of one event give "a\nb".
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
  check_size();
}

void SseDecoder::check_size() {
  if (pending_.size() + data_.size() <= max_event_bytes_) return;
  overflowed_ = true;
  pending_.clear();
  // shrink_to_fit gives back the memory of the oversized buffers, not just their contents.
  pending_.shrink_to_fit();
  data_.clear();
  data_.shrink_to_fit();
  has_data_ = false;
}

OpenAIEventDecoder::OpenAIEventDecoder(size_t max_event_bytes) : sse_(max_event_bytes) {}

bool OpenAIEventDecoder::feed(std::string_view bytes, std::vector<nlohmann::json>& out) {
  if (done_ || sse_.overflowed()) return false;
  sse_.feed(bytes, texts_);
  take(texts_, out);
  return !done_ && !sse_.overflowed();
}

void OpenAIEventDecoder::finish(std::vector<nlohmann::json>& out) {
  if (done_ || sse_.overflowed()) return;
  sse_.finish(texts_);
  take(texts_, out);
}

void OpenAIEventDecoder::take(std::vector<std::string>& texts, std::vector<nlohmann::json>& out) {
  for (std::string& text : texts) {
    // break leaves every later text unparsed, and the clear below drops them.
    if (text == "[DONE]") {
      done_ = true;
      break;
    }
    if (text.empty()) continue;
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
      LOG_DEBUG("[OpenAIHTTP] skip malformed SSE chunk: {}", utf8::prefix(text, 200));
      continue;
    }
    out.push_back(std::move(parsed));
  }
  texts.clear();
}

}  // namespace kiv

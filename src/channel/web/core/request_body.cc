/*
 * Decides how a request's body is framed from its Content-Length and Transfer-Encoding headers,
 * and reads that body under a byte cap. read_head_framing scans a raw request head and hands the
 * header counts and first values to read_body_framing. read_body_framing sets chunked, the
 * declared length, whether body bytes are pending, and a refusal text. read_whole_body drains a
 * BodyReader at once, while StreamedBody wraps one so a handler can pull the body a single time,
 * with the cap checked on every piece.
 */
#include "channel/web/core/request_body.h"

#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "channel/web/core/error_answer.h"
#include "common/text_util.h"

namespace kiv::web {

// Any Transfer-Encoding makes the body chunked. A second encoding, a Content-Length alongside it,
// or a value other than chunked sets a refusal. Example: "12abc" as a Content-Length parses 12 but
// stops before the end, so it is refused with declared reset to 0 and body_pending left true.
BodyFraming read_body_framing(size_t length_count, std::string_view content_length,
                              size_t encoding_count, std::string_view transfer_encoding) {
  BodyFraming framing;
  if (encoding_count > 0) {
    framing.body_pending = true;
    // The library's chunked reader is lenient about chunk framing; a connection that carried a
    // chunked body is never reused, so leftover bytes cannot pass for a next request.
    framing.chunked = true;
    if (encoding_count > 1 || length_count > 0 ||
        !iequals_ascii(trim_ascii(transfer_encoding), "chunked")) {
      framing.refusal = "Invalid request framing";
    }
  } else if (length_count > 0) {
    std::string_view text = trim_ascii(content_length);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), framing.declared);
    if (length_count > 1 || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      framing.declared = 0;
      framing.body_pending = true;
      framing.refusal = "Invalid Content-Length";
      return framing;
    }
    framing.body_pending = framing.declared > 0;
  }
  return framing;
}

bool method_reads_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

BodyFraming read_head_framing(std::string_view head) {
  size_t length_count = 0;
  size_t encoding_count = 0;
  std::string_view content_length;
  std::string_view transfer_encoding;
  bool request_line = true;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line is the request line and carries no header.
    if (std::exchange(request_line, false)) continue;
    if (line.empty()) break;  // the end of the head
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view bare = trim_ascii(name);
    const bool is_length = iequals_ascii(bare, "Content-Length");
    if (!is_length && !iequals_ascii(bare, "Transfer-Encoding")) continue;
    // A name with whitespace around it, such as "Content-Length :", is refused outright rather
    // than ignored.
    if (bare.size() != name.size()) {
      BodyFraming framing;
      framing.body_pending = true;
      framing.refusal = "Invalid request framing";
      return framing;
    }
    const std::string_view value = line.substr(colon + 1);
    // Every occurrence is counted but only the first value is kept; read_body_framing refuses any
    // count above one.
    if (is_length && length_count++ == 0) content_length = value;
    if (!is_length && encoding_count++ == 0) transfer_encoding = value;
  }
  return read_body_framing(length_count, content_length, encoding_count, transfer_encoding);
}

void answer_body_too_large(HttpResponse& refusal) {
  answer_error(refusal, ErrorForm::kStatus, "Request body too large", 413);
}

bool read_whole_body(const BodyReader& source, size_t cap, bool keep, std::string& body,
                     HttpResponse& refusal) {
  size_t total = 0;
  bool over_cap = false;
  bool failed = false;
  // cap - total cannot underflow because total never passes cap. With keep false, the bytes are
  // only counted. The callback is noexcept, so an exception from append is caught and turned into
  // an internal error.
  bool ok = source([&](const char* data, size_t size) noexcept {
    if (size > cap - total) {
      over_cap = true;
      return false;
    }
    total += size;
    if (!keep) return true;
    try {
      body.append(data, size);
      return true;
    } catch (...) {
      failed = true;
      return false;
    }
  });
  // Going over the cap answers 413, an append failure answers an internal error, and any other
  // stop answers 400.
  if (ok && !over_cap && !failed) return true;
  if (over_cap) {
    answer_body_too_large(refusal);
  } else if (failed) {
    answer_error(refusal, ErrorForm::kInternal);
  } else {
    answer_error(refusal, ErrorForm::kStatus, "Could not read the request body", 400);
  }
  return false;
}

StreamedBody::StreamedBody(const BodyReader& source, size_t cap, bool pending)
    : source_(source), cap_(cap), pending_(pending), complete_(!pending) {}

BodyReader StreamedBody::reader() {
  return
      [this](const std::function<bool(const char* data, size_t size)>& sink) { return read(sink); };
}

// A second call returns false without reading. With no body pending, it succeeds without calling
// sink. An exception from sink is held across the noexcept callback and rethrown once the source
// returns.
bool StreamedBody::read(const std::function<bool(const char* data, size_t size)>& sink) {
  if (used_) return false;
  used_ = true;
  if (!pending_) return true;
  std::exception_ptr error;
  bool ok = source_([&](const char* data, size_t size) noexcept {
    if (size > cap_ - total_) {
      over_cap_ = true;
      return false;
    }
    total_ += size;
    try {
      return sink(data, size);
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  });
  // Raised again in the handler, which the route table answers with 500.
  if (error) std::rethrow_exception(error);
  // complete_ records whether the source reported the whole body read.
  complete_ = ok;
  return ok;
}

}  // namespace kiv::web

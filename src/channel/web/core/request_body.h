// Reading a request's body on the console's HTTP server: what its head says about the body, and
// the reading itself, within the route's cap. Private to the server's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "channel/web/core/http_types.h"

namespace kiv::web {

// Passes the body bytes still to come to `receive`, piece by piece, until it answers false or the
// body ends; answers false when the connection failed or `receive` stopped. The shape of
// HttpRequest::read_body.
using BodyReader = std::function<bool(const std::function<bool(const char* data, size_t size)>&)>;

// What a request's head says about its body.
struct BodyFraming {
  uint64_t declared = 0;      // the length the Content-Length header declares
  bool body_pending = false;  // body bytes were sent or will be that nobody has read yet
  bool chunked = false;       // sent chunked: the connection must not carry another request
  std::string_view refusal;   // not empty: the request is refused with 400 and this message
};

// The framing of a request with `length_count` Content-Length headers (the first one's value
// `content_length`) and `encoding_count` Transfer-Encoding headers (the first one's value
// `transfer_encoding`). A request that both declares a length and is chunked, or declares either
// in a way we cannot trust, is refused: two readers of one stream could disagree about where the
// next request begins.
BodyFraming read_body_framing(size_t length_count, std::string_view content_length,
                              size_t encoding_count, std::string_view transfer_encoding);

// read_body_framing() of the framing headers as the request's head writes them (`head`: the
// request line and the header lines, up to the blank line; anything after it is ignored). Every
// Content-Length and Transfer-Encoding line counts, an empty one included, and a line whose name
// is one of them but for white space around it is refused: the HTTP library drops the one and
// files the other under another name, while a reader in front of us may take either as framing.
BodyFraming read_head_framing(std::string_view head);

// Whether the server reads a body for requests of `method` (POST, PUT, PATCH, DELETE); for the
// others a body that was sent stays unread.
bool method_reads_body(std::string_view method);

// Fills `refusal` with the answer to a body longer than its route's cap (413).
void answer_body_too_large(HttpResponse& refusal);

// Reads the rest of the body of a route that takes it whole (kept in `body` when `keep`) or takes
// none (read and dropped), at most `cap` bytes. On failure fills `refusal` (413 past the cap, 500
// when memory ran out, 400 when the body could not be read) and answers false.
bool read_whole_body(const BodyReader& source, size_t cap, bool keep, std::string& body,
                     HttpResponse& refusal);

// The body of a route that streams it, read by its handler through HttpRequest::read_body.
class StreamedBody {
 public:
  // `source` must outlive this object; `pending` tells whether any body bytes are to come.
  StreamedBody(const BodyReader& source, size_t cap, bool pending);
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  // For HttpRequest::read_body, valid while this object lives: the first call passes the rest of
  // the body, at most `cap` bytes, to the handler's sink and answers whether all of it was read;
  // a later call answers false. An exception from the sink is raised again to the handler.
  BodyReader reader();
  // Whether no body bytes are left unread.
  bool complete() const { return complete_; }
  // Whether the body went on past the cap: the request is answered 413 whatever the handler
  // made of the cut read, as one that declared such a length up front.
  bool over_cap() const { return over_cap_; }

 private:
  bool read(const std::function<bool(const char* data, size_t size)>& sink);

  const BodyReader& source_;
  const size_t cap_;
  const bool pending_;
  bool used_ = false;
  bool complete_;
  bool over_cap_ = false;
  size_t total_ = 0;
};

}  // namespace kiv::web

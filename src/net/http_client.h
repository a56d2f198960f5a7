// Outbound HTTP: the one libcurl wrapper of the program.
//
// Every request has connect and read time-outs (the read time-out is the longest silence while
// receiving), can be cancelled from another thread through a flag, and streams the response body
// to a handler in chunks, so nothing forces a whole body into memory. Failures are values.
// All functions are safe for concurrent use (one curl easy handle per call at a time). Connections
// are kept open between calls and reused by the next request to the same scheme, host, port and
// proxy, except for requests with pinned addresses, which always connect afresh. Received data
// is acknowledged at once, so that a server writing an answer in small pieces with Nagle's
// algorithm on does not stall a kept connection for the delayed-acknowledgement time per piece.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kiv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; "" when absent.
std::string find_header(const Headers& headers, std::string_view name);
// Sets a header, replacing every header of the same name (letter case ignored).
void set_header(Headers& headers, std::string_view name, std::string value);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{5000};
  // Longest time without receiving (or sending) any byte once connected before the transfer fails
  // (kTimeout); it covers the wait for the response too unless first_byte_timeout is set. Noticed
  // within about a second. 0 = none. When the handler tracks its own progress (see
  // ResponseHandler::made_progress), only pieces it counts as progress reset this clock.
  std::chrono::milliseconds read_timeout{60000};
  // Longest wait, once the request is sent, for the first byte of the answer; 0 = read_timeout.
  std::chrono::milliseconds first_byte_timeout{0};
  // Whole-transfer cap; 0 means none.
  std::chrono::milliseconds total_timeout{0};
  bool follow_redirects = false;
  int max_redirects = 10;
  // Proxy URL ("" = none; the program never takes proxies from the environment implicitly).
  std::string proxy;
  // Pinned addresses, curl resolve-list entries "host:port:addr[,addr...]": the connection goes
  // only to these addresses for that host and port, with no name lookup.
  std::vector<std::string> resolve;
  // When set and true, the transfer stops with ErrorCode::kCancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
  std::string url;  // the URL this response answers (after any redirects curl followed)

  std::string header(std::string_view name) const { return find_header(headers, name); }
};

// Receives one response as it arrives. Both callbacks run on the calling thread, must not throw,
// and may return false to stop the transfer (perform then answers ErrorCode::kCancelled with the
// message "aborted by handler"; a handler that stops keeps its own reason).
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // Once, when the status line and all headers of the final response have arrived.
  virtual bool on_head(const ResponseHead& head) noexcept = 0;
  // For every non-empty piece of the body (after transfer and content decoding).
  virtual bool on_data(std::string_view chunk) noexcept = 0;
  // Asked after each on_data that returned true: whether that piece moved the answer forward.
  // The default counts every byte; a handler of a stream that interleaves keep-alive filler with
  // its payload (server-sent-event comments) answers false for filler, so a peer that sends only
  // filler still meets the read time-out.
  virtual bool made_progress() noexcept { return true; }
  // Asked whenever curl reports on the transfer, also while nothing arrives (at least about once
  // a second): false stops the transfer as a false from on_data does. For a handler with a
  // deadline of its own, shorter than the request's time-outs.
  virtual bool keep_going() noexcept { return true; }
};

// Sends the request and streams the final response into `handler`. An HTTP error status is not
// a failure here: the head carries it. Failures: kNetwork (connect, DNS, TLS, transfer),
// kTimeout (connect, first byte, silence or total time; the message says which), kCancelled.
Result<ResponseHead> perform(const Request& request, ResponseHandler& handler);

// One request run step by step on the calling thread, for a reader that takes the body's pieces
// as they arrive without a thread of its own: each step waits for the network and runs the
// handler's callbacks (on the stepping thread) for what arrived. The request and the handler
// must outlive the transfer; nothing is sent before the first step. perform() is this, stepped
// to its end. Connections are kept and reused as by perform().
//
// Not safe for concurrent use, except wake(); the steps of one transfer may be taken on
// different threads one after the other.
class SteppedTransfer {
 public:
  // A request that cannot be made (an invalid header, a cancel flag already set) ends at once.
  SteppedTransfer(const Request& request, ResponseHandler& handler);
  // An unfinished transfer is stopped and its connection closed.
  ~SteppedTransfer();
  SteppedTransfer(const SteppedTransfer&) = delete;
  SteppedTransfer& operator=(const SteppedTransfer&) = delete;

  // Waits for the network (for at most `max_wait`, less when woken, when something arrives or
  // when the connect or total time-out falls due) and runs the callbacks of what arrived. True
  // while the transfer goes on; false once it has ended (result() then holds the outcome perform()
  // would answer). The read time-outs and the cancel flag are checked as a step ends, so steps
  // much longer than a second make them late; perform() waits a second at most per step.
  bool step(std::chrono::milliseconds max_wait = std::chrono::seconds(1));
  bool ended() const;
  // Only once ended.
  const Result<ResponseHead>& result() const;
  // Safe from any thread while the transfer exists: a step waiting for the network returns at
  // once (a cancel flag set before is then noticed in that step).
  void wake() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole response in memory.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;

  std::string header(std::string_view name) const { return find_header(headers, name); }
};

// Buffers the body, refusing one larger than max_body_bytes (kTooLarge).
Result<Response> fetch(const Request& request, size_t max_body_bytes = 16 * 1024 * 1024);

// Decides, for each URL a redirect chain visits, whether it may be requested; answers the resolve
// pins to connect through (possibly none) or the refusal.
using UrlCheck = std::function<Result<std::vector<std::string>>(const std::string& url)>;

inline constexpr int MAX_REDIRECTS = 10;

// A GET that follows redirects by hand: a 301, 302, 303, 307 or 308 answer with a Location header
// leads to a new GET (same headers, except that Authorization, Cookie and Proxy-Authorization are
// dropped once the scheme, host or port changes) of Location resolved against the current URL; the
// redirect response is closed without reading its body. When `check` is set, every URL, the first
// one included, passes through it before it is requested, and its pins are used for that request.
// After max_redirects + 1 answers that all redirected: "Too many redirects (>{max_redirects})".
// The final answer (anything that is not a redirect with Location) streams into `handler`.
Result<ResponseHead> get_following_redirects(Request request, ResponseHandler& handler,
                                             int max_redirects, const UrlCheck& check);

}  // namespace kiv::http

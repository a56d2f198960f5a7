#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "common/text_util.h"
#include "net/url.h"

namespace kiv::http {
namespace {

// libcurl's global state must be set up once, before any handle exists, and not concurrently
// with anything else in curl.
void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// An easy handle and the multi handle it runs its transfers in. The connections a transfer
// leaves open stay in the multi handle's cache, so the pair serves the next request to the same
// host on them. The easy handle is in the multi handle only while a transfer runs.
struct CurlPair {
  EasyHandle easy;  // declared first, destroyed last: the multi handle goes first
  MultiHandle multi;

  explicit operator bool() const { return easy && multi; }
};

// The most connections a pair keeps open, as a lone easy handle keeps by default.
constexpr long kPairMaxConnects = 5;

CurlPair new_curl_pair() {
  CurlPair pair{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init())};
  if (pair.multi) curl_multi_setopt(pair.multi.get(), CURLMOPT_MAXCONNECTS, kPairMaxConnects);
  return pair;
}

// Idle handle pairs kept between transfers, so that the connections each one holds open (and its
// name and TLS session caches) serve the next request to the same host instead of a new TCP and
// TLS set-up per call. A pair serves one transfer at a time; it is reset before it goes back.
//
// Only transfers without pinned addresses take part: curl matches a kept connection by host name
// and port, not by the address it reached, so a pinned request on a pooled handle could ride on a
// connection to an address nobody checked, and its pins would stay in the handle's name cache for
// the next request. Pinned transfers use a handle of their own, as before, and close it.
// A transfer that failed or was stopped does not give its handle back either.
class IdleEasyHandles {
 public:
  // An idle handle, preferring one that last talked to `origin`, with the socket of its kept
  // connection to `origin` (CURL_SOCKET_BAD when that is not known); a new one when none is idle.
  // A handle whose kept connection has something to read is closed instead: between two HTTP/1
  // answers the peer has nothing to say, so those bytes (an answer nobody asked for, or the end
  // of the connection) would otherwise be read as the answer to the next request.
  CurlPair take(const std::string& origin, curl_socket_t& socket) {
    std::vector<CurlPair> spoiled;  // closed outside the lock
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty()) {
        auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                               [&](const Idle& entry) { return entry.origin == origin; });
        const bool same_origin = it != idle_.rend();
        auto chosen = same_origin ? std::prev(it.base()) : std::prev(idle_.end());
        CurlPair handle = std::move(chosen->handle);
        const curl_socket_t kept = chosen->socket;
        const bool check = chosen->unframed;
        idle_.erase(chosen);
        if (same_origin && check && kept_connection_spoiled(kept)) {
          spoiled.push_back(std::move(handle));
          continue;
        }
        // Another origin's transfer opens a connection of its own, which then reports its socket.
        socket = same_origin ? kept : CURL_SOCKET_BAD;
        return handle;
      }
    }
    socket = CURL_SOCKET_BAD;
    return new_curl_pair();
  }

  // Keeps `handle` for a later transfer; beyond the cap the least recently used one is closed.
  // `stayed`: the transfer ended at `origin` (curl followed no redirect elsewhere). The easy
  // handle is still in its multi handle, which finds the connection it used only until then.
  void give_back(CurlPair handle, std::string origin, bool stayed) {
    // The connection the transfer left open, if any, as curl reports it after the transfer: the
    // connection to `origin` only when the transfer ended there.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (!stayed ||
        curl_easy_getinfo(handle.easy.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) {
      socket = CURL_SOCKET_BAD;
    }
    long version = 0;
    (void)curl_easy_getinfo(handle.easy.get(), CURLINFO_HTTP_VERSION, &version);
    const bool unframed = version != CURL_HTTP_VERSION_2_0 && version != CURL_HTTP_VERSION_3;
    curl_multi_remove_handle(handle.multi.get(), handle.easy.get());
    curl_easy_reset(handle.easy.get());  // drops every pointer into the finished transfer's state
    CurlPair evicted;
    std::lock_guard lock(mu_);
    if (idle_.size() >= kMaxIdle) {
      evicted = std::move(idle_.front().handle);
      idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{std::move(handle), std::move(origin), socket, unframed});
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  struct Idle {
    CurlPair handle;
    std::string origin;    // scheme, host and port (and proxy) of its last transfer
    curl_socket_t socket;  // of the connection its last transfer left open, or CURL_SOCKET_BAD
    bool unframed;         // that connection spoke HTTP/1, where nothing may come between answers
  };

  // True when the kept connection can be read from (data, an error or the peer's close).
  static bool kept_connection_spoiled(curl_socket_t socket) {
    if (socket == CURL_SOCKET_BAD) return false;
    pollfd pfd{socket, POLLIN, 0};
    return ::poll(&pfd, 1, 0) != 0;
  }
  std::mutex mu_;
  std::vector<Idle> idle_;  // least recently used first
};

IdleEasyHandles& idle_easy_handles() {
  // Never destroyed: a transfer may still be running on another thread while the program exits.
  static IdleEasyHandles* const handles = new IdleEasyHandles();
  return *handles;
}

// What a kept connection is found by: the URL's origin and the proxy in between.
std::string pool_origin_of(const Request& request) {
  return url_origin(request.url) + " " + request.proxy;
}

bool append(Slist& list, const std::string& item) {
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "HTTP/1.1 200 OK", "HTTP/2 404" -> the status code; 0 when unreadable.
int parse_status_line(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view rest = line.substr(space + 1);
  int status = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
  return ec == std::errc() ? status : 0;
}

// The host of `url` for error messages: never the userinfo, path or query.
std::string host_for_message(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return "(no host)";
  return parsed->host;
}

// Removes the URL's credentials (userinfo and query) from a libcurl error text, in case a
// message ever quotes the URL.
std::string redact(std::string text, const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return text;
  std::vector<std::string> secrets;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY}) {
      char* value = nullptr;
      if (curl_url_get(handle, part, &value, 0) == CURLUE_OK && value != nullptr) {
        if (value[0] != '\0') secrets.emplace_back(value);
        curl_free(value);
      }
    }
  }
  curl_url_cleanup(handle);
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

// State shared with the curl callbacks of one transfer.
struct Transfer {
  Transfer(const Request& r, ResponseHandler& h) : request(r), handler(h) {}

  const Request& request;
  ResponseHandler& handler;
  CURL* curl = nullptr;
  // The connection's socket as far as known: the kept connection the handle was taken with, or
  // the one this transfer opened (curl reports only new sockets); used only to acknowledge
  // received data at once.
  curl_socket_t socket = CURL_SOCKET_BAD;
  ResponseHead head;            // the response whose headers are being (or were last) received
  bool in_headers = false;      // between a status line and the blank line ending its headers
  bool head_delivered = false;  // on_head was called
  bool handler_stopped = false;
  bool cancelled = false;
  bool timed_out = false;
  bool timed_out_waiting = false;  // the time-out struck before the first byte of the answer
  // Silence tracking for the read time-out; the clock starts once the connection is set up.
  bool connected = false;
  bool received_any = false;
  std::chrono::steady_clock::time_point last_activity{};
  curl_off_t last_up = 0;
  std::string callback_failure;  // an exception caught inside a callback

  bool deliver_head() noexcept {
    head_delivered = true;
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      try {
        head.url = effective;
      } catch (...) {
        callback_failure = "out of memory";
        return false;
      }
    }
    if (!handler.on_head(head)) {
      handler_stopped = true;
      return false;
    }
    return true;
  }
};

// Acknowledges what was just read at once instead of after the delayed-acknowledgement timer.
// A kept connection has long used up the immediate acknowledgements a new one starts with, and a
// server that writes an answer in several small pieces with Nagle's algorithm on (SSE streams
// often are) holds each piece back until the previous one is acknowledged: up to 40 ms per piece.
void acknowledge_now(const Transfer& t) noexcept {
#ifdef TCP_QUICKACK
  if (t.socket != CURL_SOCKET_BAD) {
    const int on = 1;
    ::setsockopt(t.socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
#else
  (void)t;
#endif
}

int on_socket_opened(void* user, curl_socket_t socket, curlsocktype purpose) noexcept {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(user)->socket = socket;
  return CURL_SOCKOPT_OK;
}

// curl reports the header lines of every response it sees (1xx interim answers, redirects it
// follows, CONNECT answers are suppressed); each status line starts a new header block, and only
// the block of the final response reaches the handler.
size_t on_header_line(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  t->received_any = true;
  try {
    std::string_view line(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      t->head = ResponseHead{};
      t->head.status = parse_status_line(line);
      t->in_headers = true;
      return n;
    }
    if (!t->in_headers) return n;  // trailers after a chunked body
    if (line.empty()) {
      t->in_headers = false;
      acknowledge_now(*t);
      if (t->head.status < 200) return n;  // interim answer: the real one follows
      // A redirect curl is about to follow is not the final response; its body is skipped by
      // curl. Should curl end up not following it, the head is delivered after the transfer.
      if (t->request.follow_redirects && is_redirect_status(t->head.status) &&
          !t->head.header("Location").empty()) {
        return n;
      }
      return t->deliver_head() ? n : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
      t->head.headers.back().second +=
          " " + std::string(trim_ascii(line));  // obsolete line folding
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->head.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                 std::string(trim_ascii(line.substr(colon + 1))));
    return n;
  } catch (const std::exception& e) {
    t->callback_failure = e.what();
  } catch (...) {
    t->callback_failure = "unknown exception";
  }
  return 0;
}

size_t on_body_data(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received_any = true;
  if (!t->head_delivered && !t->deliver_head()) return 0;
  if (n == 0) return 0;
  acknowledge_now(*t);
  if (!t->handler.on_data(std::string_view(buffer, n))) {
    t->handler_stopped = true;
    return 0;
  }
  if (t->handler.made_progress()) t->last_activity = std::chrono::steady_clock::now();
  return n;
}

// curl calls this often while data flows and about once a second while nothing happens, which
// bounds how late a cancel or a silence is noticed.
//
// The read time-out is tracked here rather than with curl's low-speed check: that one averages
// the speed over a window of about five seconds, so a few bytes followed by silence would only
// fail several seconds after the time-out, and short time-outs could not be honoured at all.
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t,
                curl_off_t up_now) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (t->request.cancel != nullptr && t->request.cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  if (!t->handler.keep_going()) {
    t->handler_stopped = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!t->connected) {
    // Until the request can be sent (TCP and TLS done) the connect time-out is in charge.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0 && !t->received_any && down_now == 0 && up_now == 0) return 0;
    t->connected = true;
    t->last_activity = now;
  }
  // Sending counts as activity; received bytes count once the callbacks have seen them (header
  // lines always, body pieces when the handler calls them progress).
  if (up_now != t->last_up) {
    t->last_up = up_now;
    t->last_activity = now;
  }
  const bool waiting = !t->received_any;
  const std::chrono::milliseconds limit = waiting && t->request.first_byte_timeout.count() > 0
                                              ? t->request.first_byte_timeout
                                              : t->request.read_timeout;
  if (limit.count() > 0 && now - t->last_activity > limit) {
    t->timed_out = true;
    t->timed_out_waiting = waiting;
    return 1;
  }
  return 0;
}

Error transfer_error(CURLcode rc, const Transfer& t, const char* error_buffer) {
  const std::string& url = t.request.url;
  const std::string host = host_for_message(url);
  std::string detail = redact(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc), url);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::make(ErrorCode::kTimeout,
                         fmt::format("request to {} timed out: {}", host, detail));
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.handler_stopped) return Error::make(ErrorCode::kCancelled, "aborted by handler");
      if (t.timed_out && !t.cancelled) {
        if (t.timed_out_waiting) {
          const auto limit = t.request.first_byte_timeout.count() > 0 ? t.request.first_byte_timeout
                                                                      : t.request.read_timeout;
          return Error::make(
              ErrorCode::kTimeout,
              fmt::format("request to {} timed out: no answer within {} ms", host, limit.count()));
        }
        return Error::make(ErrorCode::kTimeout,
                           fmt::format("request to {} timed out: no data for {} ms", host,
                                       t.request.read_timeout.count()));
      }
      return Error::make(ErrorCode::kCancelled, fmt::format("request to {} cancelled", host));
    case CURLE_WRITE_ERROR:
      if (!t.callback_failure.empty()) {
        return Error::make(ErrorCode::kInternal,
                           fmt::format("request to {} failed: {}", host, t.callback_failure));
      }
      if (t.handler_stopped) return Error::make(ErrorCode::kCancelled, "aborted by handler");
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::make(ErrorCode::kInvalidArgument,
                         fmt::format("cannot request {}: {}", host, detail));
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::make(ErrorCode::kInvalidArgument,
                         fmt::format("Too many redirects (>{})", t.request.max_redirects));
    case CURLE_FILESIZE_EXCEEDED:
      return Error::make(ErrorCode::kTooLarge,
                         fmt::format("response from {} too large: {}", host, detail));
    case CURLE_OUT_OF_MEMORY:
      return Error::make(ErrorCode::kInternal, "out of memory");
    default:
      break;
  }
  return Error::make(ErrorCode::kNetwork, fmt::format("request to {} failed: {}", host, detail));
}

// Sets every option of one request. Returns the lists curl keeps pointers to (they must outlive
// the transfer) or the reason the request cannot be made.
struct Lists {
  Slist headers;
  Slist resolve;
};

Result<Lists> configure(CURL* curl, const Request& request, Transfer& transfer,
                        char* error_buffer) {
  Lists lists;
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // A header built from outside input must not smuggle further header lines into the request.
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      return fail(ErrorCode::kInvalidArgument, "invalid request header");
    }
    if (iequals_ascii(name, "Expect")) has_expect = true;
    if (iequals_ascii(name, "Content-Type")) has_content_type = true;
    // curl sends "Name;" as a header with an empty value ("Name:" would remove the header).
    if (!append(lists.headers, value.empty() ? name + ";" : name + ": " + value)) {
      return fail(ErrorCode::kInternal, "out of memory");
    }
  }
  // Large bodies would otherwise wait up to a second for a "100 Continue" that many servers
  // never send.
  if (!has_expect && !append(lists.headers, "Expect:")) {
    return fail(ErrorCode::kInternal, "out of memory");
  }
  // A body is sent with the type its caller gave, or none: never curl's form-encoding default.
  if (!has_content_type && !append(lists.headers, "Content-Type:")) {
    return fail(ErrorCode::kInternal, "out of memory");
  }
  for (const std::string& entry : request.resolve) {
    if (has_line_break(entry) || !append(lists.resolve, entry)) {
      return fail(ErrorCode::kInvalidArgument, "invalid resolve entry");
    }
  }

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(std::max(request.max_redirects, 0)));
  // An empty proxy string switches proxies off even when http_proxy and friends are set; with a
  // proxy, an empty no-proxy list makes it apply to every host whatever NO_PROXY says.
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (lists.resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, lists.resolve.get());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lists.headers.get());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  // The receive buffer keeps curl's default size (16 KiB): curl allocates it for every transfer on
  // the thread running it, and a 64 KiB one freed at the end of each call pushed a busy thread's
  // heap over the allocator's trim threshold every time (pages given back, faulted in again).

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method.empty() || has_line_break(request.method) ||
        request.method.find(' ') != std::string::npos) {
      return fail(ErrorCode::kInvalidArgument, "invalid request method");
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
  return lists;
}

std::optional<uint64_t> parse_length(std::string_view text) {
  text = trim_ascii(text);
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Collects a whole body under a cap.
class BufferingHandler final : public ResponseHandler {
 public:
  BufferingHandler(size_t max_bytes, Response& out) : max_bytes_(max_bytes), out_(out) {}

  bool on_head(const ResponseHead& head) noexcept override {
    try {
      out_.status = head.status;
      out_.headers = head.headers;
      out_.url = head.url;
      if (parse_length(head.header("Content-Length")).value_or(0) > max_bytes_) {
        too_large_ = true;
        return false;
      }
      return true;
    } catch (...) {
      failed_ = true;
      return false;
    }
  }

  bool on_data(std::string_view chunk) noexcept override {
    if (chunk.size() > max_bytes_ - out_.body.size()) {
      too_large_ = true;
      return false;
    }
    try {
      out_.body.append(chunk);
      return true;
    } catch (...) {
      failed_ = true;
      return false;
    }
  }

  bool too_large() const { return too_large_; }
  bool failed() const { return failed_; }

 private:
  size_t max_bytes_;
  Response& out_;
  bool too_large_ = false;
  bool failed_ = false;
};

// Passes a response through unless it is a redirect with a Location, which it stops at its head
// (the body is never read) and remembers.
class RedirectProbe final : public ResponseHandler {
 public:
  explicit RedirectProbe(ResponseHandler& inner) : inner_(inner) {}

  bool on_head(const ResponseHead& head) noexcept override {
    if (is_redirect_status(head.status)) {
      try {
        location_ = head.header("Location");
      } catch (...) {
        location_.clear();
      }
      if (!location_.empty()) {
        redirected_ = true;
        return false;
      }
    }
    return inner_.on_head(head);
  }
  bool on_data(std::string_view chunk) noexcept override { return inner_.on_data(chunk); }
  bool keep_going() noexcept override { return inner_.keep_going(); }

  bool redirected() const { return redirected_; }
  const std::string& location() const { return location_; }

 private:
  ResponseHandler& inner_;
  bool redirected_ = false;
  std::string location_;
};

}  // namespace

std::string find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return value;
  }
  return "";
}

void set_header(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals_ascii(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

struct SteppedTransfer::Impl {
  Impl(const Request& r, ResponseHandler& h) : request(r), transfer(r, h) {}

  const Request& request;
  Transfer transfer;
  bool pooled = false;
  std::string origin;
  CurlPair curl;
  bool running = false;  // the easy handle is in the multi handle
  std::optional<Lists> lists;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  bool ended = false;
  Result<ResponseHead> result;

  // The multi handle a wake() interrupts; cleared before the pair is given back or closed.
  std::mutex wake_mu;
  CURLM* wakeable = nullptr;  // guarded by wake_mu

  void start() {
    if (request.cancel != nullptr && request.cancel->load()) {
      return end(fail(ErrorCode::kCancelled,
                      fmt::format("request to {} cancelled", host_for_message(request.url))));
    }
    ensure_curl_initialized();
    pooled = request.resolve.empty();
    if (pooled) origin = pool_origin_of(request);
    curl_socket_t last_socket = CURL_SOCKET_BAD;
    curl = pooled ? idle_easy_handles().take(origin, last_socket) : new_curl_pair();
    if (!curl) return end(fail(ErrorCode::kInternal, "cannot create an HTTP transfer"));
    transfer.curl = curl.easy.get();
    transfer.socket = last_socket;
    auto configured = configure(curl.easy.get(), request, transfer, error_buffer);
    if (!configured) return end(fail(configured.error()));
    lists = std::move(*configured);
    if (curl_multi_add_handle(curl.multi.get(), curl.easy.get()) != CURLM_OK) {
      return end(fail(ErrorCode::kInternal, "cannot start an HTTP transfer"));
    }
    running = true;
    std::lock_guard lock(wake_mu);
    wakeable = curl.multi.get();
  }

  // The pair stops being wakeable; it is given back to the idle pairs or closed.
  CurlPair release_pair() {
    {
      std::lock_guard lock(wake_mu);
      wakeable = nullptr;
    }
    return std::move(curl);
  }

  // Ends the transfer without keeping its handles (a failure, or a transfer stopped midway).
  void end(Result<ResponseHead> outcome) {
    CurlPair pair = release_pair();
    if (running) curl_multi_remove_handle(pair.multi.get(), pair.easy.get());
    running = false;
    result = std::move(outcome);
    ended = true;
  }

  // curl has finished the transfer with `rc`.
  void complete(CURLcode rc) {
    if (rc != CURLE_OK) return end(fail(transfer_error(rc, transfer, error_buffer)));
    if (!transfer.head_delivered && !transfer.deliver_head()) {
      if (!transfer.callback_failure.empty()) {
        return end(fail(ErrorCode::kInternal, transfer.callback_failure));
      }
      return end(fail(ErrorCode::kCancelled, "aborted by handler"));
    }
    if (!pooled) return end(transfer.head);
    char* effective = nullptr;
    (void)curl_easy_getinfo(curl.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    const bool stayed = effective == nullptr || url_origin(effective) == url_origin(request.url);
    running = false;  // give_back takes the easy handle out of its multi handle
    idle_easy_handles().give_back(release_pair(), std::move(origin), stayed);
    result = transfer.head;
    ended = true;
  }

  // One round of what curl_easy_perform loops over: wait for the sockets, then move the transfer.
  void step(std::chrono::milliseconds max_wait) {
    int still_running = 0;
    const int wait_ms =
        static_cast<int>(std::clamp<int64_t>(max_wait.count(), 0, std::numeric_limits<int>::max()));
    CURLMcode mc = curl_multi_poll(curl.multi.get(), nullptr, 0, wait_ms, nullptr);
    if (mc == CURLM_OK) mc = curl_multi_perform(curl.multi.get(), &still_running);
    if (mc != CURLM_OK) {
      return complete(mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY
                                                : CURLE_BAD_FUNCTION_ARGUMENT);
    }
    if (still_running != 0) return;
    int left = 0;
    CURLMsg* message = curl_multi_info_read(curl.multi.get(), &left);
    if (message != nullptr && message->msg == CURLMSG_DONE) complete(message->data.result);
  }
};

SteppedTransfer::SteppedTransfer(const Request& request, ResponseHandler& handler)
    : impl_(std::make_unique<Impl>(request, handler)) {
  impl_->start();
}

SteppedTransfer::~SteppedTransfer() {
  if (!impl_->ended) impl_->end(fail(ErrorCode::kCancelled, "transfer dropped"));
}

bool SteppedTransfer::step(std::chrono::milliseconds max_wait) {
  if (!impl_->ended) impl_->step(max_wait);
  return !impl_->ended;
}

bool SteppedTransfer::ended() const { return impl_->ended; }

const Result<ResponseHead>& SteppedTransfer::result() const { return impl_->result; }

void SteppedTransfer::wake() noexcept {
  std::lock_guard lock(impl_->wake_mu);
  if (impl_->wakeable != nullptr) curl_multi_wakeup(impl_->wakeable);
}

Result<ResponseHead> perform(const Request& request, ResponseHandler& handler) {
  SteppedTransfer transfer(request, handler);
  while (transfer.step()) {
  }
  return transfer.result();
}

Result<Response> fetch(const Request& request, size_t max_body_bytes) {
  Response response;
  BufferingHandler handler(max_body_bytes, response);
  auto head = perform(request, handler);
  if (handler.too_large()) {
    return fail(ErrorCode::kTooLarge, fmt::format("response from {} too large (limit {} bytes)",
                                                  host_for_message(request.url), max_body_bytes));
  }
  if (handler.failed()) return fail(ErrorCode::kInternal, "out of memory");
  if (!head) return fail(head.error());
  return response;
}

namespace {

// Credentials meant for one origin never travel to another one a redirect names.
void drop_credentials(Headers& headers) {
  std::erase_if(headers, [](const auto& h) {
    return iequals_ascii(h.first, "authorization") || iequals_ascii(h.first, "cookie") ||
           iequals_ascii(h.first, "proxy-authorization");
  });
}

}  // namespace

Result<ResponseHead> get_following_redirects(Request request, ResponseHandler& handler,
                                             int max_redirects, const UrlCheck& check) {
  request.method = "GET";
  request.body.clear();
  request.follow_redirects = false;
  max_redirects = std::max(max_redirects, 0);
  for (int answers = 0; answers <= max_redirects; ++answers) {
    if (check) {
      auto pins = check(request.url);
      if (!pins) return fail(pins.error());
      request.resolve = std::move(*pins);
    }
    RedirectProbe probe(handler);
    auto head = perform(request, probe);
    if (!probe.redirected()) return head;
    // The redirect response was closed at its head; its "aborted by handler" is expected.
    auto next = resolve_url(request.url, probe.location());
    if (!next) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("invalid redirect location from {}", host_for_message(request.url)));
    }
    if (url_origin(*next) != url_origin(request.url)) drop_credentials(request.headers);
    request.url = std::move(*next);
  }
  return fail(ErrorCode::kInvalidArgument, fmt::format("Too many redirects (>{})", max_redirects));
}

}  // namespace kiv::http

#include "models/openai/openai_http_client.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/environment.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/on_demand_thread_pool.h"
#include "common/random.h"
#include "common/runtime_identity.h"
#include "common/sha256.h"
#include "common/text_util.h"
#include "common/utf8.h"
#include "config/config.h"
#include "models/openai/sse_decoder.h"
#include "net/client_headers.h"
#include "net/url.h"

namespace kiv {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kProductName = "Vondrel";
constexpr std::string_view kProjectHomeUrl = "https://vondrel.dev";
// The Zentik platform's public API host.
constexpr std::string_view kZentikApiHost = "api.zentik.ai";

struct AttributionEntry {
  std::string_view host_suffix;
  bool send_referer;
};

// Order matters: the first matching entry wins.
constexpr std::array<AttributionEntry, 4> kAttributionHosts = {{
    {"openrouter.ai", true},
    {"orcarouter.ai", true},
    {"ai-gateway.vercel.sh", true},
    {kZentikApiHost, false},
}};

constexpr std::array<std::string_view, 1> kSourceTaggedHosts = {kZentikApiHost};

struct SessionEntry {
  std::string_view host_suffix;
  std::string_view header;
};

constexpr std::array<SessionEntry, 1> kSessionHosts = {{
    {"opencode.ai", "x-opencode-session"},
}};

// Non-streaming answers are held whole; image answers with inline data run to a few megabytes.
constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;
// What an error answer to a streaming call may take; more is not needed for its message.
constexpr size_t kMaxStreamErrorBodyBytes = 1024 * 1024;
// What a stream's connection may still receive after "[DONE]" (the end of the chunked body, a
// trailing comment) for the connection to serve the next call; a peer that sends more, or keeps
// the body open longer, loses the connection instead.
constexpr size_t kMaxBytesAfterDone = 64 * 1024;
constexpr std::chrono::seconds kMaxWaitAfterDone{1};
// A stream worker that had nothing to do for this long ends.
constexpr std::chrono::seconds kStreamWorkerIdleLifetime{60};

bool host_matches(std::string_view host, std::string_view suffix) {
  if (host == suffix) return true;
  return host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix &&
         host[host.size() - suffix.size() - 1] == '.';
}

const std::string& process_session_id() {
  static const std::string id = random_hex(32);
  return id;
}

// JSON text for messages and bodies: never throws on invalid UTF-8 from a peer.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string text_of(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return dump(value);
}

// The vendor's message in an error answer: error.message, or error itself when it is a text.
std::string vendor_message(const json& body) {
  if (!body.is_object()) return "";
  auto it = body.find("error");
  if (it == body.end()) return "";
  if (it->is_object()) {
    auto message = it->find("message");
    return message == it->end() ? "" : text_of(*message);
  }
  if (it->is_string()) return it->get<std::string>();
  return "";
}

std::string body_excerpt(const json& body, size_t characters) {
  return std::string(utf8::prefix(dump(body), characters));
}

// A peer's answer as a record; {raw: <text>} when it is not JSON.
json parse_answer(std::string_view text, size_t raw_characters = 0) {
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  std::string raw = utf8::to_valid(text);
  if (raw_characters > 0) raw = std::string(utf8::prefix(raw, raw_characters));
  return json{{"raw", std::move(raw)}};
}

// The failure text of a successful answer that is no API answer at all (an HTML page, a record
// of another kind, an empty body): its status, its content type and the start of its body.
std::string not_an_api_answer_message(int status, std::string_view content_type,
                                      std::string_view body_start) {
  std::string message =
      fmt::format("The provider sent something that is not an API answer (HTTP {}", status);
  if (!content_type.empty()) message += fmt::format(", {}", content_type);
  message += ")";
  std::string start(trim_ascii(utf8::to_valid(body_start.substr(0, 4096))));
  if (!start.empty()) message += ": " + std::string(utf8::prefix(start, 200));
  return message;
}

// Whether a successful non-streamed answer is one the API sends: JSON, and, when the endpoint
// answers a record with `required_member`, such a record, an error record, or a single block
// message (what some gateways answer on chat completions).
bool is_api_answer(const json& parsed, std::string_view required_member) {
  if (parsed.is_discarded()) return false;
  if (!parsed.is_object()) return parsed.is_array() && !parsed.empty();
  if (required_member.empty()) return true;
  return parsed.contains(required_member) || parsed.contains("error") ||
         (parsed.contains("role") && parsed.contains("content"));
}

json make_error_chunk(std::string message, int status_code, json code = "", json type = "") {
  json chunk = json::object();
  chunk["error"] = {{"message", message}, {"code", std::move(code)}, {"type", std::move(type)}};
  chunk["message"] = std::move(message);
  chunk["status_code"] = status_code;
  return chunk;
}

// The error chunk for an HTTP error answer to a streaming call.
json error_chunk_from_answer(int status, std::string_view text) {
  json body = parse_answer(text, 1000);
  std::string message;
  json code = "";
  json type = "";
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_object()) {
      message = text_of(it->value("message", json()));
      json c = it->value("code", json());
      json t = it->value("type", json());
      if (!c.is_null()) code = std::move(c);
      if (!t.is_null()) type = std::move(t);
    } else if (it != body.end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  if (message.empty()) message = body_excerpt(body, 500);
  return make_error_chunk(std::move(message), status, std::move(code), std::move(type));
}

// The wait an answer asks for before the next request: `retry-after-ms` (milliseconds, sent by
// OpenAI), else `Retry-After` in seconds. Nothing when absent or unreadable (an HTTP date is not
// read: the fixed back-off then applies).
std::optional<int64_t> retry_after_ms_of(const http::ResponseHead& head) {
  auto number = [](std::string_view text) -> std::optional<double> {
    text = trim_ascii(text);
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value) ||
        value < 0) {
      return std::nullopt;
    }
    return std::min(value, 1e9);
  };
  if (auto ms = number(head.header("retry-after-ms"))) return static_cast<int64_t>(*ms);
  if (auto seconds = number(head.header("Retry-After"))) {
    return static_cast<int64_t>(*seconds * 1000);
  }
  return std::nullopt;
}

// The error chunk of a failure of the connection itself (the error's class, not its text, says
// so): marked as a transport failure, which callers may retry.
json transport_error_chunk(std::string message, int status_code) {
  json chunk = make_error_chunk(std::move(message), status_code);
  chunk["transport"] = true;
  return chunk;
}

bool is_transport_error(const Error& error) {
  return error.code == ErrorCode::kNetwork || error.code == ErrorCode::kTimeout;
}

// Failures of the transport before any answer arrived, as (status, text).
std::pair<int, std::string> transport_failure(const Error& error) {
  switch (error.code) {
    case ErrorCode::kTimeout:
      return {408, "Request timed out: " + error.message};
    case ErrorCode::kNetwork:
      return {0, "Connection error: " + error.message};
    default:
      return {0, "Request failed: " + error.message};
  }
}

void add_client_source(http::Headers& headers) {
  try {
    apply_client_source(headers);
  } catch (...) {
    // The identification headers never block a request: the source alone will do.
    const bool desktop = process_env().get_or_empty("KIV_DESKTOP") == "1";
    http::set_header(headers, "X-Client-Source", desktop ? "desktop" : "open-source");
  }
}

std::string read_version_file() {
  const std::filesystem::path path = get_resource_root() / "VERSION";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "0.0.0";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  std::string version = text.str();
  const auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  version.erase(version.begin(), std::find_if(version.begin(), version.end(), not_space));
  version.erase(std::find_if(version.rbegin(), version.rend(), not_space).base(), version.end());
  return utf8::is_valid(version) ? version : "";
}

}  // namespace

// ---- errors ------------------------------------------------------------------------------------

OpenAIHTTPError::OpenAIHTTPError(int status, json body)
    : status_code(status), body_(std::make_shared<const json>(std::move(body))) {
  message = vendor_message(*body_);
  if (message.empty()) message = body_excerpt(*body_, 500);
}

OpenAIHTTPError::OpenAIHTTPError(int status, json body, std::string text)
    : status_code(status),
      message(std::move(text)),
      body_(std::make_shared<const json>(std::move(body))) {}

std::string OpenAIHTTPError::to_string() const {
  return fmt::format("HTTP {}: {}", status_code, message);
}

std::string_view error_kind_name(OpenAIErrorKind kind) {
  switch (kind) {
    case OpenAIErrorKind::kAPIError:
      return "APIError";
    case OpenAIErrorKind::kAPIConnectionError:
      return "APIConnectionError";
    case OpenAIErrorKind::kTimeout:
      return "Timeout";
    case OpenAIErrorKind::kAuthenticationError:
      return "AuthenticationError";
    case OpenAIErrorKind::kPermissionDeniedError:
      return "PermissionDeniedError";
    case OpenAIErrorKind::kNotFoundError:
      return "NotFoundError";
    case OpenAIErrorKind::kInvalidRequestError:
      return "InvalidRequestError";
    case OpenAIErrorKind::kRateLimitError:
      return "RateLimitError";
  }
  return "APIError";
}

OpenAICompatError map_http_error(int status, std::string message, const json& body) {
  OpenAIErrorKind kind = OpenAIErrorKind::kAPIError;
  if (status == 0) {
    const std::string lower = ascii_lower(message);
    kind =
        (lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos)
            ? OpenAIErrorKind::kTimeout
            : OpenAIErrorKind::kAPIConnectionError;
  } else if (status == 408) {
    kind = OpenAIErrorKind::kTimeout;
  } else if (status == 401) {
    kind = OpenAIErrorKind::kAuthenticationError;
  } else if (status == 403) {
    kind = OpenAIErrorKind::kPermissionDeniedError;
  } else if (status == 404) {
    kind = OpenAIErrorKind::kNotFoundError;
  } else if (status == 429) {
    kind = OpenAIErrorKind::kRateLimitError;
  } else if (status >= 400 && status <= 499) {
    kind = OpenAIErrorKind::kInvalidRequestError;
  }
  return OpenAICompatError{kind, status, std::move(message), std::make_shared<const json>(body)};
}

OpenAICompatError wrap_http_error(const OpenAIHTTPError& error) {
  std::string message = error.message.empty() ? error.to_string() : error.message;
  return map_http_error(error.status_code, std::move(message), error.body());
}

void apply_model_timeouts(OpenAIClientSettings& settings) {
  const Config& config = conf();
  auto read = [&](std::string_view key, std::chrono::milliseconds& field) {
    const double seconds = config.get_double(key, 0.0);
    if (std::isfinite(seconds) && seconds > 0) {
      field = std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 1e7) * 1000));
    }
  };
  read("model_connect_timeout", settings.connect_timeout);
  read("model_first_byte_timeout", settings.first_byte_timeout);
  read("model_idle_timeout", settings.idle_timeout);
  read("model_call_timeout", settings.total_timeout);
}

// ---- gateway headers ---------------------------------------------------------------------------

std::string gateway_session_token() {
  const RuntimeIdentity& identity = current_identity();
  if (!identity.session_id.empty()) {
    std::string digest = sha256_hex(identity.agent_id + ":" + identity.session_id);
    if (digest.size() >= 32) return digest.substr(0, 32);
  }
  return process_session_id();
}

const std::string& program_version() {
  static const std::string version = read_version_file();
  return version;
}

http::Headers resolve_host_headers(std::string_view url) {
  http::Headers headers;
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return headers;
  const std::string host = ascii_lower(parsed->host);

  for (const AttributionEntry& entry : kAttributionHosts) {
    if (!host_matches(host, entry.host_suffix)) continue;
    if (entry.send_referer) {
      http::set_header(headers, "HTTP-Referer", std::string(kProjectHomeUrl));
    }
    http::set_header(headers, "X-Title", std::string(kProductName));
    if (std::find(kSourceTaggedHosts.begin(), kSourceTaggedHosts.end(), entry.host_suffix) !=
        kSourceTaggedHosts.end()) {
      add_client_source(headers);
    }
    break;
  }
  for (const SessionEntry& entry : kSessionHosts) {
    if (!host_matches(host, entry.host_suffix)) continue;
    http::set_header(headers, std::string(entry.header), gateway_session_token());
    const std::string& version = program_version();
    http::set_header(
        headers, "User-Agent",
        version.empty() ? std::string(kProductName) : fmt::format("{}/{}", kProductName, version));
    break;
  }
  return headers;
}

// ---- stream ----------------------------------------------------------------------------------

namespace {

std::string overflow_message() {
  return fmt::format("Stream error: event larger than {} bytes",
                     SseDecoder::DEFAULT_MAX_EVENT_BYTES);
}

}  // namespace

// The state of one streamed call. The transfer runs step by step inside next(), on the consumer's
// thread, so events need no hand-over between threads; only the end of a body still arriving after
// "[DONE]" is read on a stream worker, which then holds the state (it is shared for that).
struct OpenAIStream::Impl {
  // Feeds the body of a streaming answer into the event decoder; its callbacks run inside the
  // transfer's steps.
  class Reader final : public http::ResponseHandler {
   public:
    explicit Reader(Impl& impl) : impl_(impl) {}

    bool on_head(const http::ResponseHead& head) noexcept override {
      status_ = head.status;
      head_seen_ = true;
      try {
        content_type_ = head.header("Content-Type");
        retry_after_ms_ = retry_after_ms_of(head);
      } catch (...) {
      }
      return true;
    }

    bool on_data(std::string_view chunk) noexcept override {
      if (answered_) {
        // The answer is complete: what follows is only read so the connection can be kept.
        progressed_ = false;
        bytes_after_done_ += chunk.size();
        return bytes_after_done_ <= kMaxBytesAfterDone;
      }
      progressed_ = true;
      try {
        if (status_ >= 300) {
          const size_t room = kMaxStreamErrorBodyBytes - error_body_.size();
          error_body_.append(chunk.substr(0, room));
          return error_body_.size() < kMaxStreamErrorBodyBytes;
        }
        if (body_start_.size() < kBodyStartBytes)
          body_start_.append(chunk.substr(0, kBodyStartBytes - body_start_.size()));
        const bool more = decoder_.feed(chunk, batch_);
        // Only whole events move an event stream forward: comment lines, blank keep-alives and
        // the pieces of an event still incomplete leave the read time-out running.
        progressed_ = !batch_.empty() || !more;
        for (json& event : batch_) {
          ++events_;
          if (!impl_.push(std::move(event))) {
            batch_.clear();
            return false;
          }
        }
        batch_.clear();
        if (more) return true;
        ended_ = true;
        if (decoder_.overflowed()) return false;
        // "[DONE]": the consumer has the end of its answer now, while the rest of the body (the
        // end of the chunked encoding, normally) is still read.
        if (answered_nothing()) impl_.push(nothing_answered_chunk());
        impl_.finish();
        answered_ = true;
        done_at_ = std::chrono::steady_clock::now();
        return true;
      } catch (const std::exception& e) {
        failure_ = e.what();
      } catch (...) {
        failure_ = "unknown failure";
      }
      return false;
    }

    bool made_progress() noexcept override { return progressed_; }

    bool keep_going() noexcept override {
      return !answered_ || std::chrono::steady_clock::now() - done_at_ < kMaxWaitAfterDone;
    }

    // Delivers what the end of the body completes.
    void finish() {
      decoder_.finish(batch_);
      for (json& event : batch_) {
        ++events_;
        if (!impl_.push(std::move(event))) break;
      }
      batch_.clear();
    }

    // A successful answer that carried no event at all (an HTML page, a record that is not an
    // event stream, an empty body) is a provider's mistake, not an empty reply: it is reported
    // with its status, its content type and the start of its body.
    bool answered_nothing() const { return events_ == 0 && !decoder_.overflowed(); }
    json nothing_answered_chunk() const {
      return make_error_chunk(not_an_api_answer_message(status_, content_type_, body_start_),
                              status_);
    }

    int status() const { return status_; }
    const std::optional<int64_t>& retry_after_ms() const { return retry_after_ms_; }
    bool head_seen() const { return head_seen_; }
    bool ended() const { return ended_; }
    // The answer ended at "[DONE]" and was handed over in full.
    bool answered() const { return answered_; }
    bool overflowed() const { return decoder_.overflowed(); }
    const std::string& error_body() const { return error_body_; }
    const std::string& failure() const { return failure_; }

   private:
    Impl& impl_;
    OpenAIEventDecoder decoder_;
    std::vector<json> batch_;
    int status_ = 0;
    bool head_seen_ = false;
    bool ended_ = false;  // "[DONE]" or an overflow stopped the reading
    bool answered_ = false;
    std::chrono::steady_clock::time_point done_at_{};
    size_t bytes_after_done_ = 0;
    bool progressed_ = false;
    size_t events_ = 0;
    static constexpr size_t kBodyStartBytes = 1024;
    std::string body_start_;
    std::string content_type_;
    std::optional<int64_t> retry_after_ms_;
    std::string error_body_;
    std::string failure_;
  };

  http::Request request;
  std::atomic<bool> cancelled{false};
  // Stops the transfer (request.cancel points here): set by cancel() while the answer is still
  // coming, not once it is complete, so the end of the body can still be read.
  std::atomic<bool> abort_transfer{false};

  std::mutex mu;          // cancel() against the consumer: `finished` and waking the transfer
  bool finished = false;  // guarded by mu: the consumer has everything it will get

  // The consumer's side (and, once the tail is handed over, the worker's).
  bool started = false;
  bool done = false;  // `finished`, as the consumer's thread knows it without the lock
  bool tail_handed_over = false;
  std::deque<json> queue;
  Reader reader{*this};
  // Created at the first next(); replaced only under mu, since cancel() wakes it.
  std::unique_ptr<http::SteppedTransfer> transfer;

  // Queues an event for the consumer; false once cancelled.
  bool push(json event) {
    if (cancelled.load()) return false;
    queue.push_back(std::move(event));
    return true;
  }

  void finish() {
    done = true;
    std::lock_guard lock(mu);
    finished = true;
  }

  void drop_transfer() {
    std::unique_ptr<http::SteppedTransfer> dropped;
    std::lock_guard lock(mu);
    dropped = std::move(transfer);
  }

  // The first next(): the request goes out with the transfer's first step.
  void start() {
    started = true;
    auto created = std::make_unique<http::SteppedTransfer>(request, reader);
    std::lock_guard lock(mu);
    transfer = std::move(created);
  }

  // Moves the transfer one step; once it has ended, its outcome becomes the stream's last event.
  void pump() {
    try {
      if (transfer->step()) return;
      report(transfer->result());
    } catch (const std::exception& e) {
      LOG_ERROR("[OpenAIHTTP] stream failed: {}", e.what());
      try {
        push(make_error_chunk(std::string("Stream error: ") + e.what(), 0));
      } catch (...) {
      }
    } catch (...) {
      LOG_ERROR("[OpenAIHTTP] stream failed");
    }
    drop_transfer();
    finish();
  }

  // The transfer has ended with `result` before the answer was complete.
  void report(const Result<http::ResponseHead>& result) {
    if (reader.answered() || cancelled.load()) return;
    // A body read to its end: an overflow or an answer without events ends it with an error.
    auto close_reading = [&] {
      if (reader.overflowed()) {
        push(make_error_chunk(overflow_message(), 0));
      } else if (reader.answered_nothing()) {
        push(reader.nothing_answered_chunk());
      }
    };
    if (!reader.failure().empty()) {
      push(make_error_chunk("Stream error: " + reader.failure(), 0));
    } else if (reader.head_seen() && reader.status() >= 300) {
      json chunk = error_chunk_from_answer(reader.status(), reader.error_body());
      if (reader.retry_after_ms()) chunk["retry_after_ms"] = *reader.retry_after_ms();
      push(std::move(chunk));
    } else if (reader.ended()) {
      close_reading();
    } else if (!result) {
      const Error& error = result.error();
      if (!reader.head_seen()) {
        auto [status, text] = transport_failure(error);
        push(is_transport_error(error) ? transport_error_chunk(std::move(text), status)
                                       : make_error_chunk(std::move(text), status));
      } else if (error.code == ErrorCode::kNetwork) {
        // The connection broke inside the body (a cut chunked transfer or a reset).
        push(transport_error_chunk("Stream interrupted: " + error.message, 0));
      } else if (is_transport_error(error)) {
        push(transport_error_chunk("Stream error: " + error.message, 0));
      } else {
        push(make_error_chunk("Stream error: " + error.message, 0));
      }
    } else {
      reader.finish();
      close_reading();
    }
  }

  // The consumer is through with the stream. A transfer stopped midway is closed with its
  // connection; one whose answer is complete reads the rest of its body first, on a stream worker
  // when that has not arrived yet.
  static void leave(const std::shared_ptr<Impl>& impl) noexcept;
};

namespace {

// The threads that read the end of a body arriving after "[DONE]", so that the connection serves
// the next call while the consumer goes on.
OnDemandThreadPool& stream_workers() {
  // Never destroyed: a transfer may still be reading the end of a body while the program exits.
  static NoDestructor<OnDemandThreadPool> pool("model-stream", "[OpenAIHTTP] stream worker",
                                               kStreamWorkerIdleLifetime);
  return *pool;
}

}  // namespace

void OpenAIStream::Impl::leave(const std::shared_ptr<Impl>& impl) noexcept {
  Impl& self = *impl;
  if (self.tail_handed_over || !self.transfer) return;
  if (!self.reader.answered() || self.abort_transfer.load()) {
    self.drop_transfer();
    return;
  }
  // Mostly the end of the body came with "[DONE]" or has arrived since: no wait then.
  if (!self.transfer->step(std::chrono::milliseconds(0))) {
    self.drop_transfer();
    return;
  }
  // The answer is finished, so cancel() leaves the transfer alone from here on.
  self.tail_handed_over = true;
  try {
    stream_workers().submit([impl] {
      while (impl->transfer->step()) {
      }
      impl->drop_transfer();
    });
  } catch (...) {
    self.tail_handed_over = false;
    self.drop_transfer();
  }
}

bool wait_for_stream_workers_idle_for_test(std::chrono::milliseconds timeout) {
  return stream_workers().wait_idle(timeout);
}

OpenAIStream::OpenAIStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenAIStream::OpenAIStream(OpenAIStream&&) noexcept = default;

OpenAIStream& OpenAIStream::operator=(OpenAIStream&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

OpenAIStream::~OpenAIStream() { release(); }

void OpenAIStream::release() noexcept {
  if (!impl_) return;
  cancel();
  Impl::leave(impl_);
  impl_.reset();
}

void OpenAIStream::cancel() {
  if (!impl_) return;
  impl_->cancelled.store(true);
  std::lock_guard lock(impl_->mu);
  if (impl_->finished) return;
  impl_->abort_transfer.store(true);
  // A step waiting for the network returns at once and notices the flag.
  if (impl_->transfer) impl_->transfer->wake();
}

OpenAIStream OpenAIStream::of_chunks(std::vector<json> chunks) {
  auto impl = std::make_shared<Impl>();
  impl->started = true;
  impl->done = true;
  impl->finished = true;
  for (json& chunk : chunks) impl->queue.push_back(std::move(chunk));
  return OpenAIStream(std::move(impl));
}

bool OpenAIStream::next(json& event) {
  if (!impl_) return false;
  Impl& impl = *impl_;
  if (!impl.started) {
    try {
      impl.start();
    } catch (const std::exception& e) {
      impl.queue.push_back(make_error_chunk(std::string("Stream error: ") + e.what(), 0));
      impl.finish();
    }
  }
  while (true) {
    if (impl.cancelled.load()) {
      Impl::leave(impl_);
      return false;
    }
    if (!impl.queue.empty()) {
      event = std::move(impl.queue.front());
      impl.queue.pop_front();
      return true;
    }
    if (impl.done) {
      Impl::leave(impl_);
      return false;
    }
    // Every step ends within about a second; the transfer has a read time-out.
    impl.pump();
  }
}

// ---- client ------------------------------------------------------------------------------------

OpenAIHTTPClient::OpenAIHTTPClient(OpenAIClientSettings settings) : settings_(std::move(settings)) {
  settings_.api_base = std::string(trim_trailing(settings_.api_base, '/'));
  if (settings_.api_base.empty()) settings_.api_base = std::string(OPENAI_DEFAULT_API_BASE);
}

OpenAIHTTPClient::~OpenAIHTTPClient() = default;

http::Headers OpenAIHTTPClient::build_headers(const std::string& url,
                                              const OpenAICallOptions& options) const {
  http::Headers headers;
  http::set_header(headers, "Content-Type", "application/json");
  const std::string key = call_key(url, options, settings_.api_key.value_or(""));
  if (!key.empty()) http::set_header(headers, "Authorization", "Bearer " + key);
  for (auto& [name, value] : resolve_host_headers(url)) http::set_header(headers, name, value);
  for (const auto& [name, value] : settings_.extra_headers) http::set_header(headers, name, value);
  for (const auto& [name, value] : options.extra_headers) http::set_header(headers, name, value);
  return headers;
}

std::string OpenAIHTTPClient::call_key(const std::string& url, const OpenAICallOptions& options,
                                       const std::string& own_key) const {
  if (options.api_key) return *options.api_key;
  if (own_key.empty()) return own_key;
  const std::string own_origin = url_origin(settings_.api_base);
  return !own_origin.empty() && url_origin(url) == own_origin ? own_key : std::string();
}

namespace {

std::string openai_body_text(const ordered_json& body) {
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The body's text, written straight from the payload: null members left out, `stream` set to the
// call's own value (in place, or last when the payload has none) or dropped, and `messages` /
// `tools` written from their ready texts when the options carry them. The compact form of a
// mapping is its members' "key":value texts joined by commas, so each member is serialised alone
// and the bytes are those of the edited payload's own dump.
std::string openai_request_body(const ordered_json& payload, const OpenAICallOptions& options,
                                std::optional<bool> stream, bool drop_stream) {
  if (!payload.is_object()) return openai_body_text(payload);
  std::string out;
  // The ready texts make up most of a long body: one allocation instead of a chain of growing
  // copies.
  out.reserve((options.messages_json ? options.messages_json->size() : 0) +
              (options.tools_json ? options.tools_json->size() : 0) + 1024);
  out += '{';
  auto key_of = [&](const std::string& key) {
    if (out.size() > 1) out += ',';
    out += openai_body_text(ordered_json(key));
    out += ':';
  };
  bool wrote_stream = false;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it->is_null()) continue;
    const std::string& key = it.key();
    if (key == "stream") {
      if (drop_stream) continue;
      wrote_stream = true;
      if (stream) {
        key_of(key);
        out += *stream ? "true" : "false";
        continue;
      }
    }
    key_of(key);
    if (key == "messages" && options.messages_json) {
      out += *options.messages_json;
    } else if (key == "tools" && options.tools_json) {
      out += *options.tools_json;
    } else {
      out += openai_body_text(*it);
    }
  }
  if (stream && !drop_stream && !wrote_stream) {
    key_of("stream");
    out += *stream ? "true" : "false";
  }
  out += '}';
  return out;
}

}  // namespace

http::Request OpenAIHTTPClient::build_request(std::string_view path, const ordered_json& payload,
                                              const OpenAICallOptions& options,
                                              std::optional<bool> stream, bool drop_stream) const {
  std::string base = options.api_base ? std::string(trim_trailing(*options.api_base, '/')) : "";
  if (base.empty()) base = settings_.api_base;
  std::string url = base;
  if (!path.empty() && path.front() != '/') url += '/';
  url += path;
  if (!options.extra_query.empty()) {
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : options.extra_query) {
      url += separator;
      url += percent_encode(name);
      url += '=';
      url += percent_encode(value);
      separator = '&';
    }
  }

  http::Request request;
  request.method = "POST";
  request.headers = build_headers(url, options);
  request.url = std::move(url);
  request.body = openai_request_body(payload, options, stream, drop_stream);
  request.connect_timeout = settings_.connect_timeout;
  if (stream.value_or(false)) {
    request.first_byte_timeout = options.timeout.value_or(settings_.first_byte_timeout);
    request.read_timeout = options.timeout.value_or(settings_.idle_timeout);
  } else {
    request.read_timeout = options.timeout.value_or(settings_.timeout);
  }
  request.total_timeout = settings_.total_timeout;
  if (options.total_timeout && options.total_timeout->count() > 0 &&
      (request.total_timeout.count() == 0 || *options.total_timeout < request.total_timeout)) {
    request.total_timeout = *options.total_timeout;
  }
  request.proxy = options.proxy.value_or(settings_.proxy);
  return request;
}

OpenAIResult OpenAIHTTPClient::request(std::string_view path, const ordered_json& payload,
                                       const OpenAICallOptions& options, std::optional<bool> stream,
                                       bool drop_stream, std::string_view required_member) const {
  http::Request request;
  try {
    request = build_request(path, payload, options, stream, drop_stream);
  } catch (const std::exception& e) {
    return tl::unexpected(
        OpenAIHTTPError(0, json::object(), std::string("Request failed: ") + e.what()));
  }
  auto response = http::fetch(request, kMaxAnswerBytes);
  if (!response) {
    auto [status, text] = transport_failure(response.error());
    return tl::unexpected(OpenAIHTTPError(status, json::object(), std::move(text)));
  }
  if (response->status >= 300) {
    return tl::unexpected(OpenAIHTTPError(response->status, parse_answer(response->body)));
  }
  json body = json::parse(response->body, nullptr, false);
  if (!is_api_answer(body, required_member)) {
    return tl::unexpected(
        OpenAIHTTPError(response->status, parse_answer(response->body, 1000),
                        not_an_api_answer_message(
                            response->status, response->header("Content-Type"), response->body)));
  }
  return body;
}

OpenAIStream OpenAIHTTPClient::stream_request(std::string_view path, const ordered_json& payload,
                                              const OpenAICallOptions& options) const {
  try {
    auto impl = std::make_shared<OpenAIStream::Impl>();
    impl->request = build_request(path, payload, options, true, false);
    impl->request.cancel = &impl->abort_transfer;
    return OpenAIStream(std::move(impl));
  } catch (const std::exception& e) {
    std::vector<json> chunks;
    chunks.push_back(make_error_chunk(std::string("Request failed: ") + e.what(), 0));
    return OpenAIStream::of_chunks(std::move(chunks));
  }
}

OpenAIResult OpenAIHTTPClient::chat_completions(const ordered_json& payload,
                                                const OpenAICallOptions& options) const {
  return request(options.path.empty() ? "/chat/completions" : options.path, payload, options, false,
                 false, "choices");
}

OpenAIStream OpenAIHTTPClient::chat_completions_stream(const ordered_json& payload,
                                                       const OpenAICallOptions& options) const {
  return stream_request(options.path.empty() ? "/chat/completions" : options.path, payload,
                        options);
}

OpenAIResult OpenAIHTTPClient::responses(const ordered_json& payload,
                                         const OpenAICallOptions& options) const {
  return request(options.path.empty() ? "/responses" : options.path, payload, options, false);
}

OpenAIStream OpenAIHTTPClient::responses_stream(const ordered_json& payload,
                                                const OpenAICallOptions& options) const {
  return stream_request(options.path.empty() ? "/responses" : options.path, payload, options);
}

OpenAIResult OpenAIHTTPClient::completions(const ordered_json& payload,
                                           const OpenAICallOptions& options) const {
  return request("/completions", payload, options, std::nullopt, true, "choices");
}

OpenAIResult OpenAIHTTPClient::images_generate(const ordered_json& payload,
                                               const OpenAICallOptions& options) const {
  return request("/images/generations", payload, options, std::nullopt);
}

}  // namespace kiv

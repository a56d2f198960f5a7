// The HTTP client of every OpenAI-wire bot: chat completions, Responses, legacy completions and
// image generation against OpenAI itself, Azure-style deployments, LLM gateways and the vendors
// that copy OpenAI's API.
//
// Non-streaming calls answer the vendor's JSON record or an OpenAIHTTPError. Streaming calls
// answer an OpenAIStream that never fails as such: every failure becomes one error chunk
// {error: {message, code, type}, message, status_code} at its end. Nothing is retried here.
//
// A client holds only the settings given at construction; it is safe to share between threads
// (calls only read them). Connections are kept between calls and reused by the next call to the
// same host (see http::perform), streamed calls included. Gateway headers carry
// a session token derived from the calling thread's runtime identity, so a request must be built
// (the call made) on the thread that runs for that identity.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace kiv {

// OpenAI's public API root.
inline constexpr std::string_view OPENAI_DEFAULT_API_BASE = "https://api.openai.com/v1";
// Seconds; the wait for a whole non-streamed answer (which arrives only once it is complete).
inline constexpr int DEFAULT_TIMEOUT = 600;
// Defaults, in seconds, of the settings that bound a model call (see apply_model_timeouts).
inline constexpr int DEFAULT_CONNECT_TIMEOUT = 20;     // model_connect_timeout
inline constexpr int DEFAULT_FIRST_BYTE_TIMEOUT = 60;  // model_first_byte_timeout
inline constexpr int DEFAULT_IDLE_TIMEOUT = 60;        // model_idle_timeout
inline constexpr int DEFAULT_CALL_TIMEOUT = 600;       // model_call_timeout

// A failed non-streaming call. `status_code` is the HTTP status, 408 for a time-out, 0 for a
// failure below HTTP. The body is the parsed answer, {raw: <text>} for a non-JSON answer, or an
// empty object. Cheap to copy (the body is shared and immutable).
class OpenAIHTTPError {
 public:
  // Without a message, the message is the body's error.message (when `error` is an object) or
  // `error` itself (when it is a text); when that gives nothing, the first 500 characters of
  // the body's JSON text.
  OpenAIHTTPError(int status_code, nlohmann::json body);
  OpenAIHTTPError(int status_code, nlohmann::json body, std::string message);

  int status_code = 0;
  std::string message;
  const nlohmann::json& body() const { return *body_; }
  // "HTTP {status_code}: {message}".
  std::string to_string() const;

 private:
  std::shared_ptr<const nlohmann::json> body_;
};

using OpenAIResult = tl::expected<nlohmann::json, OpenAIHTTPError>;

// The compatibility error classes of the plain reply paths, chosen by status and message.
enum class OpenAIErrorKind {
  kAPIError,               // server errors and anything unclassified
  kAPIConnectionError,     // network failure
  kTimeout,                // time-out
  kAuthenticationError,    // 401
  kPermissionDeniedError,  // 403
  kNotFoundError,          // 404
  kInvalidRequestError,    // 400 and the other 4xx statuses not named here
  kRateLimitError,         // 429
};

// "APIError", "APIConnectionError", "Timeout", "AuthenticationError", ...
std::string_view error_kind_name(OpenAIErrorKind kind);

struct OpenAICompatError {
  OpenAIErrorKind kind = OpenAIErrorKind::kAPIError;
  int status_code = 0;
  std::string message;
  std::shared_ptr<const nlohmann::json> body;  // never null
};

// 0: kTimeout when the lower-cased message contains "timeout" or "timed out", else
// kAPIConnectionError; 408 kTimeout; 401, 403, 404, 429 their classes; other 4xx
// kInvalidRequestError; everything else kAPIError.
OpenAICompatError map_http_error(int status_code, std::string message, const nlohmann::json& body);
// The same for a client error; an empty message is replaced by the error's text form.
OpenAICompatError wrap_http_error(const OpenAIHTTPError& error);

// Gateway headers for a request URL: attribution headers (HTTP-Referer, X-Title, and the client
// source for the Zentik platform), then session headers (x-opencode-session and User-Agent) over
// them. Empty for any other host and for a URL without a host. A host matches a table entry when
// it equals the entry's host or ends with "." and it.
http::Headers resolve_host_headers(std::string_view url);

// The per-conversation session token sent to session-aware gateways: the first 32 hex digits of
// SHA-256("<agent id>:<session id>") of the calling thread's identity when it has a session id,
// else a random 32-hex-digit id drawn once per process.
std::string gateway_session_token();

// The program version (the VERSION file of the resource root, "0.0.0" when it is missing);
// empty when the file exists but cannot be read. Read once.
const std::string& program_version();

struct OpenAIClientSettings {
  std::optional<std::string> api_key;  // the default bearer key; empty or absent sends none
  std::string api_base;                // "" means OPENAI_DEFAULT_API_BASE; trailing "/" removed
  // The wait for a non-streamed answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(DEFAULT_TIMEOUT)};
  // Setting up the connection (TCP and TLS), for every call.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(DEFAULT_CONNECT_TIMEOUT)};
  // Streams: the wait for the first byte of the answer once the request is sent, and the longest
  // gap between two events (comment lines and keep-alives do not count as events).
  std::chrono::milliseconds first_byte_timeout{std::chrono::seconds(DEFAULT_FIRST_BYTE_TIMEOUT)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(DEFAULT_IDLE_TIMEOUT)};
  // The whole of one request, streamed or not; 0 = no bound.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(DEFAULT_CALL_TIMEOUT)};
  std::string proxy;  // one proxy URL for http and https; "" means none
  http::Headers extra_headers;
};

// Reads the settings model_connect_timeout, model_first_byte_timeout, model_idle_timeout and
// model_call_timeout (seconds, fractions allowed) into `settings`; a missing or non-positive value
// leaves the field as it is.
void apply_model_timeouts(OpenAIClientSettings& settings);

// Per-call overrides; each value that is set applies to this call only.
struct OpenAICallOptions {
  // A key given here replaces the client's; an empty one sends no Authorization header.
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;  // empty counts as absent
  // Replaces the wait for a non-streamed answer, or a stream's first-byte and idle waits.
  std::optional<std::chrono::milliseconds> timeout;
  // Bounds the whole call, within the client's own total_timeout.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::string> proxy;
  http::Headers extra_headers;                                   // over the client's extra headers
  std::vector<std::pair<std::string, std::string>> extra_query;  // appended to the URL, encoded
  // The endpoint path for chat_completions and responses ("" = the endpoint's own); a path
  // without a leading "/" is joined to the base with one.
  std::string path;
  // The payload's `messages` member as JSON text, already serialised: it is written in place of
  // whatever the payload holds there (which keeps the member's position).
  std::shared_ptr<const std::string> messages_json;
  // The same for the payload's `tools` member.
  std::shared_ptr<const std::string> tools_json;
};

// A lazily started, finite sequence of parsed stream events, read by one consumer thread.
//
// Nothing is sent before the first next(). The transfer then runs inside next(), on the
// consumer's thread: each call moves it until an event is decoded or it ends, so a consumer that
// stops calling next() leaves the peer waiting (the time-outs keep running and strike when it
// calls again). The sequence ends as soon as "[DONE]" arrives; the rest of the body (at most
// 64 KiB, for at most about a second) is still read so that the connection serves the next call,
// on one of a pool of stream workers when it has not arrived by then, and the connection is
// closed when the peer sends more or keeps the body open longer. Destroying the stream, or
// cancel() from any thread, before the end aborts the transfer (a next() waiting for the network
// returns at once) and closes the connection.
class OpenAIStream {
 public:
  OpenAIStream(OpenAIStream&&) noexcept;
  OpenAIStream& operator=(OpenAIStream&&) noexcept;
  ~OpenAIStream();

  // The next event record, in arrival order; false at the end. A failure arrives as one last
  // error chunk. After cancel() the sequence ends without an error chunk.
  bool next(nlohmann::json& event);
  // Safe from any thread, any number of times.
  void cancel();

  // A stream that yields `chunks` and ends (ready-made answers, such as a local failure).
  static OpenAIStream of_chunks(std::vector<nlohmann::json> chunks);

  struct Impl;  // the transfer and its decoded events; private to the implementation

 private:
  friend class OpenAIHTTPClient;
  explicit OpenAIStream(std::shared_ptr<Impl> impl);
  // Cancels an unfinished transfer (or hands the end of a finished one's body over), drops the
  // stream.
  void release() noexcept;

  std::shared_ptr<Impl> impl_;  // shared with a worker reading the end of the body
};

// Waits until no stream worker reads the end of a body (each one has read or given it up); false
// after `timeout`.
bool wait_for_stream_workers_idle_for_test(std::chrono::milliseconds timeout);

class OpenAIHTTPClient {
 public:
  explicit OpenAIHTTPClient(OpenAIClientSettings settings = {});
  virtual ~OpenAIHTTPClient();

  // Chat completions ("/chat/completions"); `stream` false is sent. Null top-level payload
  // fields are removed.
  virtual OpenAIResult chat_completions(const nlohmann::ordered_json& payload,
                                        const OpenAICallOptions& options = {}) const;
  // The same with `stream` true: chat.completion.chunk records.
  virtual OpenAIStream chat_completions_stream(const nlohmann::ordered_json& payload,
                                               const OpenAICallOptions& options = {}) const;
  // The Responses API ("/responses"); the stream yields Responses events, each with its `type`.
  OpenAIResult responses(const nlohmann::ordered_json& payload,
                         const OpenAICallOptions& options = {}) const;
  OpenAIStream responses_stream(const nlohmann::ordered_json& payload,
                                const OpenAICallOptions& options = {}) const;
  // Legacy text completions ("/completions"); always non-streaming (a `stream` field is removed).
  OpenAIResult completions(const nlohmann::ordered_json& payload,
                           const OpenAICallOptions& options = {}) const;
  // Image generation ("/images/generations").
  OpenAIResult images_generate(const nlohmann::ordered_json& payload,
                               const OpenAICallOptions& options = {}) const;

  const OpenAIClientSettings& settings() const { return settings_; }

 protected:
  // Request headers, later entries replacing earlier ones of the same name (any letter case):
  // Content-Type, Authorization (when a key applies, see call_key), the gateway headers of `url`,
  // the client's extra headers, the call's extra headers.
  virtual http::Headers build_headers(const std::string& url,
                                      const OpenAICallOptions& options) const;

  // The key of one call to `url`: the call's own when it gives one; else `own_key` (the key the
  // client was built with) only when `url` lies on the client's own base (same origin), and none
  // otherwise. A key goes only to the host of its own provider, so a call sent to another base
  // must bring that base's key.
  std::string call_key(const std::string& url, const OpenAICallOptions& options,
                       const std::string& own_key) const;

  // Sends `payload` to `path` (see OpenAICallOptions::path). `stream` is written into the payload
  // when set and removed when `drop_stream`. A successful answer that is not JSON (an HTML page,
  // an empty body), or a record lacking `required_member` ("" = any record) that is neither an
  // error record nor a block message, fails with its status and "The provider sent something
  // that is not an API answer (HTTP <status>, <content type>): <start of the body>", as a stream
  // that carries no event does.
  OpenAIResult request(std::string_view path, const nlohmann::ordered_json& payload,
                       const OpenAICallOptions& options, std::optional<bool> stream,
                       bool drop_stream = false, std::string_view required_member = "") const;
  OpenAIStream stream_request(std::string_view path, const nlohmann::ordered_json& payload,
                              const OpenAICallOptions& options) const;

 private:
  http::Request build_request(std::string_view path, const nlohmann::ordered_json& payload,
                              const OpenAICallOptions& options, std::optional<bool> stream,
                              bool drop_stream) const;

  OpenAIClientSettings settings_;
};

}  // namespace kiv

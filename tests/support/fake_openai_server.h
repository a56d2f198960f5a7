// A scriptable OpenAI-compatible model server for tests, on 127.0.0.1 (port chosen by the OS).
//
// It serves, under any path prefix (so "/v1/chat/completions" and
// "/openai/deployments/x/chat/completions" both work):
//   POST .../chat/completions   chat completions, whole or streamed as chat.completion.chunk
//   POST .../responses          the Responses API, whole or as typed server-sent events
//   POST .../completions        legacy text completions
//   POST .../images/generations image generation
//   POST .../embeddings         embeddings (float lists, or Base64 float32 with
//                               "encoding_format": "base64")
//   POST .../embeddings/multimodal  Volcengine Ark's multimodal embeddings (one text)
//   GET  /files/...             a 1x1 PNG (the URLs of canned image answers point here)
// Each request takes the next answer queued for its endpoint, else the next one queued for any
// endpoint, else a canned answer shaped by the request (streamed when it asks for `stream`, a tool
// call when it offers tools). Every request is recorded (method, path, query, headers, body).
//
// Answers are built from the same shapes the real service sends: FakeChatTurn and
// FakeResponsesTurn give chunk/event sequences and whole records; FakeAnswer wraps them with a
// status, streaming, a cut connection or a hang.
//
// Another process can script it too: POST /__fake/enqueue with a JSON answer description and
// GET /__fake/requests (see fake_openai_server.cc).
//
// Thread-safety: all members are safe to call from the test thread while requests are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "support/test_http_server.h"

namespace kiv::testing_support {

// Endpoint names used to queue answers and to tell recorded requests apart.
inline constexpr std::string_view kChatEndpoint = "chat/completions";
inline constexpr std::string_view kResponsesEndpoint = "responses";
inline constexpr std::string_view kCompletionsEndpoint = "completions";
inline constexpr std::string_view kImagesEndpoint = "images/generations";
inline constexpr std::string_view kEmbeddingsEndpoint = "embeddings";
inline constexpr std::string_view kMultimodalEmbeddingsEndpoint = "embeddings/multimodal";

// Canned embeddings: a deterministic vector per text, of the request's "dimensions" (else
// kFakeEmbeddingDimensions). Its values are multiples of 1/1024 in [-1, 1], exact in float32 and
// in JSON.
inline constexpr int kFakeEmbeddingDimensions = 8;
std::vector<float> fake_embedding(std::string_view text, int dimensions = kFakeEmbeddingDimensions);
// An "/embeddings" answer with one item per vector: {"object": "list", "data": [{"object":
// "embedding", "index": i, "embedding": [...]}], "model", "usage"}.
std::string fake_embeddings_body(const std::vector<std::vector<float>>& vectors,
                                 std::string_view model = "text-embedding-3-small");

// One event of a server-sent-event stream: an optional `event:` name and the data text.
struct SseEvent {
  std::string event;  // "" = no event line
  std::string data;
};

struct FakeToolCall {
  std::string id;
  std::string name;
  std::vector<std::string> argument_pieces;  // concatenated they form the JSON arguments
};

struct FakeUsage {
  int prompt_tokens = 12;
  int completion_tokens = 7;
  int cached_tokens = 0;
};

// One chat-completions answer.
struct FakeChatTurn {
  std::string id = "chatcmpl-fake";
  std::string model = "gpt-4o-mini";
  std::vector<std::string> reasoning;  // reasoning_content pieces (a vendor extension)
  std::vector<std::string> content;    // answer text pieces
  std::vector<FakeToolCall> tool_calls;
  std::string finish_reason;  // "" = "tool_calls" with tool calls, else "stop"
  std::optional<FakeUsage> usage = FakeUsage{};
  long created = 1700000000;

  std::string effective_finish_reason() const;
  // The chat.completion.chunk records of a stream (JSON texts), the usage chunk last when set.
  std::vector<std::string> chunks() const;
  // The whole chat.completion record (JSON text).
  std::string completion() const;
};

// One Responses API answer.
struct FakeResponsesTurn {
  std::string id = "resp_fake";
  std::string model = "gpt-5.4";
  std::vector<std::string> reasoning;  // reasoning summary text pieces
  std::vector<std::string> content;    // output text pieces
  std::vector<FakeToolCall> tool_calls;
  // "completed", "incomplete" (reason max_output_tokens) or "failed" (with error_message).
  std::string status = "completed";
  std::string error_message = "The model failed";
  std::optional<FakeUsage> usage = FakeUsage{};
  long created = 1700000000;

  // The typed events of a stream, from response.created to the final response event.
  std::vector<SseEvent> events() const;
  // The whole response record (JSON text).
  std::string result() const;
};

// A legacy text completion record.
std::string fake_text_completion(std::string_view text,
                                 std::string_view model = "gpt-3.5-turbo-instruct");
// An image generation record with one image URL.
std::string fake_image_result(std::string_view url, std::string_view revised_prompt = "");
// The error body the service sends: {"error": {"message", "type", "param": null, "code"}}; an
// empty code is sent as null.
std::string fake_error_body(std::string_view message, std::string_view type,
                            std::string_view code = "");

// What the server answers to one request.
struct FakeAnswer {
  int status = 200;
  http::Headers headers;
  std::string content_type = "application/json";
  std::string body;  // a whole answer

  // When set, the answer is a text/event-stream of these events (chunked transfer).
  std::optional<std::vector<SseEvent>> events;
  bool done_marker = true;  // "data: [DONE]" after the events
  // Close the connection without ending the chunked body after this many events.
  std::optional<size_t> cut_after;
  // Bytes written verbatim after the events (and the [DONE] marker).
  std::string trailer;
  // Write the stream in pieces of this many bytes (0 = one piece per event).
  size_t piece_bytes = 0;
  // Keep writing events built by this pattern until the client goes away ("{n}" is replaced by
  // a counter); for tests that a dropped stream closes the connection.
  std::string endless_pattern;
  // The endless events or the hang come after the [DONE] marker and the trailer (the answer is
  // complete, but the body does not end).
  bool after_done = false;
  // Answer nothing until release_hangs() or the server stops. With `events`, the hang comes
  // after the first `hang_after_events` events, the headers already sent.
  bool hang = false;
  size_t hang_after_events = 0;
  // Answer only after this long (or when the server stops): a model that takes its time.
  std::chrono::milliseconds delay{0};

  static FakeAnswer json(std::string body, int status = 200);
  static FakeAnswer text(int status, std::string body, std::string content_type = "text/plain");
  static FakeAnswer error(int status, std::string_view message, std::string_view type,
                          std::string_view code = "");
  static FakeAnswer sse(std::vector<std::string> data, bool done_marker = true);
  static FakeAnswer sse_events(std::vector<SseEvent> events, bool done_marker);
  // Exact bytes as an event stream, for decoder edge cases.
  static FakeAnswer raw_sse(std::string bytes);
  static FakeAnswer chat(const FakeChatTurn& turn, bool stream);
  // A streamed chat answer of one text / of tool calls (what an agent's request gets).
  static FakeAnswer streamed_text(std::string text);
  static FakeAnswer streamed_tool_calls(std::vector<FakeToolCall> calls);
  static FakeAnswer responses(const FakeResponsesTurn& turn, bool stream);
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  http::Headers headers;
  std::string body;
  int client_port = 0;  // requests that came on one connection share it

  std::string header(std::string_view name) const { return http::find_header(headers, name); }
  bool has_header(std::string_view name) const;
  std::string query_param(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

class FakeOpenAIServer {
 public:
  FakeOpenAIServer();
  ~FakeOpenAIServer();
  FakeOpenAIServer(const FakeOpenAIServer&) = delete;
  FakeOpenAIServer& operator=(const FakeOpenAIServer&) = delete;

  // "http://127.0.0.1:PORT/v1".
  std::string base_url() const;
  int port() const;
  // For routes of the test's own (polling endpoints and the like).
  TestHttpServer& http() { return *server_; }

  // Queues an answer for any endpoint / for one endpoint (kChatEndpoint, ...).
  void enqueue(FakeAnswer answer);
  void enqueue(std::string_view endpoint, FakeAnswer answer);
  // Chooses answers by what a request says (for clients that send requests concurrently, whose
  // arrival order is not fixed): asked first for every request; a request falls through to the
  // queues when it answers nothing. Called on the server's threads, without the server's lock held.
  using Responder = std::function<std::optional<FakeAnswer>(const RecordedRequest& request)>;
  void respond_with(Responder responder);

  // Every request served so far, in arrival order (control requests excluded).
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  RecordedRequest last_request() const;
  // false: requests are counted but not kept (long benchmark runs).
  void keep_requests(bool keep);
  // Waits until `count` requests were recorded; false after `timeout`.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  // The same, counting only the kept requests whose path contains `path_part` (a service also
  // asks this server for embeddings when its memory indexes files).
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout,
                         std::string_view path_part) const;
  std::vector<RecordedRequest> requests(std::string_view path_part) const;

  // Streams that ended because the client went away (a write failed).
  size_t abandoned_streams() const;
  bool wait_for_abandoned_streams(size_t count, std::chrono::milliseconds timeout) const;

  // Lets every hanging answer return now (as a closed connection); later hangs return at once.
  void release_hangs();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace kiv::testing_support

/*
 * Builds OpenAI-shaped JSON and SSE bodies for chat completions, Responses, text completions,
 * images and embeddings, and serves them from an in-process TestHttpServer. Each model request is
 * recorded and numbered, then answered by the responder if one is set, else by the first queued
 * answer for its endpoint, else from the any-endpoint queue, else the fallback, else a canned
 * answer derived from the request body. Streamed answers are written by a callback that can split
 * writes, cut the connection, hang until release_hangs() or destruction, or repeat an endless
 * pattern. Paths under /__fake/ let another process enqueue answers as JSON, read recorded
 * requests and reset. All shared state sits in State behind one mutex, whose condition variable
 * wakes both request waiters and hanging handlers.
 */
#include "support/fake_openai_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/base64.h"

namespace kiv::testing_support {
namespace {

using nlohmann::ordered_json;
using Json = nlohmann::json;

// Thrown inside a stream producer to make the test server drop the connection mid-body.
struct StreamCut : std::runtime_error {
  StreamCut() : std::runtime_error("stream cut") {}
};

// Compact output; with ordered_json the keys come out in the order they were inserted, so every
// body below keeps the field order it is built with.
std::string dump(const ordered_json& value) { return value.dump(); }

// total_tokens is derived as prompt plus completion, so 10 prompt and 5 completion tokens give 15;
// every detail counter except cached_tokens is fixed at zero.
ordered_json usage_chat(const FakeUsage& usage) {
  return ordered_json{
      {"prompt_tokens", usage.prompt_tokens},
      {"completion_tokens", usage.completion_tokens},
      {"total_tokens", usage.prompt_tokens + usage.completion_tokens},
      {"prompt_tokens_details", {{"cached_tokens", usage.cached_tokens}, {"audio_tokens", 0}}},
      {"completion_tokens_details",
       {{"reasoning_tokens", 0},
        {"audio_tokens", 0},
        {"accepted_prediction_tokens", 0},
        {"rejected_prediction_tokens", 0}}},
  };
}

// The same counts in Responses naming: prompt tokens become input_tokens, completion tokens
// output_tokens, and the total is again their sum.
ordered_json usage_responses(const FakeUsage& usage) {
  return ordered_json{
      {"input_tokens", usage.prompt_tokens},
      {"input_tokens_details", {{"cached_tokens", usage.cached_tokens}}},
      {"output_tokens", usage.completion_tokens},
      {"output_tokens_details", {{"reasoning_tokens", 0}}},
      {"total_tokens", usage.prompt_tokens + usage.completion_tokens},
  };
}

// Concatenates with no separator, so {"Hel", "lo"} gives "Hello"; used to build final texts out of
// the streamed pieces.
std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The endpoint a request path addresses, or "".
std::string endpoint_of(std::string_view path) {
  // Candidates are tried in this order and the first whose "/"-prefixed name ends the path wins,
  // so any prefix before the endpoint, such as "/v1", does not matter.
  for (std::string_view endpoint :
       {kChatEndpoint, kResponsesEndpoint, kImagesEndpoint, kCompletionsEndpoint,
        kMultimodalEmbeddingsEndpoint, kEmbeddingsEndpoint}) {
    if (ends_with(path, std::string("/") + std::string(endpoint))) return std::string(endpoint);
  }
  return "";
}

// An "event:" line is written only for a named event; the data goes on one "data:" line followed
// by the blank line that ends the event.
std::string format_event(const SseEvent& event) {
  std::string out;
  if (!event.event.empty()) out += "event: " + event.event + "\n";
  out += "data: " + event.data + "\n\n";
  return out;
}

}  // namespace

// ---- answer shapes ---------------------------------------------------------------------------

std::string FakeChatTurn::effective_finish_reason() const {
  // An explicit finish reason wins; otherwise a turn with tool calls finishes with "tool_calls"
  // and one without with "stop".
  if (!finish_reason.empty()) return finish_reason;
  return tool_calls.empty() ? "stop" : "tool_calls";
}

// Chunk order: a role chunk, one chunk per reasoning piece, one per content piece, then per tool
// call a header chunk and one chunk per argument piece, then the finish chunk and, with usage, a
// final usage chunk.
std::vector<std::string> FakeChatTurn::chunks() const {
  std::vector<std::string> out;
  // Every chunk repeats the turn's id, created time, model and fingerprint and holds a single
  // choice at index 0.
  auto chunk = [&](ordered_json delta, const ordered_json& finish) {
    ordered_json c = {
        {"id", id},
        {"object", "chat.completion.chunk"},
        {"created", created},
        {"model", model},
        {"system_fingerprint", "fp_fake"},
        {"choices", ordered_json::array({ordered_json{{"index", 0},
                                                      {"delta", std::move(delta)},
                                                      {"logprobs", nullptr},
                                                      {"finish_reason", finish}}})},
    };
    // With usage present each regular chunk carries "usage": null and the counts arrive only in
    // the extra chunk after the finish chunk, whose choices list is empty.
    if (usage) c["usage"] = nullptr;
    out.push_back(dump(c));
  };
  // The opening chunk announces the assistant role with empty content before any text.
  chunk(ordered_json{{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr);
  for (const std::string& piece : reasoning) {
    chunk(ordered_json{{"reasoning_content", piece}}, nullptr);
  }
  for (const std::string& piece : content) chunk(ordered_json{{"content", piece}}, nullptr);
  // Call i first sends its id, type, name and empty arguments under index i; its argument pieces
  // then follow under the same index with no id, so a client has to join them by index.
  for (size_t i = 0; i < tool_calls.size(); ++i) {
    const FakeToolCall& call = tool_calls[i];
    chunk(ordered_json{{"tool_calls", ordered_json::array({ordered_json{
                                          {"index", i},
                                          {"id", call.id},
                                          {"type", "function"},
                                          {"function", {{"name", call.name}, {"arguments", ""}}},
                                      }})}},
          nullptr);
    for (const std::string& piece : call.argument_pieces) {
      chunk(ordered_json{{"tool_calls", ordered_json::array({ordered_json{
                                            {"index", i},
                                            {"function", {{"arguments", piece}}},
                                        }})}},
            nullptr);
    }
  }
  // The finish chunk has an empty delta and carries the effective finish reason.
  chunk(ordered_json::object(), effective_finish_reason());
  if (usage) {
    out.push_back(dump(ordered_json{
        {"id", id},
        {"object", "chat.completion.chunk"},
        {"created", created},
        {"model", model},
        {"system_fingerprint", "fp_fake"},
        {"choices", ordered_json::array()},
        {"usage", usage_chat(*usage)},
    }));
  }
  return out;
}

// The non-streamed form joins all pieces into one message.
std::string FakeChatTurn::completion() const {
  ordered_json message = {{"role", "assistant"}};
  const std::string text = join(content);
  // Content is null only when the joined text is empty and there are tool calls; a turn with
  // neither gets an empty string.
  message["content"] =
      text.empty() && !tool_calls.empty() ? ordered_json(nullptr) : ordered_json(text);
  if (!reasoning.empty()) message["reasoning_content"] = join(reasoning);
  message["refusal"] = nullptr;
  if (!tool_calls.empty()) {
    ordered_json calls = ordered_json::array();
    for (const FakeToolCall& call : tool_calls) {
      calls.push_back(ordered_json{
          {"id", call.id},
          {"type", "function"},
          {"function", {{"name", call.name}, {"arguments", join(call.argument_pieces)}}},
      });
    }
    message["tool_calls"] = std::move(calls);
  }
  // Non-streamed completions always carry usage, falling back to a default FakeUsage when the turn
  // has none.
  ordered_json record = {
      {"id", id},
      {"object", "chat.completion"},
      {"created", created},
      {"model", model},
      {"choices",
       ordered_json::array({ordered_json{{"index", 0},
                                         {"message", std::move(message)},
                                         {"logprobs", nullptr},
                                         {"finish_reason", effective_finish_reason()}}})},
      {"usage", usage_chat(usage.value_or(FakeUsage{}))},
      {"system_fingerprint", "fp_fake"},
  };
  return dump(record);
}

namespace {

// One Response object with the given status and output; streamed events embed it at their start
// and end, and result() returns it as the whole body.
ordered_json response_record(const FakeResponsesTurn& turn, std::string_view status,
                             ordered_json output) {
  ordered_json record = {
      {"id", turn.id},
      {"object", "response"},
      {"created_at", turn.created},
      {"status", status},
      {"error", nullptr},
      {"incomplete_details", nullptr},
      {"instructions", nullptr},
      {"max_output_tokens", nullptr},
      {"model", turn.model},
      {"output", std::move(output)},
      {"parallel_tool_calls", true},
      {"previous_response_id", nullptr},
      {"reasoning", {{"effort", nullptr}, {"summary", nullptr}}},
      {"store", false},
      {"temperature", 1.0},
      {"text", {{"format", {{"type", "text"}}}}},
      {"tool_choice", "auto"},
      {"tools", ordered_json::array()},
      {"top_p", 1.0},
      {"truncation", "disabled"},
      {"usage", nullptr},
      {"user", nullptr},
      {"metadata", ordered_json::object()},
  };
  // "incomplete" adds a max_output_tokens reason and "failed" adds a server_error with the turn's
  // error message; other statuses leave both null.
  if (status == "incomplete") {
    record["incomplete_details"] = {{"reason", "max_output_tokens"}};
  } else if (status == "failed") {
    record["error"] = {{"code", "server_error"}, {"message", turn.error_message}};
  }
  // Usage appears only after "in_progress" and only when the turn has it, so the created and
  // in_progress events never carry counts.
  if (status != "in_progress" && turn.usage) record["usage"] = usage_responses(*turn.usage);
  return record;
}

// The finished output items of a Responses turn, with their ids.
ordered_json response_output(const FakeResponsesTurn& turn) {
  ordered_json output = ordered_json::array();
  // Ids share one counter across item kinds: reasoning, text and one call give rs_fake_0,
  // msg_fake_1 and fc_fake_2, while text alone gives msg_fake_0.
  size_t index = 0;
  // A reasoning item is added only when there are reasoning pieces, and a message item only when
  // there are content pieces.
  if (!turn.reasoning.empty()) {
    output.push_back(ordered_json{
        {"id", "rs_fake_" + std::to_string(index++)},
        {"type", "reasoning"},
        {"summary", ordered_json::array(
                        {ordered_json{{"type", "summary_text"}, {"text", join(turn.reasoning)}}})},
    });
  }
  if (!turn.content.empty()) {
    output.push_back(ordered_json{
        {"id", "msg_fake_" + std::to_string(index++)},
        {"type", "message"},
        {"status", "completed"},
        {"role", "assistant"},
        {"content", ordered_json::array({ordered_json{{"type", "output_text"},
                                                      {"text", join(turn.content)},
                                                      {"annotations", ordered_json::array()}}})},
    });
  }
  // Function-call items always come after the reasoning and message items.
  for (const FakeToolCall& call : turn.tool_calls) {
    output.push_back(ordered_json{
        {"id", "fc_fake_" + std::to_string(index++)},
        {"type", "function_call"},
        {"status", "completed"},
        {"arguments", join(call.argument_pieces)},
        {"call_id", call.id},
        {"name", call.name},
    });
  }
  return output;
}

}  // namespace

// Streams the Responses event sequence: created, in_progress, then per output item its added
// event, part events, deltas and done events, then one final event chosen by status.
std::vector<SseEvent> FakeResponsesTurn::events() const {
  std::vector<SseEvent> out;
  int sequence = 0;
  // sequence_number counts from 0 across the whole stream, one per event in emission order.
  auto emit = [&](std::string type, ordered_json fields) {
    ordered_json event = {{"type", type}, {"sequence_number", sequence++}};
    // Fields are copied in after type and sequence_number, so those two stay first in every event.
    for (auto it = fields.begin(); it != fields.end(); ++it) event[it.key()] = it.value();
    out.push_back(SseEvent{std::move(type), dump(event)});
  };
  // Both opening events carry the record with an empty output list.
  emit("response.created",
       {{"response", response_record(*this, "in_progress", ordered_json::array())}});
  emit("response.in_progress",
       {{"response", response_record(*this, "in_progress", ordered_json::array())}});

  const ordered_json output = response_output(*this);
  for (size_t index = 0; index < output.size(); ++index) {
    const ordered_json& item = output[index];
    const std::string item_id = item["id"];
    const std::string type = item["type"];
    if (type == "reasoning") {
      emit(
          "response.output_item.added",
          {{"output_index", index},
           {"item", {{"id", item_id}, {"type", "reasoning"}, {"summary", ordered_json::array()}}}});
      ordered_json empty_part = {{"type", "summary_text"}, {"text", ""}};
      emit("response.reasoning_summary_part.added", {{"item_id", item_id},
                                                     {"output_index", index},
                                                     {"summary_index", 0},
                                                     {"part", empty_part}});
      // One delta per reasoning piece; the text.done event then carries the joined text and
      // part.done the finished summary part taken from the item.
      for (const std::string& piece : reasoning) {
        emit("response.reasoning_summary_text.delta", {{"item_id", item_id},
                                                       {"output_index", index},
                                                       {"summary_index", 0},
                                                       {"delta", piece}});
      }
      emit("response.reasoning_summary_text.done", {{"item_id", item_id},
                                                    {"output_index", index},
                                                    {"summary_index", 0},
                                                    {"text", join(reasoning)}});
      emit("response.reasoning_summary_part.done", {{"item_id", item_id},
                                                    {"output_index", index},
                                                    {"summary_index", 0},
                                                    {"part", item["summary"][0]}});
    } else if (type == "message") {
      emit("response.output_item.added", {{"output_index", index},
                                          {"item",
                                           {{"id", item_id},
                                            {"type", "message"},
                                            {"status", "in_progress"},
                                            {"role", "assistant"},
                                            {"content", ordered_json::array()}}}});
      ordered_json empty_part = {
          {"type", "output_text"}, {"text", ""}, {"annotations", ordered_json::array()}};
      emit("response.content_part.added", {{"item_id", item_id},
                                           {"output_index", index},
                                           {"content_index", 0},
                                           {"part", empty_part}});
      // One delta per content piece, followed by text.done with the joined text and part.done with
      // the finished part from the item.
      for (const std::string& piece : content) {
        emit("response.output_text.delta", {{"item_id", item_id},
                                            {"output_index", index},
                                            {"content_index", 0},
                                            {"delta", piece},
                                            {"logprobs", ordered_json::array()}});
      }
      emit("response.output_text.done", {{"item_id", item_id},
                                         {"output_index", index},
                                         {"content_index", 0},
                                         {"text", join(content)},
                                         {"logprobs", ordered_json::array()}});
      emit("response.content_part.done", {{"item_id", item_id},
                                          {"output_index", index},
                                          {"content_index", 0},
                                          {"part", item["content"][0]}});
    } else {
      // The added form of a call shows "in_progress" and empty arguments; the full arguments
      // arrive in the done event.
      ordered_json added = item;
      added["status"] = "in_progress";
      added["arguments"] = "";
      emit("response.output_item.added", {{"output_index", index}, {"item", added}});
      // Function-call items are the last tool_calls.size() entries of output, so subtracting the
      // items before them maps the output index to the call: reasoning, text and two calls give 4
      // items, an offset of 2, and index 3 picks call 1.
      const FakeToolCall& call = tool_calls[index - (output.size() - tool_calls.size())];
      for (const std::string& piece : call.argument_pieces) {
        emit("response.function_call_arguments.delta",
             {{"item_id", item_id}, {"output_index", index}, {"delta", piece}});
      }
      emit("response.function_call_arguments.done",
           {{"item_id", item_id}, {"output_index", index}, {"arguments", item["arguments"]}});
    }
    // Each item closes with output_item.done carrying the finished item.
    emit("response.output_item.done", {{"output_index", index}, {"item", item}});
  }
  // "failed" and "incomplete" get their own final event; any other status ends with
  // response.completed.
  const std::string final_type = status == "failed"       ? "response.failed"
                                 : status == "incomplete" ? "response.incomplete"
                                                          : "response.completed";
  emit(final_type, {{"response", response_record(*this, status, output)}});
  return out;
}

std::string FakeResponsesTurn::result() const {
  return dump(response_record(*this, status, response_output(*this)));
}

// Fixed id, creation time and usage (5 + 7 = 12 tokens) with finish reason "stop".
std::string fake_text_completion(std::string_view text, std::string_view model) {
  return dump(ordered_json{
      {"id", "cmpl-fake"},
      {"object", "text_completion"},
      {"created", 1700000000},
      {"model", model},
      {"choices",
       ordered_json::array({ordered_json{
           {"text", text}, {"index", 0}, {"logprobs", nullptr}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}}},
  });
}

// revised_prompt is included only when non-empty.
std::string fake_image_result(std::string_view url, std::string_view revised_prompt) {
  ordered_json image = {{"url", url}};
  if (!revised_prompt.empty()) image["revised_prompt"] = revised_prompt;
  return dump(ordered_json{{"created", 1700000000}, {"data", ordered_json::array({image})}});
}

// An empty code is sent as null, and param is always null.
std::string fake_error_body(std::string_view message, std::string_view type,
                            std::string_view code) {
  return dump(
      ordered_json{{"error",
                    {{"message", message},
                     {"type", type},
                     {"param", nullptr},
                     {"code", code.empty() ? ordered_json(nullptr) : ordered_json(code)}}}});
}

FakeAnswer FakeAnswer::json(std::string body, int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

FakeAnswer FakeAnswer::text(int status, std::string body, std::string content_type) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = std::move(content_type);
  return answer;
}

// The error body is sent as JSON with the given status.
FakeAnswer FakeAnswer::error(int status, std::string_view message, std::string_view type,
                             std::string_view code) {
  return json(fake_error_body(message, type, code), status);
}

// Each data string becomes an unnamed event, in order.
FakeAnswer FakeAnswer::sse(std::vector<std::string> data, bool done_marker) {
  std::vector<SseEvent> events;
  for (std::string& text : data) events.push_back(SseEvent{"", std::move(text)});
  return sse_events(std::move(events), done_marker);
}

// Only the event-stream content type, events and marker are set here; status and other fields keep
// their FakeAnswer defaults.
FakeAnswer FakeAnswer::sse_events(std::vector<SseEvent> events, bool done_marker) {
  FakeAnswer answer;
  answer.content_type = "text/event-stream; charset=utf-8";
  answer.events = std::move(events);
  answer.done_marker = done_marker;
  return answer;
}

// No events and no [DONE]; the bytes go out verbatim as the trailer, after which the stream ends.
FakeAnswer FakeAnswer::raw_sse(std::string bytes) {
  FakeAnswer answer = sse_events({}, false);
  answer.trailer = std::move(bytes);
  return answer;
}

// Streamed chat ends with the [DONE] marker; otherwise the full completion is one JSON body.
FakeAnswer FakeAnswer::chat(const FakeChatTurn& turn, bool stream) {
  return stream ? sse(turn.chunks(), true) : json(turn.completion());
}

// The whole text goes out as a single content piece.
FakeAnswer FakeAnswer::streamed_text(std::string text) {
  FakeChatTurn turn;
  turn.content = {std::move(text)};
  return chat(turn, /*stream=*/true);
}

FakeAnswer FakeAnswer::streamed_tool_calls(std::vector<FakeToolCall> calls) {
  FakeChatTurn turn;
  turn.tool_calls = std::move(calls);
  return chat(turn, /*stream=*/true);
}

FakeAnswer FakeAnswer::responses(const FakeResponsesTurn& turn, bool stream) {
  // The Responses API ends its streams without a [DONE] marker.
  return stream ? sse_events(turn.events(), false) : json(turn.result());
}

// Names compare case-insensitively, lengths first, so "content-type" matches "Content-Type".
bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& entry) {
    return entry.first.size() == name.size() &&
           std::equal(entry.first.begin(), entry.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// Returns the first matching key's value; an absent parameter and an empty value both give "".
std::string RecordedRequest::query_param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return "";
}

// Parsing with exceptions off: a body that is not JSON gives a discarded value instead of
// throwing.
Json RecordedRequest::json() const { return Json::parse(body, nullptr, false); }

// ---- server ------------------------------------------------------------------------------------

struct FakeOpenAIServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Each key's answers are served first in, first out.
  std::map<std::string, std::deque<FakeAnswer>, std::less<>> queues;  // "" = any endpoint
  std::vector<RecordedRequest> requests;
  std::optional<FakeAnswer> fallback;  // served when no queue holds an answer
  FakeOpenAIServer::Responder responder;
  bool keep_requests = true;           // false: only counted (long benchmark runs)
  // Counts every recorded request whether kept or not; a request's number is this count right
  // after it is incremented.
  size_t served = 0;
  // Streams whose write failed, counted by note_abandoned().
  size_t abandoned = 0;
  // Set by release_hangs() and not cleared by anything here, reset included, so any later hang
  // returns at once.
  bool released = false;
  // Set by the destructor; ends hangs, stream hangs and answer delays.
  bool stopping = false;
  // Copied in the constructor so canned image answers can point back at this server.
  int port = 0;

  // The endpoint's own queue is tried first, then the any-endpoint queue under ""; the fallback is
  // returned as a copy, so it keeps being served.
  std::optional<FakeAnswer> take(const std::string& endpoint) {
    std::lock_guard lock(mu);
    for (const std::string& key : {endpoint, std::string()}) {
      auto it = queues.find(key);
      if (it != queues.end() && !it->second.empty()) {
        FakeAnswer answer = std::move(it->second.front());
        it->second.pop_front();
        return answer;
      }
    }
    return fallback;
  }

  // Answers the request's number (from 1).
  size_t record(const HttpRequest& in) {
    std::lock_guard lock(mu);
    if (keep_requests) {
      requests.push_back(
          RecordedRequest{in.method, in.path, in.query, in.headers, in.body, in.client_port});
    }
    // Wakes wait_for_requests() callers.
    cv.notify_all();
    return ++served;
  }

  void note_abandoned() {
    std::lock_guard lock(mu);
    ++abandoned;
    // Wakes wait_for_abandoned_streams() callers.
    cv.notify_all();
  }

  // Blocks until released or stopping (bounded, so a forgotten hang cannot wedge a test run).
  void hang() {
    std::unique_lock lock(mu);
    // The wait ends at release, at stop, or after 60 seconds, whichever comes first.
    cv.wait_for(lock, std::chrono::seconds(60), [this] { return released || stopping; });
  }

  // Polls the flags every 100 ms; 600 rounds bound it at about 60 seconds. It returns false as
  // soon as writer.wait() does, which callers treat as the client being gone and end without a
  // cut; true means release, stop or timeout, after which callers cut.
  bool hang_stream(BodyWriter& writer) {
    for (int i = 0; i < 600; ++i) {
      {
        // The lock is held only for the flag check, so the wait on the writer runs unlocked.
        std::lock_guard lock(mu);
        if (released || stopping) return true;
      }
      if (!writer.wait(std::chrono::milliseconds(100))) return false;
    }
    return true;
  }

  FakeAnswer canned(const std::string& endpoint, const Json& request) const;
  void serve(const HttpRequest& in, HttpResponse& out);
  void control(const HttpRequest& in, HttpResponse& out);
};

namespace {

// Accepts both tool shapes: chat-style {"function": {"name"}} and Responses-style {"name"}; only
// the first tool counts.
std::string first_tool_name(const Json& request) {
  auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array() || tools->empty()) return "";
  const Json& tool = (*tools)[0];
  if (!tool.is_object()) return "";
  if (tool.contains("function") && tool["function"].is_object()) {
    return tool["function"].value("name", "");
  }
  return tool.value("name", "");
}

}  // namespace

namespace {

// The texts of an "/embeddings" input (a text or a list of texts) or of a multimodal one (a list
// of {"type": "text", "text"} parts).
std::vector<std::string> fake_embedding_inputs(const Json& request) {
  std::vector<std::string> texts;
  if (!request.is_object() || !request.contains("input")) return texts;
  const Json& input = request["input"];
  // A single string input gives one text; items of an input list that are neither strings nor text
  // parts are skipped.
  if (input.is_string()) texts.push_back(input.get<std::string>());
  if (!input.is_array()) return texts;
  for (const Json& part : input) {
    if (part.is_string()) texts.push_back(part.get<std::string>());
    if (part.is_object() && part.contains("text") && part["text"].is_string()) {
      texts.push_back(part["text"].get<std::string>());
    }
  }
  return texts;
}

ordered_json fake_embedding_usage(const std::vector<std::string>& texts) {
  int tokens = 0;
  // Each text counts size/4 + 1 tokens, so an 11-byte text counts 11/4 + 1 = 3.
  for (const std::string& text : texts) tokens += static_cast<int>(text.size() / 4 + 1);
  return ordered_json{{"prompt_tokens", tokens}, {"total_tokens", tokens}};
}

FakeAnswer canned_embeddings(std::string_view endpoint, const Json& request) {
  const std::vector<std::string> texts = fake_embedding_inputs(request);
  // A request with no usable texts gets a 400 error instead of an empty list.
  if (texts.empty()) {
    return FakeAnswer::error(400, "'input' is a required property", "invalid_request_error");
  }
  // Only a positive integer "dimensions" overrides the default size.
  int dimensions = kFakeEmbeddingDimensions;
  if (request.contains("dimensions") && request["dimensions"].is_number_integer() &&
      request["dimensions"].get<int>() > 0) {
    dimensions = request["dimensions"].get<int>();
  }
  const std::string model = request.contains("model") && request["model"].is_string()
                                ? request["model"].get<std::string>()
                                : "text-embedding-3-small";
  // The multimodal answer holds a single data object built from the first text only, not a list.
  if (endpoint == kMultimodalEmbeddingsEndpoint) {
    return FakeAnswer::json(ordered_json{
        {"created", 1700000000},
        {"data",
         {{"embedding", fake_embedding(texts.front(), dimensions)}, {"object", "embedding"}}},
        {"id", "fake-multimodal"},
        {"model", model},
        {"object", "list"},
        {"usage", fake_embedding_usage(
                      texts)}}.dump());
  }
  std::vector<std::vector<float>> vectors;
  for (const std::string& text : texts) vectors.push_back(fake_embedding(text, dimensions));
  // Plain float lists unless encoding_format is exactly "base64".
  if (!request.contains("encoding_format") || request["encoding_format"] != "base64") {
    return FakeAnswer::json(fake_embeddings_body(vectors, model));
  }
  // Base64 of the little-endian float32 values, as the official clients ask by default.
  ordered_json data = ordered_json::array();
  for (size_t i = 0; i < vectors.size(); ++i) {
    std::string bytes;
    for (float value : vectors[i]) {
      // Bytes come from the float's bit pattern by shifts, lowest byte first, so the output is
      // little-endian on any host; d dimensions give 4·d bytes before encoding.
      uint32_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
    }
    data.push_back(
        ordered_json{{"object", "embedding"}, {"index", i}, {"embedding", encode_base64(bytes)}});
  }
  return FakeAnswer::json(ordered_json{
      {"object", "list"}, {"data", data}, {"model", model}, {"usage", fake_embedding_usage(texts)}}
                              .dump());
}

}  // namespace

// Deterministic: the same text and size always give the same vector, and different texts almost
// always differ.
std::vector<float> fake_embedding(std::string_view text, int dimensions) {
  // FNV-1a of the text seeds a xorshift sequence.
  uint64_t state = 1469598103934665603ull;
  for (unsigned char c : text) state = (state ^ c) * 1099511628211ull;
  std::vector<float> out;
  // A negative size reserves nothing and the loop below never runs, giving an empty vector.
  out.reserve(static_cast<size_t>(std::max(dimensions, 0)));
  for (int i = 0; i < dimensions; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // state % 2049 lies in 0..2048, so each value is (k − 1024)/1024 in [−1, 1] in steps of
    // 1/1024; k = 1536 gives 0.5.
    out.push_back(static_cast<float>(static_cast<int>(state % 2049) - 1024) / 1024.0f);
  }
  return out;
}

std::string fake_embeddings_body(const std::vector<std::vector<float>>& vectors,
                                 std::string_view model) {
  ordered_json data = ordered_json::array();
  for (size_t i = 0; i < vectors.size(); ++i) {
    data.push_back(ordered_json{{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  }
  // Usage is fixed at one token whatever the input.
  return ordered_json{{"object", "list"},
                      {"data", data},
                      {"model", model},
                      {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}}
      .dump();
}

FakeAnswer FakeOpenAIServer::State::canned(const std::string& endpoint, const Json& request) const {
  const bool is_object = request.is_object();
  // A body that is not a JSON object leaves stream, model and tool empty, giving the non-streamed
  // plain-text defaults.
  const bool stream = is_object && request.value("stream", false);
  const std::string model = is_object ? request.value("model", "") : "";
  const std::string tool = is_object ? first_tool_name(request) : "";
  std::vector<FakeToolCall> calls;
  // When tools are offered the answer is one call to the first tool, with id call_fake_1 and its
  // arguments split into two pieces.
  if (!tool.empty())
    calls.push_back(FakeToolCall{"call_fake_1", tool, {"{\"city\":", " \"Paris\"}"}});

  if (endpoint == kChatEndpoint) {
    FakeChatTurn turn;
    if (!model.empty()) turn.model = model;
    if (calls.empty()) {
      turn.content = {"Hello", " from", " the fake"};
    } else {
      turn.tool_calls = calls;
    }
    // Streamed chat includes usage only when stream_options.include_usage is true; the
    // non-streamed completion always fills usage in.
    if (stream) {
      bool include_usage = false;
      if (is_object && request.contains("stream_options") &&
          request["stream_options"].is_object()) {
        include_usage = request["stream_options"].value("include_usage", false);
      }
      if (!include_usage) turn.usage.reset();
    }
    return FakeAnswer::chat(turn, stream);
  }
  if (endpoint == kResponsesEndpoint) {
    FakeResponsesTurn turn;
    if (!model.empty()) turn.model = model;
    if (calls.empty()) {
      turn.content = {"Hello", " from", " the fake"};
    } else {
      turn.tool_calls = calls;
    }
    return FakeAnswer::responses(turn, stream);
  }
  if (endpoint == kEmbeddingsEndpoint || endpoint == kMultimodalEmbeddingsEndpoint) {
    return canned_embeddings(endpoint, request);
  }
  if (endpoint == kCompletionsEndpoint) {
    return FakeAnswer::json(fake_text_completion("Hello from the fake",
                                                 model.empty() ? "gpt-3.5-turbo-instruct" : model));
  }
  // Any other known endpoint gets an image answer: a fixed base64 string when b64_json is asked
  // for, else a URL back on this server's /files/ path, which serve() answers with the PNG below.
  if (is_object && request.value("response_format", "") == "b64_json") {
    return FakeAnswer::json(
        ordered_json{{"created", 1700000000},
                     {"data", ordered_json::array({ordered_json{{"b64_json", "iVBORw0KGgo="}}})}}
            .dump());
  }
  return FakeAnswer::json(fake_image_result(
      "http://127.0.0.1:" + std::to_string(port) + "/files/fake.png", "a fake picture"));
}

// A 1x1 PNG, served for the image URLs of canned image answers.
constexpr std::string_view kTinyPng(
    "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x01"
    "\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1F\x15\xC4\x89\x00\x00\x00\x0D\x49\x44\x41"
    "\x54\x78\xDA\x63\x64\x60\xF8\x5F\x0F\x00\x02\x87\x01\x80\xEB\x47\xBA\x92\x00\x00"
    "\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
    70);

void FakeOpenAIServer::State::serve(const HttpRequest& in, HttpResponse& out) {
  // File GETs are answered before record(), so they are neither counted nor recorded and never
  // take a queued answer.
  if (in.method == "GET" && in.path.rfind("/files/", 0) == 0) {
    out = HttpResponse::text(200, std::string(kTinyPng), "image/png");
    return;
  }
  const std::string endpoint = endpoint_of(in.path);
  // Recording comes before choosing an answer, so even a 404 is counted and the x-request-id
  // numbers line up with request_count().
  const size_t number = record(in);
  FakeOpenAIServer::Responder chooser;
  {
    std::lock_guard lock(mu);
    // The responder is copied under the lock and called outside it: the mutex is not recursive,
    // and a responder may call server methods that take it.
    chooser = responder;
  }
  std::optional<FakeAnswer> queued;
  if (chooser) {
    queued = chooser(RecordedRequest{in.method, in.path, in.query, in.headers, in.body,
                                     in.client_port});
  }
  // A responder that returns nothing falls through to the queues and the fallback.
  if (!queued) queued = take(endpoint);
  // An unknown path with no queued answer gets 404, but an answer from the any-endpoint queue or
  // the fallback is still served on it.
  if (!queued && endpoint.empty()) {
    out = HttpResponse::text(404,
                             fake_error_body("Unknown request URL: " + in.method + " " + in.path,
                                             "invalid_request_error", "unknown_url"),
                             "application/json");
    return;
  }
  FakeAnswer answer =
      queued ? std::move(*queued) : canned(endpoint, Json::parse(in.body, nullptr, false));

  // The delay ends early only when the server stops; release_hangs() does not shorten it.
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, answer.delay, [this] { return stopping; });
  }
  // A non-streamed hang answers 504 "released" once hang() returns, whatever ended it.
  if (answer.hang && !answer.events) {
    hang();
    out = HttpResponse::text(504, "released");
    return;
  }
  out.status = answer.status;
  out.headers = answer.headers;
  // Content-Type and x-request-id are appended after the answer's own headers, so headers of the
  // same name from the answer are kept alongside.
  out.headers.emplace_back("Content-Type", answer.content_type);
  out.headers.emplace_back("x-request-id", "req_fake_" + std::to_string(number));
  if (!answer.events) {
    out.body = std::move(answer.body);
    return;
  }
  out.headers.emplace_back("Cache-Control", "no-cache");
  // The stream callback runs after serve() returns, so the answer moves into a shared_ptr the
  // callback owns.
  auto shared = std::make_shared<FakeAnswer>(std::move(answer));
  out.stream = [this, shared](BodyWriter& writer) {
    const FakeAnswer& a = *shared;
    std::string bytes;
    // With piece_bytes set the pending bytes go out in writes of that size, so 12 bytes with
    // piece_bytes 5 go as 5, 5 and 2. A failed write counts an abandoned stream and returns false;
    // callers then return without throwing.
    auto flush = [&]() {
      if (bytes.empty()) return true;
      bool ok = true;
      if (a.piece_bytes == 0) {
        ok = writer.write(bytes);
      } else {
        for (size_t at = 0; ok && at < bytes.size(); at += a.piece_bytes) {
          ok = writer.write(std::string_view(bytes).substr(at, a.piece_bytes));
        }
      }
      bytes.clear();
      if (!ok) note_abandoned();
      return ok;
    };
    // Sends up to a million events, each with every "{n}" replaced by its counter 0, 1, 2 and so
    // on, flushing each and pausing 1 ms; it stops when a write fails or writer.wait() returns
    // false.
    auto write_endless = [&]() {
      for (size_t n = 0; n < 1000000; ++n) {
        std::string data = a.endless_pattern;
        for (size_t at = data.find("{n}"); at != std::string::npos; at = data.find("{n}")) {
          data.replace(at, 3, std::to_string(n));
        }
        bytes += format_event(SseEvent{"", data});
        if (!flush()) return;
        if (!writer.wait(std::chrono::milliseconds(1))) return;
      }
    };
    for (size_t i = 0; i < a.events->size(); ++i) {
      // Events before index cut_after are sent, then StreamCut drops the connection; cut_after 0
      // drops it before any event.
      if (a.cut_after && i == *a.cut_after) {
        if (!flush()) return;
        throw StreamCut();
      }
      // At the same index the cut check runs first; otherwise the stream sends the events so far,
      // hangs, and cuts unless the client went away meanwhile.
      if (a.hang && !a.after_done && i == a.hang_after_events) {
        if (!flush()) return;
        if (!hang_stream(writer)) return;
        throw StreamCut();
      }
      bytes += format_event((*a.events)[i]);
      if (!flush()) return;
    }
    // A hang index at or past the last event hangs after all events but before the [DONE] marker
    // and trailer.
    if (a.hang && !a.after_done && a.hang_after_events >= a.events->size()) {
      if (!flush() || !hang_stream(writer)) return;
      throw StreamCut();
    }
    // A cut index at or past the last event cuts after all events but before the marker and
    // trailer.
    if (a.cut_after && *a.cut_after >= a.events->size()) {
      flush();
      throw StreamCut();
    }
    // An endless pattern without after_done replaces the marker and trailer entirely.
    if (!a.endless_pattern.empty() && !a.after_done) {
      write_endless();
      return;
    }
    // The [DONE] marker precedes the trailer.
    if (a.done_marker) bytes += "data: [DONE]\n\n";
    bytes += a.trailer;
    // Without after_done the stream ends here normally; with it, the hang or endless pattern
    // follows the marker and trailer.
    if (!flush() || !a.after_done) return;
    if (a.hang) {
      if (!hang_stream(writer)) return;
      throw StreamCut();
    }
    if (!a.endless_pattern.empty()) write_endless();
  };
}

namespace {

// A non-string item makes get() throw, which control() reports as a 400.
std::vector<std::string> string_list(const Json& spec, const char* key) {
  std::vector<std::string> out;
  if (!spec.contains(key) || !spec[key].is_array()) return out;
  for (const Json& item : spec[key]) out.push_back(item.get<std::string>());
  return out;
}

// A call without id or name gets "" for it.
std::vector<FakeToolCall> tool_call_list(const Json& spec) {
  std::vector<FakeToolCall> out;
  if (!spec.contains("tool_calls") || !spec["tool_calls"].is_array()) return out;
  for (const Json& call : spec["tool_calls"]) {
    out.push_back(
        FakeToolCall{call.value("id", ""), call.value("name", ""), string_list(call, "arguments")});
  }
  return out;
}

// Only a literal false drops usage; absent or any other value gives a default FakeUsage.
std::optional<FakeUsage> usage_of(const Json& spec) {
  if (spec.contains("usage") && spec["usage"].is_boolean() && !spec["usage"].get<bool>()) {
    return std::nullopt;
  }
  return FakeUsage{};
}

// Fields absent from the spec keep the turn's defaults or stay empty.
FakeChatTurn chat_turn_from_json(const Json& spec) {
  FakeChatTurn turn;
  turn.model = spec.value("model", turn.model);
  turn.reasoning = string_list(spec, "reasoning");
  turn.content = string_list(spec, "content");
  turn.tool_calls = tool_call_list(spec);
  turn.finish_reason = spec.value("finish_reason", "");
  turn.usage = usage_of(spec);
  return turn;
}

FakeResponsesTurn responses_turn_from_json(const Json& spec) {
  FakeResponsesTurn turn;
  turn.model = spec.value("model", turn.model);
  turn.reasoning = string_list(spec, "reasoning");
  turn.content = string_list(spec, "content");
  turn.tool_calls = tool_call_list(spec);
  turn.status = spec.value("status", turn.status);
  turn.error_message = spec.value("error_message", turn.error_message);
  turn.usage = usage_of(spec);
  return turn;
}

// An answer described in JSON by another process (see control()).
FakeAnswer answer_from_json(const Json& spec) {
  // "stream" only affects built chat and Responses answers.
  const bool stream = spec.value("stream", false);
  std::optional<FakeAnswer> built;
  // "chat" wins when both "chat" and "responses" are given.
  if (spec.contains("chat") && spec["chat"].is_object()) {
    built = FakeAnswer::chat(chat_turn_from_json(spec["chat"]), stream);
  } else if (spec.contains("responses") && spec["responses"].is_object()) {
    built = FakeAnswer::responses(responses_turn_from_json(spec["responses"]), stream);
  }
  // A built answer takes only cut_after from the spec; status, headers, body and events are
  // ignored.
  if (built) {
    if (spec.contains("cut_after")) built->cut_after = spec["cut_after"].get<size_t>();
    return *built;
  }
  FakeAnswer answer;
  // A literal answer defaults to status 200.
  answer.status = spec.value("status", 200);
  if (spec.contains("content_type")) answer.content_type = spec["content_type"].get<std::string>();
  if (spec.contains("headers") && spec["headers"].is_object()) {
    for (auto& [name, value] : spec["headers"].items()) {
      // Non-string header values are sent as JSON text, so 5 becomes "5".
      answer.headers.emplace_back(name,
                                  value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  if (spec.contains("body")) {
    const Json& body = spec["body"];
    // A string body is sent as is; any other JSON value is serialized.
    answer.body = body.is_string() ? body.get<std::string>() : body.dump();
  }
  if (spec.contains("events") && spec["events"].is_array()) {
    std::vector<SseEvent> events;
    for (const Json& e : spec["events"]) {
      if (e.is_object()) {
        // An event object without data sends an empty data line; non-string data is serialized.
        const Json& data = e.contains("data") ? e["data"] : Json("");
        events.push_back(SseEvent{e.value("event", ""),
                                  data.is_string() ? data.get<std::string>() : data.dump()});
      } else {
        events.push_back(SseEvent{"", e.is_string() ? e.get<std::string>() : e.dump()});
      }
    }
    // Events turn the answer into a stream keeping the status and headers but not the body, and
    // the content type becomes event-stream; "done" defaults to true.
    answer = [&] {
      FakeAnswer streamed = FakeAnswer::sse_events(std::move(events), spec.value("done", true));
      streamed.status = answer.status;
      streamed.headers = answer.headers;
      return streamed;
    }();
    // cut_after on a literal answer is honoured only together with events.
    if (spec.contains("cut_after")) answer.cut_after = spec["cut_after"].get<size_t>();
  }
  return answer;
}

}  // namespace

// POST /__fake/enqueue {"endpoint"?: "chat/completions", then either
//   a built answer: "chat" | "responses": {"model"?, "reasoning"?: [piece], "content"?: [piece],
//     "tool_calls"?: [{"id", "name", "arguments": [piece]}], "finish_reason"?, "status"?,
//     "usage"?: false}, "stream"?: false, "cut_after"?: n
//   or a literal one: "status"?, "content_type"?, "headers"?: {...}, "body"?: <JSON or text>,
//     "events"?: [<data> | {"event", "data"}], "done"?: true, "cut_after"?: n}
// POST /__fake/default {same as enqueue} -> the answer served whenever no queue holds one
// GET /__fake/requests -> [{method, path, query, headers, body}] (body parsed when JSON)
// POST /__fake/reset -> forgets queued answers and recorded requests
void FakeOpenAIServer::State::control(const HttpRequest& in, HttpResponse& out) {
  // default and enqueue share parsing; only where the answer is stored differs.
  const bool set_default = in.method == "POST" && in.path == "/__fake/default";
  if (set_default || (in.method == "POST" && in.path == "/__fake/enqueue")) {
    Json spec = Json::parse(in.body, nullptr, false);
    // A body that is not a JSON object gets a 400 and nothing is stored.
    if (!spec.is_object()) {
      out = HttpResponse::text(400, "expected a JSON object");
      return;
    }
    // Errors while building, such as wrongly typed fields, become a 400 with the error text and
    // nothing is stored.
    try {
      FakeAnswer answer = answer_from_json(spec);
      std::lock_guard lock(mu);
      if (set_default) {
        fallback = std::move(answer);
      } else {
        // Without "endpoint" the answer goes to the any-endpoint queue.
        queues[spec.value("endpoint", "")].push_back(std::move(answer));
      }
    } catch (const std::exception& e) {
      out = HttpResponse::text(400, e.what());
      return;
    }
    out = HttpResponse::text(200, "{\"queued\":true}", "application/json");
    return;
  }
  if (in.method == "GET" && in.path == "/__fake/requests") {
    Json list = Json::array();
    std::lock_guard lock(mu);
    for (const RecordedRequest& r : requests) {
      Json headers = Json::object();
      for (const auto& [name, value] : r.headers) {
        // Header names are lowercased; of two headers differing only in case, the later value
        // wins.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        headers[lower] = value;
      }
      Json query = Json::object();
      for (const auto& [name, value] : r.query) query[name] = value;
      // A JSON body is returned parsed, any other body as a string.
      Json body = Json::parse(r.body, nullptr, false);
      list.push_back(Json{{"method", r.method},
                          {"path", r.path},
                          {"query", query},
                          {"headers", headers},
                          {"body", body.is_discarded() ? Json(r.body) : body}});
    }
    // Invalid UTF-8 in recorded data is replaced while serializing instead of making dump() throw.
    out = HttpResponse::text(200, list.dump(-1, ' ', false, Json::error_handler_t::replace),
                             "application/json");
    return;
  }
  if (in.method == "POST" && in.path == "/__fake/reset") {
    // Reset clears queues, requests, fallback and both counters; the responder, keep_requests and
    // the released flag stay as they are.
    std::lock_guard lock(mu);
    queues.clear();
    requests.clear();
    fallback.reset();
    served = 0;
    abandoned = 0;
    out = HttpResponse::text(200, "{}", "application/json");
    return;
  }
  // Any other /__fake/ request gets 404.
  out = HttpResponse::text(404, "unknown control request");
}

FakeOpenAIServer::FakeOpenAIServer()
    : state_(std::make_shared<State>()), server_(std::make_unique<TestHttpServer>()) {
  state_->port = server_->port();
  State* state = state_.get();
  // The handler holds a raw State pointer; paths under /__fake/ go to control(), every other GET
  // or POST path to serve().
  auto handler = [state](const HttpRequest& in, HttpResponse& out) {
    if (in.path.rfind("/__fake/", 0) == 0) {
      state->control(in, out);
    } else {
      state->serve(in, out);
    }
  };
  server_->route_prefix("POST", "/", handler);
  server_->route_prefix("GET", "/", handler);
}

// Stopping is set and announced before the server is destroyed, so hangs, stream hangs and delays
// wake instead of running out their timeouts.
FakeOpenAIServer::~FakeOpenAIServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_.reset();
}

// Clients get a "/v1" base; endpoint_of() matches by suffix, so the prefix is ignored.
std::string FakeOpenAIServer::base_url() const { return server_->url("/v1"); }
int FakeOpenAIServer::port() const { return server_->port(); }

// An answer with no endpoint serves whichever endpoint asks next.
void FakeOpenAIServer::enqueue(FakeAnswer answer) { enqueue("", std::move(answer)); }

// The responder is asked first for every model request; returning nothing defers to the queues.
void FakeOpenAIServer::respond_with(Responder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

void FakeOpenAIServer::enqueue(std::string_view endpoint, FakeAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->queues[std::string(endpoint)].push_back(std::move(answer));
}

// Returns a copy taken under the lock.
std::vector<RecordedRequest> FakeOpenAIServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Counts all recorded requests, including those not kept.
size_t FakeOpenAIServer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->served;
}

void FakeOpenAIServer::keep_requests(bool keep) {
  std::lock_guard lock(state_->mu);
  state_->keep_requests = keep;
}

// An empty RecordedRequest when nothing is recorded.
RecordedRequest FakeOpenAIServer::last_request() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.empty() ? RecordedRequest{} : state_->requests.back();
}

// Compares against the served count, so it also works with keep_requests(false).
bool FakeOpenAIServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->served >= count; });
}

// Counts only kept requests whose path contains path_part.
bool FakeOpenAIServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout,
                                         std::string_view path_part) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(
               state_->requests.begin(), state_->requests.end(), [&](const RecordedRequest& r) {
                 return r.path.find(path_part) != std::string::npos;
               })) >= count;
  });
}

std::vector<RecordedRequest> FakeOpenAIServer::requests(std::string_view path_part) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests)
    if (r.path.find(path_part) != std::string::npos) out.push_back(r);
  return out;
}

size_t FakeOpenAIServer::abandoned_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->abandoned;
}

// Wakes on each failed stream write and returns whether count was reached before the timeout.
bool FakeOpenAIServer::wait_for_abandoned_streams(size_t count,
                                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->abandoned >= count; });
}

// The released flag stays set, so hangs already waiting end now and any later hang returns at
// once.
void FakeOpenAIServer::release_hangs() {
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

}  // namespace kiv::testing_support

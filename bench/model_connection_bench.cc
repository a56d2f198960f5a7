// Sequential model-sized requests to one host over loopback: a POST with a 22 KB body answered by
// a small JSON, as a non-streaming model call is. The server keeps connections open, as model
// hosts do.
//
// KeptConnections is the path every unpinned request takes (model calls): the connection of the
// previous request is reused. NewConnectionEach pins the address, which takes the path every
// request took before connections were kept: a fresh curl handle and a new TCP connection.
// Counter: connections_per_request (accepted connections / requests).
//
// StreamedCalls: sequential streamed chat calls through the OpenAI client, answered with a
// chunked event stream (one text chunk, "[DONE]", the end of the body, each written on its own),
// as every agent model call is. Counter: connections_per_call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "models/openai/openai_http_client.h"
#include "net/http_client.h"
#include "support/raw_http_server.h"

namespace {

// Answers every request on a connection with a short JSON body and keeps the connection.
bool answer_like_a_model(const std::string&,
                         const kiv::testing_support::RawHttpServer::Send& send) {
  static const std::string answer =
      R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
  static const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(answer.size()) + "\r\n\r\n" + answer;
  return send(reply);
}

void run_model_requests(benchmark::State& state, bool pinned) {
  kiv::testing_support::RawHttpServer server(&answer_like_a_model);
  kiv::http::Request request;
  request.method = "POST";
  request.url = server.url("/v1/chat/completions");
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer bench"}};
  request.body = R"({"model":"bench","messages":[{"role":"user","content":")" +
                 std::string(22 * 1024, 'x') + R"("}]})";
  if (pinned) request.resolve = {"127.0.0.1:" + std::to_string(server.port()) + ":127.0.0.1"};
  long requests = 0;
  for (auto _ : state) {
    auto response = kiv::http::fetch(request);
    if (!response || response->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    ++requests;
  }
  state.counters["connections_per_request"] =
      requests > 0 ? static_cast<double>(server.accepted()) / static_cast<double>(requests) : 0;
}

void BM_ModelRequest_StreamedCalls(benchmark::State& state) {
  kiv::testing_support::RawHttpServer server(&kiv::testing_support::stream_like_a_model);
  kiv::OpenAIClientSettings settings;
  settings.api_key = "bench";
  settings.api_base = server.url("/v1");
  const kiv::OpenAIHTTPClient client(settings);
  const nlohmann::ordered_json payload = {
      {"model", "bench"},
      {"messages",
       nlohmann::json::array({{{"role", "user"}, {"content", std::string(22 * 1024, 'x')}}})}};
  long calls = 0;
  for (auto _ : state) {
    kiv::OpenAIStream stream = client.chat_completions_stream(payload);
    nlohmann::json event;
    bool answered = false;
    while (stream.next(event)) answered = answered || !event.contains("error");
    if (!answered) {
      state.SkipWithError("call failed");
      break;
    }
    ++calls;
  }
  state.counters["connections_per_call"] =
      calls > 0 ? static_cast<double>(server.accepted()) / static_cast<double>(calls) : 0;
}

void BM_ModelRequest_KeptConnections(benchmark::State& state) { run_model_requests(state, false); }
void BM_ModelRequest_NewConnectionEach(benchmark::State& state) { run_model_requests(state, true); }

BENCHMARK(BM_ModelRequest_KeptConnections)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ModelRequest_NewConnectionEach)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ModelRequest_StreamedCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

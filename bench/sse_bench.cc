// Every streamed model answer passes through the event decoder on its way to the user, one event
// per token or two: decoding must cost a few microseconds per event at most.
//
// The stream is a recording of the shape a chat-completions endpoint sends (role chunk, answer
// text, a tool call in argument pieces, the finish and usage chunks, CRLF line ends and a
// keep-alive comment now and then), 10,000 events long, read in pieces of 1024 bytes as the
// transport hands them over. Counters report the time per event ("per_event").
#include <benchmark/benchmark.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/llm.h"
#include "models/openai/openai_chunk_codec.h"
#include "models/openai/sse_decoder.h"

namespace {

constexpr size_t kEvents = 10000;
constexpr size_t kPieceBytes = 1024;

std::string chunk(const nlohmann::ordered_json& delta, const nlohmann::ordered_json& finish) {
  nlohmann::ordered_json c = {
      {"id", "chatcmpl-9xYzAbCdEfGhIjKlMnOpQrStUv"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "gpt-4o-mini-2024-07-18"},
      {"system_fingerprint", "fp_0ba0d124f1"},
      {"choices",
       nlohmann::ordered_json::array({nlohmann::ordered_json{
           {"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}})},
      {"usage", nullptr},
  };
  return c.dump();
}

// The recorded body: kEvents events plus the [DONE] marker.
const std::string& recorded_stream() {
  static const std::string body = [] {
    static const char* const kWords[] = {"The",   " quick", " brown", " fox", " jumps",
                                         " over", " the",   " lazy",  " dog", ",",
                                         " 你好", " world", "."};
    std::string out;
    auto event = [&out](const std::string& data) { out += "data: " + data + "\r\n\r\n"; };
    event(chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr));
    const size_t text_events = kEvents - 1 - 40 - 2;
    for (size_t i = 0; i < text_events; ++i) {
      if (i % 500 == 499) out += ": keep-alive\r\n\r\n";
      event(chunk({{"content", kWords[i % std::size(kWords)]}}, nullptr));
    }
    event(
        chunk({{"tool_calls", nlohmann::ordered_json::array(
                                  {{{"index", 0},
                                    {"id", "call_abc123"},
                                    {"type", "function"},
                                    {"function", {{"name", "get_weather"}, {"arguments", ""}}}}})}},
              nullptr));
    for (size_t i = 0; i < 39; ++i) {
      event(
          chunk({{"tool_calls", nlohmann::ordered_json::array(
                                    {{{"index", 0}, {"function", {{"arguments", "{\"c\":1}"}}}}})}},
                nullptr));
    }
    event(chunk(nlohmann::ordered_json::object(), "tool_calls"));
    event(R"({"id":"chatcmpl-9xYzAbCdEfGhIjKlMnOpQrStUv","object":"chat.completion.chunk",)"
          R"("created":1700000000,"model":"gpt-4o-mini-2024-07-18","choices":[],)"
          R"("usage":{"prompt_tokens":1200,"completion_tokens":9958,"total_tokens":11158}})");
    out += "data: [DONE]\r\n\r\n";
    return out;
  }();
  return body;
}

// Feeds the body piece by piece; `consume` takes the events each piece completed, as the
// stream consumer does, so that events do not pile up in memory.
template <typename Decoder, typename Out, typename Consume>
void feed_in_pieces(Decoder& decoder, Out& out, Consume consume) {
  std::string_view body = recorded_stream();
  for (size_t at = 0; at < body.size(); at += kPieceBytes) {
    decoder.feed(body.substr(at, kPieceBytes), out);
    consume(out);
    out.clear();
  }
  decoder.finish(out);
  consume(out);
  out.clear();
}

void report(benchmark::State& state, size_t events) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recorded_stream().size()));
  state.counters["events"] = static_cast<double>(events);
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * events),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Framing only: bytes to the data texts of the events.
void BM_SseDecode(benchmark::State& state) {
  size_t events = 0;
  std::vector<std::string> out;
  for (auto _ : state) {
    events = 0;
    kiv::SseDecoder decoder;
    feed_in_pieces(decoder, out, [&](std::vector<std::string>& texts) {
      for (const std::string& text : texts) benchmark::DoNotOptimize(text.data());
      events += texts.size();
    });
  }
  report(state, events);
}
BENCHMARK(BM_SseDecode)->Unit(benchmark::kMillisecond);

// What the HTTP client does per event: framing, [DONE], and parsing each event's JSON.
void BM_OpenAIEventDecode(benchmark::State& state) {
  size_t events = 0;
  std::vector<nlohmann::json> out;
  for (auto _ : state) {
    events = 0;
    kiv::OpenAIEventDecoder decoder;
    feed_in_pieces(decoder, out, [&](std::vector<nlohmann::json>& parsed) {
      for (const nlohmann::json& event : parsed) benchmark::DoNotOptimize(&event);
      events += parsed.size();
    });
  }
  if (events != kEvents) state.SkipWithError("the recorded stream did not decode whole");
  report(state, events);
}
BENCHMARK(BM_OpenAIEventDecode)->Unit(benchmark::kMillisecond);

// Decode + map: what a chat-completions stream costs per event before the stream loop sees it
// (framing, JSON parsing and the mapping of each record to a StreamChunk).
void BM_ChatChunkDecodeAndMap(benchmark::State& state) {
  size_t events = 0;
  std::vector<nlohmann::json> out;
  kiv::StreamChunk chunk;
  for (auto _ : state) {
    events = 0;
    size_t text_bytes = 0;
    kiv::OpenAIEventDecoder decoder;
    feed_in_pieces(decoder, out, [&](std::vector<nlohmann::json>& parsed) {
      for (const nlohmann::json& event : parsed) {
        kiv::chunk_from_openai_json(event, chunk);
        text_bytes += chunk.content.size() + chunk.tool_calls.size();
      }
      events += parsed.size();
    });
    benchmark::DoNotOptimize(text_bytes);
  }
  if (events != kEvents) state.SkipWithError("the recorded stream did not decode whole");
  report(state, events);
}
BENCHMARK(BM_ChatChunkDecodeAndMap)->Unit(benchmark::kMillisecond);

// The mapping alone, over the parsed events.
void BM_ChatChunkMap(benchmark::State& state) {
  std::vector<nlohmann::json> parsed;
  kiv::OpenAIEventDecoder decoder;
  decoder.feed(recorded_stream(), parsed);
  decoder.finish(parsed);
  kiv::StreamChunk chunk;
  for (auto _ : state) {
    size_t text_bytes = 0;
    for (const nlohmann::json& event : parsed) {
      kiv::chunk_from_openai_json(event, chunk);
      text_bytes += chunk.content.size();
    }
    benchmark::DoNotOptimize(text_bytes);
  }
  report(state, parsed.size());
}
BENCHMARK(BM_ChatChunkMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

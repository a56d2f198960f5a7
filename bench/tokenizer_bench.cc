// Session histories are re-counted on every plain-chat turn, so counting must stay cheap: tokens
// per second over ~100 KB of mixed text (English prose, code, Chinese, emoji, white-space runs),
// plus the worst case of one long piece that goes through the heap merge.
#include <benchmark/benchmark.h>

#include <string>

#include "models/tokenizer.h"

namespace {

std::string mixed_text() {
  static const char* const kParts[] = {
      "The quick brown fox jumps over the lazy dog. It's 3.14159 o'clock; don't panic!\n",
      "def count(xs):\n    return sum(1 for x in xs if x)  # 42\n\n",
      "我们今天去公园散步，天气非常好。明天可能会下雨，记得带伞。\n",
      "Party time 🎉🎉 let's go! 👍🏽 👨‍👩‍👧‍👦 🇨🇳\n",
      "    indented    with\t\ttabs   and   spaces    \n\n\n",
      "{\"name\": \"kiv\", \"tags\": [\"a\", \"b\"], \"n\": 3}\n",
      "Привет мир, こんにちは世界, 안녕하세요.\n",
  };
  std::string text;
  while (text.size() < 100 * 1024)
    for (const char* p : kParts) text += p;
  return text;
}

void run(benchmark::State& state, const char* encoding, const std::string& text) {
  auto tok = kiv::get_encoding(encoding);
  if (!tok) {
    state.SkipWithError(tok.error().message.c_str());
    return;
  }
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = (*tok)->count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(tokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_CountMixed_cl100k(benchmark::State& state) {
  static const std::string text = mixed_text();
  run(state, "cl100k_base", text);
}
BENCHMARK(BM_CountMixed_cl100k)->Unit(benchmark::kMillisecond);

void BM_CountMixed_p50k(benchmark::State& state) {
  static const std::string text = mixed_text();
  run(state, "p50k_base", text);
}
BENCHMARK(BM_CountMixed_p50k)->Unit(benchmark::kMillisecond);

// One 100 KB piece (a run of letters) that the whole-token lookup cannot shortcut.
void BM_CountLongPiece_cl100k(benchmark::State& state) {
  static const std::string text = [] {
    std::string s;
    while (s.size() < 100 * 1024) s += "abcdefghij";
    return s;
  }();
  run(state, "cl100k_base", text);
}
BENCHMARK(BM_CountLongPiece_cl100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

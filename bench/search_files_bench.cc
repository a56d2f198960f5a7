// The built-in content search of search_files runs when neither ripgrep nor grep is installed; it
// must stay within a small factor of ripgrep so that a machine without them is not crippled.
//
// Builds a tree of 100,000 text files (1,000 folders of 100 files, about 1.5 KB each, 150 MB) in
// a temporary folder, then times the built-in engine and ripgrep (and grep, for reference) on
// the same questions in one run: a rare literal (the common case: a name), a literal with letter
// case ignored, and a pattern without a literal. Each engine runs once to warm the page cache,
// then kRuns times; the best time counts. Prints the times and the ratio built-in / ripgrep.
//
// Usage: search_files_bench [files (default 100000)] [threads of the built-in engine (0: auto)]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/tools/bash/child_process.h"
#include "agent/tools/file/search_backends.h"
#include "common/environment.h"

namespace {

namespace fs = std::filesystem;
using kiv::file_tools::BackendResult;
using kiv::file_tools::OutputMode;
using kiv::file_tools::SearchOptions;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRuns = 3;

const char* const kWords[] = {"alpha",  "beta",   "gamma",  "delta",  "return", "const", "struct",
                              "value",  "index",  "while",  "for",    "if",     "else",  "buffer",
                              "string", "vector", "result", "error",  "file",   "path",  "include",
                              "static", "void",   "int",    "size_t", "count",  "search"};

class Tree {
 public:
  explicit Tree(int files) {
    char tmpl[] = "/tmp/kiv-search-bench-XXXXXX";
    root_ = fs::canonical(mkdtemp(tmpl));
    std::mt19937 rng(42);
    const int per_dir = 100;
    std::string text;
    for (int i = 0; i < files; ++i) {
      const fs::path dir =
          root_ / ("d" + std::to_string(i / per_dir / 10)) / ("s" + std::to_string(i / per_dir));
      if (i % per_dir == 0) fs::create_directories(dir);
      text.clear();
      const int lines = 30 + static_cast<int>(rng() % 40);
      for (int l = 0; l < lines; ++l) {
        const int words = 3 + static_cast<int>(rng() % 6);
        for (int w = 0; w < words; ++w) {
          text += kWords[rng() % std::size(kWords)];
          text += (w + 1 < words) ? ' ' : '\n';
        }
        // A few rare hits spread over the tree.
        if (i % 2503 == 0 && l == 7)
          text += "call unique_needle_token(" + std::to_string(i) + ")\n";
        if (i % 997 == 0 && l == 3) text += "Widget" + std::to_string(100 + i % 900) + " done\n";
      }
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << text;
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

struct Timing {
  double best_ms = 0;
  size_t rows = 0;
  bool ok = true;
};

template <typename Fn>
Timing time_engine(Fn&& run) {
  Timing t;
  auto warm = run();
  if (!warm) {
    std::fprintf(stderr, "engine failed: %s\n", warm.error().message.c_str());
    t.ok = false;
    return t;
  }
  t.best_ms = 1e18;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = SteadyClock::now();
    auto r = run();
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    benchmark::DoNotOptimize(r);
    t.best_ms = std::min(t.best_ms, ms);
    t.rows = r ? r->rows.size() : 0;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  const std::string path = kiv::process_env().get_or_empty("PATH");
  const auto rg = kiv::shell::find_program("rg", path, "");
  const auto grep = kiv::shell::find_program("grep", path, "");

  const auto build_start = SteadyClock::now();
  Tree tree(files);
  std::printf("tree: %d files under %s, built in %.1f s\n", files, tree.root().c_str(),
              std::chrono::duration<double>(SteadyClock::now() - build_start).count());

  struct Question {
    const char* label;
    const char* pattern;
    bool ignore_case;
  } questions[] = {
      {"rare literal", "unique_needle_token", false},
      {"literal, ignore case", "UNIQUE_NEEDLE_TOKEN", true},
      {"literal in a regex", "[A-Z][a-z]+[0-9]{3} done", false},
      {"no literal", "\\b[A-Z]\\w+\\d{3}\\b", false},
  };
  std::printf("%-22s %12s %12s %12s %8s\n", "question", "builtin ms", "rg ms", "grep ms", "ratio");
  for (const auto& q : questions) {
    SearchOptions options;
    options.pattern = q.pattern;
    options.root = tree.root().string();
    options.ignore_case = q.ignore_case;
    options.output_mode = OutputMode::kContent;
    options.max_results = 500;
    options.threads = threads;
    auto fresh = [&] {
      SearchOptions o = options;
      o.deadline = SteadyClock::now() + std::chrono::seconds(120);
      return o;
    };
    Timing builtin = time_engine([&] { return kiv::file_tools::run_builtin(fresh()); });
    Timing ripgrep, gnu;
    if (rg) ripgrep = time_engine([&] { return kiv::file_tools::run_ripgrep(fresh(), *rg); });
    if (grep) {
      const bool perl = kiv::file_tools::grep_has_perl_syntax(*grep);
      gnu = time_engine([&] { return kiv::file_tools::run_grep(fresh(), *grep, perl); });
    }
    std::printf("%-22s %12.1f %12.1f %12.1f %8.2f   rows: %zu / %zu / %zu\n", q.label,
                builtin.best_ms, rg ? ripgrep.best_ms : 0.0, grep ? gnu.best_ms : 0.0,
                rg && ripgrep.best_ms > 0 ? builtin.best_ms / ripgrep.best_ms : 0.0, builtin.rows,
                ripgrep.rows, gnu.rows);
  }
  if (!rg) std::printf("ripgrep is not installed: no ratio\n");
  return 0;
}

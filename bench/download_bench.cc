// Whole-process memory of a capped download to a file: a 100 MiB body served from this process
// over loopback must not grow the resident set by anything near 100 MiB, since the body is
// streamed to disk chunk by chunk.
//
// Counters: peak_rss_growth_MiB (peak resident set during the downloads minus the resident set
// before them, from /proc/self/status after resetting the peak through /proc/self/clear_refs),
// and the throughput.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/media_download.h"
#include "support/raw_http_server.h"

namespace {

constexpr uint64_t kBodyBytes = 100ull * 1024 * 1024;

// "VmRSS" or "VmHWM" of this process, in KiB; 0 when unreadable.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Resets VmHWM to the current resident set (Linux 4.0+); false when not possible.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Every request gets kBodyBytes of zeros with a Content-Length, and its connection is closed.
bool send_zero_body(const std::string&, const kiv::testing_support::RawHttpServer::Send& send) {
  const std::string piece(64 * 1024, '\0');
  bool ok = send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(kBodyBytes) + "\r\nConnection: close\r\n\r\n");
  for (uint64_t sent = 0; ok && sent < kBodyBytes; sent += piece.size()) ok = send(piece);
  return false;
}

void BM_DownloadToFile100MiB(benchmark::State& state) {
  kiv::testing_support::RawHttpServer server(&send_zero_body);
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kiv-download-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path dest = dir / "body.bin";
  kiv::DownloadOptions options;
  options.max_bytes = kiv::MAX_FILE_BYTES;

  const long rss_before = status_kib("VmRSS");
  const bool peak_reset = reset_peak_rss();
  for (auto _ : state) {
    auto result = kiv::download_to_file(server.url("/body.bin"), dest, options);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result->size);
  }
  const long peak = peak_reset ? status_kib("VmHWM") : status_kib("VmRSS");
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak - rss_before) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kBodyBytes));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DownloadToFile100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

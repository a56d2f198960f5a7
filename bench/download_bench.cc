// Whole-process memory of a capped download to a file: a 100 MiB body served from this process
// over loopback must not grow the resident set by anything near 100 MiB, since the body is
// streamed to disk chunk by chunk.
//
// Counters: peak_rss_growth_MiB (peak resident set during the downloads minus the resident set
// before them, from /proc/self/status after resetting the peak through /proc/self/clear_refs),
// and the throughput.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net/media_download.h"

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

// A one-purpose HTTP server: every connection gets kBodyBytes of zeros with a Content-Length.
// Kept to raw sockets so the benchmark links nothing beyond the libraries under test.
class BodyServer {
 public:
  BodyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("download_bench: cannot listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~BodyServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body.bin"; }

 private:
  void serve(const std::stop_token& stop) {
    const std::string piece(64 * 1024, '\0');
    while (!stop.stop_requested()) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Read the request head; its content does not matter.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(kBodyBytes) + "\r\nConnection: close\r\n\r\n";
      bool ok = send_all(client, reply);
      for (uint64_t sent = 0; ok && sent < kBodyBytes; sent += piece.size()) {
        ok = send_all(client, piece) && !stop.stop_requested();
      }
      ::close(client);
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

void BM_DownloadToFile100MiB(benchmark::State& state) {
  BodyServer server;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kiv-download-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path dest = dir / "body.bin";
  kiv::DownloadOptions options;
  options.max_bytes = kiv::MAX_FILE_BYTES;

  const long rss_before = status_kib("VmRSS");
  const bool peak_reset = reset_peak_rss();
  for (auto _ : state) {
    auto result = kiv::download_to_file(server.url(), dest, options);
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

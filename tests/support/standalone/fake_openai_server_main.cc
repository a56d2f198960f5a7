// fake_openai_server: the test model server as a program, for clients in other languages.
//
// Prints the port it listens on (127.0.0.1) as one line, then serves until its standard input
// closes or --max-seconds (default 600) pass. Script it through POST /__fake/enqueue and read
// what it received through GET /__fake/requests (see support/fake_openai_server.h). With
// --no-record it only counts the requests it serves (for long benchmark runs).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/fake_openai_server.h"

int main(int argc, char** argv) {
  long max_seconds = 600;
  bool record = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max-seconds") == 0 && i + 1 < argc) {
      max_seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--no-record") == 0) {
      record = false;
    } else {
      std::fprintf(stderr, "usage: %s [--max-seconds N] [--no-record]\n", argv[0]);
      return 2;
    }
  }
  kiv::testing_support::FakeOpenAIServer server;
  server.keep_requests(record);
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 200) <= 0) continue;  // nothing yet, or interrupted
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;  // the driving process went away
  }
  return 0;
}

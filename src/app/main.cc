// Entry point of the service process (`--cmd` runs the terminal channel).
#include <malloc.h>

#include <string>
#include <vector>

#include "app/app.h"

int main(int argc, char** argv) {
  // Free memory at the top of a thread's heap is kept up to 4 MiB instead of being handed back at
  // once: the request body freed at the end of every model call otherwise shrank the turn
  // thread's heap and grew it again on the next call (a fifth of a tool turn's CPU). Setting the
  // trim threshold fixes the mmap threshold as well, so it is raised to match.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kiv::app::run(args);
}

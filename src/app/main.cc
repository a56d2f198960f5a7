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
  // The service runs some forty threads (console connections, turn workers, stores); each that
  // allocates would otherwise get a heap of its own, up to eight per processor, and every heap
  // keeps its own free pieces and free top. Four heaps shared by all threads held about 3 MB less
  // after 10,000 console turns, at the same CPU per turn (each thread's cache of small blocks
  // spares most trips to a shared heap's lock).
  mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kiv::app::run(args);
}

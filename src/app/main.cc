// Entry point of the service process (`--cmd` runs the terminal channel).
#include <malloc.h>

#include <string>
#include <vector>

#include "app/app.h"

int main(int argc, char** argv) {
  // By default every thread that allocates while others do gets a malloc arena of its own (tens
  // of them under console load), each keeping freed memory for itself. A few arenas serve the
  // turn and console threads in less memory; set before any thread starts.
  mallopt(M_ARENA_MAX, 4);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kiv::app::run(args);
}

// Entry point of the service process (`--cmd` runs the terminal channel).
#include <string>
#include <vector>

#include "app/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kiv::app::run(args);
}

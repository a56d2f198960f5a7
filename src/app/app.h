// The service process: start-up and the main loop.
#pragma once

#include <string>
#include <vector>

namespace kiv::app {

// Runs the service with the process arguments. Returns the process exit status when start-up
// fails; otherwise runs until a stop signal ends the process.
int run(const std::vector<std::string>& args);

}  // namespace kiv::app

// Injectable time source. Production code takes a `const Clock&` (default: system_clock()) so that
// tests can run time-dependent logic in milliseconds with a fake.
#pragma once

#include <chrono>

namespace kiv {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for timestamps shown to people or stored.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The real clocks. Safe for concurrent use; never destroyed.
const Clock& system_clock();

// `clock`'s wall time as seconds since the Unix epoch, with a fraction.
double unix_now(const Clock& clock = system_clock());

}  // namespace kiv

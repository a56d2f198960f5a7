/*
 * Supplies the real clocks: steady_clock for monotonic time and system_clock for wall time, behind
 * one never-destroyed instance. Also converts wall time into fractional seconds since the clock's
 * epoch.
 */
#include "common/clock.h"

#include "common/no_destructor.h"

namespace kiv {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& system_clock() {
  static const NoDestructor<SystemClock> clock;
  return *clock;
}

double unix_now(const Clock& clock) {
  return std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace kiv

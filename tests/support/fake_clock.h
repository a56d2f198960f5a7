// A manual clock for tests: time moves only when the test says so, or by a fixed step on every
// reading (auto_step), which makes "the deadline passes between two reads" deterministic.
#pragma once

#include <atomic>
#include <chrono>

#include "common/clock.h"

namespace kiv::testing_support {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Duration auto_step = Duration::zero()) : auto_step_(auto_step) {}

  TimePoint now() const override {
    return TimePoint(Duration(ticks_.fetch_add(auto_step_.count())));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(ticks_.load())));
  }
  void advance(Duration d) { ticks_.fetch_add(d.count()); }

 private:
  Duration auto_step_;
  mutable std::atomic<Duration::rep> ticks_{0};
};

}  // namespace kiv::testing_support

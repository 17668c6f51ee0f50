// Monotonic and wall clocks behind one interface, so timing logic can run on
// a fake clock in tests.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace tw {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual WallTime wall_now() = 0;
  virtual void sleep_for(Duration d) = 0;
};

// The real clocks; a process-wide instance that is never destroyed.
Clock& system_clock();

// Sleeps `d`, in short steps while a cancel can end the wait; false when it did.
bool wait_unless_cancelled(Clock& clock, Duration d, const std::function<bool()>& cancelled);

// Virtual time: sleeping records the duration and advances the clock.
class FakeClock : public Clock {
 public:
  FakeClock();
  Instant now() override;
  WallTime wall_now() override;
  void sleep_for(Duration d) override;
  void advance(Duration d);
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mu_;
  Instant mono_;
  WallTime wall_;
  std::vector<Duration> sleeps_;
};

}  // namespace tw

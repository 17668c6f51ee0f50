/*
 * Gives the real steady and system clocks behind the Clock interface, plus a fake clock whose
 * mutex-guarded virtual time moves only when slept or advanced. Timed waits go through
 * wait_unless_cancelled, which slices a sleep so a cancel check can end it early.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <thread>

namespace tw {

namespace {
class RealClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};
}  // namespace

Clock& system_clock() {
  static RealClock* clock = new RealClock();  // leaked: threads may outlive main
  return *clock;
}

// Starts a day into the monotonic epoch so tests can subtract freely.
FakeClock::FakeClock()
    : mono_(Instant{} + std::chrono::hours(24)), wall_(WallTime{} + std::chrono::seconds(1'700'000'000)) {}

Instant FakeClock::now() {
  std::lock_guard l(mu_);
  return mono_;
}
WallTime FakeClock::wall_now() {
  std::lock_guard l(mu_);
  return wall_;
}
void FakeClock::sleep_for(Duration d) {
  std::lock_guard l(mu_);
  // Every request is recorded, even zero or negative ones, though only positive ones move time.
  sleeps_.push_back(d);
  if (d > Duration::zero()) {
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
}
void FakeClock::advance(Duration d) {
  std::lock_guard l(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}
std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard l(mu_);
  return sleeps_;
}

bool wait_unless_cancelled(Clock& clock, Duration d, const std::function<bool()>& cancelled) {
  // With no cancel check, one plain sleep, always reported as finished.
  if (!cancelled) {
    clock.sleep_for(d);
    return true;
  }
  // A wait of 250 ms runs as 100, 100 and 50 ms, so a cancel is seen within 100 ms.
  constexpr Duration kStep = std::chrono::milliseconds(100);
  while (d > Duration::zero()) {
    if (cancelled()) return false;
    const Duration step = std::min(d, kStep);
    clock.sleep_for(step);
    d -= step;
  }
  // Checked once more so a cancel during the last step still yields false.
  return !cancelled();
}

}  // namespace tw

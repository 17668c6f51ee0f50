// The prompt loop: one prompt sent again and again, right after each answer
// or a fixed time after it, until cancelled or run a given number of times.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "tui/app.hpp"

namespace tw {

// What "/loop" was given: the interval ("5m" as the first word), the maximum
// ("--max N" or "-n N") and the words that remain.
struct LoopArgs {
  std::uint64_t interval_secs = 0;  // 0: right after each completion
  std::uint32_t max_runs = 0;       // 0: unlimited
  std::string prompt;               // possibly empty
  friend bool operator==(const LoopArgs&, const LoopArgs&) = default;
};

LoopArgs parse_loop_args(std::string_view text);

// t + secs, held at the latest representable instant instead of overflowing.
Instant instant_after(Instant t, std::uint64_t secs);

// "/loop" with a prompt: announces the loop, replaces any active one and
// sends the first iteration at once.
void start_loop(App& app, const LoopArgs& args, Clock& clock);
// "/loop-cancel": removes the active loop and says whether there was one.
void cancel_loop(App& app);
// "/loop" alone: describes the active loop, or how to start one.
void show_loop_status(App& app);

// Starts an iteration when one is due, or ends a loop that has run its
// maximum. Called at each tick while the worker is idle.
void prompt_loop_step(App& app, Clock& clock);

}  // namespace tw
